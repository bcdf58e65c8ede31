#include "app/two/two.hpp"

#include "app/three/three.hpp"
