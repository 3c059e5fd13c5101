#pragma once
// Process start-up: where output goes, the logger, the page directories, the banner and
// the browser. Thread: the main thread, before the server runs; `open_browser_later`
// starts the one short-lived browser thread.
#include <filesystem>
#include <string>

namespace velkor::app {

// Fixed by the build: the windowless desktop build sends everything to logs/app.log.
constexpr bool kPackaged =
#ifdef VELKOR_PACKAGED_BUILD
    true;
#else
    false;
#endif

struct Paths {
    std::filesystem::path executable_dir;
    std::filesystem::path base_path;
    std::filesystem::path templates_dir;
    std::filesystem::path static_dir;
    std::filesystem::path resources_dir;
    std::filesystem::path log_dir;
};

Paths find_paths(bool packaged);
void redirect_streams_to_log(const Paths& paths);  // packaged mode, when no console is attached
void set_up_logger(const Paths& paths);
void publish_directories(const Paths& paths);       // VELKOR_TEMPLATES_DIR, ..._STATIC_, ..._RESOURCES_
void print_banner(const Paths& paths);
void open_browser_later();                          // after 2 s, on a detached thread
void show_error_box(const std::string& title, const std::string& text);

}  // namespace velkor::app
