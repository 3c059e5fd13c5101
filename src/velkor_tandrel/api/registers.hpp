#pragma once
// The register editor's endpoints: GET /api/servos/{id}/registers (every register of one
// servo of the arm) and POST /api/servos/{id}/registers (one write from the safe set,
// EEPROM writes unlocked and locked again around it, each write logged with old and new value).
// Thread: the handlers check the request on the event loop; the bus traffic runs on the
// worker pool through the arm's running bus, whose worker orders it with the state broadcast.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

#include <optional>
#include <string>

namespace velkor::api {

void add_register_routes(server::Router& router, AppState& state);

// Why a register write must wait, or nothing when it may go ahead: a wizard or a remote
// control of the arm must not find its servos' settings changed under it.
std::optional<std::string> register_write_refusal(const AppState& state);

}  // namespace velkor::api
