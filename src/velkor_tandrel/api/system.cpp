#include "velkor_tandrel/api/system.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/log.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace velkor::api {
namespace {

using Json = nlohmann::ordered_json;

// Ends the process half a second after the answer went out. Nothing can cancel it; output
// and the log are flushed first so the last lines are not lost.
void quit_soon() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        logging::flush();
        flush_console();
        ::_exit(0);
    }).detach();
}

}  // namespace

void add_system_routes(server::Router& router, AppState&) {
    router.get("/api/health", [](const server::Request&) {
        return server::Response::json(Json{{"ok", true}, {"service", "velkor-tandrel"}});
    }, {.summary = "Liveness: answers {\"ok\": true, \"service\": \"velkor-tandrel\"}"});
    router.post("/api/quit", [](const server::Request&) {
        quit_soon();
        return server::Response::json(Json{{"ok", true}, {"message", "앱을 종료합니다."}});
    }, {.summary = "Ends the program half a second after the answer"});
}

}  // namespace velkor::api
