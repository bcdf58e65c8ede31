// engine/api/update_routes.hpp: GET, POST and DELETE /v1/update/prepare and POST
// /v1/update/install-now. Each answers the update hold status.
#pragma once
#include <vector>

#include "engine/api/router.hpp"

namespace tarvo_engine::api {

std::vector<Binding> update_routes();

}  // namespace tarvo_engine::api
