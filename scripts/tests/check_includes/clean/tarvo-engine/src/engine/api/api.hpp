// engine/api/api.hpp: the engine.
#pragma once
#include "app/high/high.hpp"
