#pragma once
// Motor setup endpoints under /api/setup: finding the bus adapter's port, starting and
// resetting the wizard, its status, and the servo id operations.
// Thread: the handlers run on the event loop; the servo operations and the search by
// unplugging run on the worker pool and leave the loop free.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::api {

void add_setup_routes(server::Router& router, AppState& state);

}  // namespace velkor::api
