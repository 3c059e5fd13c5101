#include "velkor_tandrel/api/diagnostics.hpp"

#include "velkor_tandrel/robot/so_arm_v2.hpp"

namespace velkor::api {

// Thread: the handler runs on the event loop; it reads the adapter's latest figures and
// touches no bus.
void add_diagnostics_routes(server::Router& router, AppState& state_of_app) {
    const AppState state = state_of_app;
    router.get("/api/diagnostics", [state](const server::Request&) {
        return server::guarded([&] { return server::Response::json(state.robot_adapter.diagnostics()); });
    }, {.summary = "The servos' health, the bus's figures, protection and the connection"});
}

}  // namespace velkor::api
