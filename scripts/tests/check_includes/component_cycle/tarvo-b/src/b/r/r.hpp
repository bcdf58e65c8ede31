#pragma once
#include "a/s/s.hpp"
