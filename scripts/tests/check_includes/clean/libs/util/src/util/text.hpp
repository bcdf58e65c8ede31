// util/text.hpp: a helper.
#pragma once
