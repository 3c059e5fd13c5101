#pragma once
// Joint and keyboard-control endpoints: /api/joint/move, /api/joint/set, /api/control/start,
// /api/control/stop, /api/control/status.
// Thread: the handlers run on the event loop and hold it for the bus traffic they cause.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::api {

void add_joint_routes(server::Router& router, AppState& state);

}  // namespace velkor::api
