#include <date/date.h>
#include <fmt/chrono.h>
