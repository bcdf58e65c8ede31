#include "engine/api/api.hpp"
