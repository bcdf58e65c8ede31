#pragma once
#include "app/two/two.hpp"
