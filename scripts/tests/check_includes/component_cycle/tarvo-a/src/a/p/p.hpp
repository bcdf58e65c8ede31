#pragma once
#include "b/q/q.hpp"
