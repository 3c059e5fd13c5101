#pragma once
// Cartesian control, the gripper and the kinematic model: GET /api/kinematics,
// POST /api/cartesian/move, POST /api/gripper/set, POST /api/kinematics/setup,
// POST /api/kinematics/hand-guide.
// Thread: the handlers run on the event loop and hold it for the bus traffic they cause.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::api {

void add_kinematics_routes(server::Router& router, AppState& state);

}  // namespace velkor::api
