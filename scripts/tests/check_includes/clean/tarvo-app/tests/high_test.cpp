#include "app/high/high.hpp"

#include "fixture.hpp"
