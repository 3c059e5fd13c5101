#pragma once
// Connection endpoints: /api/connect, /api/disconnect, /api/state, /api/voltage, /api/ports.
// Thread: the handlers run on the event loop and hold it for the bus traffic they cause.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::api {

void add_connection_routes(server::Router& router, AppState& state);

}  // namespace velkor::api
