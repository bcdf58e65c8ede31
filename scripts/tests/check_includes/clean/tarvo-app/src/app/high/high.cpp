#include "app/high/high.hpp"

#include "app/low/low.hpp"
