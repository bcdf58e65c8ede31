// app/low/low.hpp: the bottom layer.
#pragma once
#include "util/text.hpp"
