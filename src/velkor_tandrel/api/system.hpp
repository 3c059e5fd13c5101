#pragma once
// GET /api/health and POST /api/quit.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::api {

void add_system_routes(server::Router& router, AppState& state);

}  // namespace velkor::api
