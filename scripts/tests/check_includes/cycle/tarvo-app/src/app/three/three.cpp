#include "app/one/one.hpp"
