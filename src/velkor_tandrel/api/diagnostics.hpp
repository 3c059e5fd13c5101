#pragma once
// GET /api/diagnostics: the servos' health, the bus counters, the protection settings with
// the conditions in force, and the connection with the reason the arm was lost.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::api {

void add_diagnostics_routes(server::Router& router, AppState& state);

}  // namespace velkor::api
