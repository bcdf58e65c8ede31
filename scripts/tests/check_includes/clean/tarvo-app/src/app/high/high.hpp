// app/high/high.hpp: the top layer.
#pragma once
