#pragma once
#include "app/one/one.hpp"
