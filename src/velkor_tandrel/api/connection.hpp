#pragma once
// Connection endpoints: /api/connect, /api/disconnect, /api/state, /api/voltage, /api/ports.
// Thread: the handlers run on the event loop and hold it for the bus traffic they cause.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::api {

void add_connection_routes(server::Router& router, AppState& state);

// Connects the follower on `port` and loads the calibration file in force, as
// POST /api/connect does once its checks have passed. False when the arm does not answer.
bool connect_follower(const AppState& state, const std::string& port);

}  // namespace velkor::api
