#include <fmt/format.h>
#include <fmt/chrono.h>
