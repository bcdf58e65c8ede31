#include "thing/part/part.hpp"
