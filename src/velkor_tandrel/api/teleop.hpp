#pragma once
// Teleoperation and episode endpoints: /api/teleop/start, /api/teleop/stop, /api/teleop,
// /api/episodes/start, /api/episodes/stop, /api/episodes, /api/episodes/{id}/download,
// /api/episodes/{id}/replay, /api/episodes/{id}/rename, DELETE /api/episodes/{id}.
// Thread: the handlers run on the event loop; starting and stopping wait for the leader's
// bus and for the follower loop's last cycle (milliseconds), nothing longer.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

#include <optional>
#include <string>

namespace velkor::teleop {
class Teleoperation;
}

namespace velkor::api {

void add_teleop_routes(server::Router& router, AppState& state, teleop::Teleoperation& teleoperation);

// Why the follower cannot be driven by teleoperation or a replay now (a wizard holds the
// arm), or nothing. The one place where that is decided.
std::optional<std::string> arm_busy_reason(const AppState& state);

// The leader's port: the body's "leader_port" when given, else the virtual leader's while the
// virtual arms are on, else the first serial port that is not the follower's. @throw HttpError 400 when there is none
std::string leader_port_of(const server::Json& body, const std::string& follower_port);

}  // namespace velkor::api
