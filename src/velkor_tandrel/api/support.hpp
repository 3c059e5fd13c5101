#pragma once
// GET /api/support/bundle: one ZIP with what a report about an arm needs: a register dump of
// every servo that answers (read through the running bus, the arm stays connected), the
// calibration files, the last log lines, the settings in effect, version and build, the
// operating system, the serial ports and the health figures. Files come only from the data
// and log folders.
// Thread: the handler runs on the event loop and hands the gathering to the worker pool;
// the bus traffic goes through the arm's bus worker like every other request's.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/server/http_types.hpp"

namespace velkor::api {

void add_support_routes(server::Router& router, AppState& state);

// The health and bus figures of the bundle's "health.json".
server::Json health_figures(const AppState& state);

}  // namespace velkor::api
