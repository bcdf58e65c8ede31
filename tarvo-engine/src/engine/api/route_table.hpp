// engine/api/route_table.hpp: every method and path of the engine API, by the route
// family that owns it.
//
// The table is fixed: 25 families, 220 paths, 285 method bindings. Paths
// begin with "/v1/", are lower case with hyphens and no trailing slash; a
// segment "{name}" is a path parameter matching exactly one segment. Methods
// are listed in the order they are bound, which is also the order of a 405
// answer's Allow header.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

namespace tarvo_engine::api {

struct RouteSpec {
  std::string_view path;
  std::vector<std::string_view> methods;
};

struct FamilySpec {
  std::string_view module;  // "status_routes": the file under api/
  std::vector<RouteSpec> routes;
};

const std::vector<FamilySpec>& route_table();

// The most bytes a binding reads from a request body: 2 MiB unless the
// binding carries a larger limit of its own.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
std::size_t binding_body_limit(std::string_view method, std::string_view pattern);

}  // namespace tarvo_engine::api
