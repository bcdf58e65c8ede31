#include <fmt/chrono.h>
#include <fmt/format.h>
