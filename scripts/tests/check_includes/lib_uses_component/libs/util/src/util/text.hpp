#pragma once
#include "app/low/low.hpp"
