#pragma once
// The calibration endpoints under /api/calibration: the wizard and its recording, homing,
// zeroing, the full run, loading and the calibration status.
// Thread: handlers run on the event loop; wizard step, home, zero and run hand their work to
// the worker pool and the loop goes on meanwhile.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::api {

void add_calibration_routes(server::Router& router, AppState& state);

}  // namespace velkor::api
