// api/update_routes.hpp: GET, POST and DELETE /v1/update/prepare and POST
// /v1/update/install-now.
#pragma once
#include <vector>

#include "api/router.hpp"

namespace tarvo_engine::api {

std::vector<Route> update_routes();

}  // namespace tarvo_engine::api
