#include "velkor_tandrel/app/application.hpp"

#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/api/calibration.hpp"
#include "velkor_tandrel/api/cameras.hpp"
#include "velkor_tandrel/api/connection.hpp"
#include "velkor_tandrel/api/diagnostics.hpp"
#include "velkor_tandrel/api/joints.hpp"
#include "velkor_tandrel/api/registers.hpp"
#include "velkor_tandrel/api/kinematics.hpp"
#include "velkor_tandrel/api/setup.hpp"
#include "velkor_tandrel/api/support.hpp"
#include "velkor_tandrel/api/system.hpp"
#include "velkor_tandrel/api/teleop.hpp"
#include "velkor_tandrel/app/control_events.hpp"
#include "velkor_tandrel/app/events.hpp"
#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/version.hpp"
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/config/dotenv.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"
#include "velkor_tandrel/virtual/virtual_routes.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace velkor::app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kScanPeriod = 5s;
constexpr auto kHealthPeriod = 400ms;  // "health:update" 2.5 times a second
constexpr auto kCamerasPeriod = 1s;    // "cameras:update" once a second

// The protection thresholds from the environment (and .env), refused at start when out of
// range: a cut-off below the warning would never warn, one above the servo's own 70 °C
// would never act first.
ProtectionSettings protection_settings() {
    ProtectionSettings settings;
    settings.enabled = whole_number_setting("PROTECTION_ENABLED", 1, 0, 1) == 1;
    settings.temperature_warning_c = static_cast<int>(whole_number_setting("PROTECTION_TEMP_WARN_C", 60, 30, 69));
    settings.temperature_off_c = static_cast<int>(whole_number_setting("PROTECTION_TEMP_OFF_C", 65, 31, 70));
    settings.stall_load_percent = static_cast<int>(whole_number_setting("PROTECTION_STALL_LOAD_PCT", 90, 20, 100));
    settings.stall_time_ms = static_cast<int>(whole_number_setting("PROTECTION_STALL_MS", 2000, 200, 10000));
    settings.gripper_load_percent = static_cast<int>(whole_number_setting("PROTECTION_GRIPPER_LOAD_PCT", 60, 10, 100));
    if (settings.temperature_off_c <= settings.temperature_warning_c)
        throw ValueError("PROTECTION_TEMP_OFF_C (" + std::to_string(settings.temperature_off_c) +
                         ") must be above PROTECTION_TEMP_WARN_C (" + std::to_string(settings.temperature_warning_c) +
                         ")");
    return settings;
}

// "teleop:update" every 100 ms while the loop runs; "arm:goals" at most every 200 ms.
constexpr auto kTeleopUpdatePeriod = 100ms;
constexpr auto kLoopGoalsPeriod = 200ms;

teleop::TeleopSettings teleop_settings() {
    teleop::TeleopSettings settings;
    settings.rate_hz = real_setting("TELEOP_RATE_HZ", settings.rate_hz, 1.0, 1000.0);
    settings.ramp_s = real_setting("TELEOP_RAMP_S", settings.ramp_s, 0.0, 60.0);
    return settings;
}

// ".env" first: the settings table then holds what the program runs with.
std::filesystem::path built_config(const std::filesystem::path& project_root) {
    load_dotenv(std::filesystem::current_path() / ".env");
    install_config(build_config(project_root));
    return project_root;
}

Directories choose_directories(const std::filesystem::path& package_dir) {
    Directories dirs;
    dirs.fallback_templates_dir = package_dir / "templates";
    const char* static_dir = std::getenv("VELKOR_STATIC_DIR");
    if (static_dir != nullptr && *static_dir != '\0') {
        dirs.static_dir = static_dir;
        const char* templates_dir = std::getenv("VELKOR_TEMPLATES_DIR");
        dirs.templates_dir = templates_dir != nullptr ? templates_dir : dirs.fallback_templates_dir;
    } else {
        dirs.static_dir = package_dir / "static";
        dirs.templates_dir = dirs.fallback_templates_dir;
    }
    return dirs;
}

std::vector<std::string> allowed_origins() {
    std::vector<std::string> origins;
    const char* setting = std::getenv("VELKOR_ALLOWED_ORIGINS");
    if (setting == nullptr) return origins;
    std::string item;
    for (const char* c = setting;; ++c) {
        if (*c == ',' || *c == '\0') {
            while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.pop_back();
            if (!item.empty()) origins.push_back(item);
            item.clear();
            if (*c == '\0') break;
        } else if (!(item.empty() && std::isspace(static_cast<unsigned char>(*c)))) {
            item += *c;
        }
    }
    return origins;
}

}  // namespace

Application::Application(const std::filesystem::path& project_root)
    : directories_(choose_directories(built_config(project_root))),
      robot_adapter_(),
      calibration_manager_(&robot_adapter_,
                           [this](const std::string& message, const std::string& level) {
                               calibration_log_callback(message, level);
                           }),
      keyboard_controller_(robot_adapter_),
      motor_setup_manager_(),
      teleoperation_(config().record_dir, [] { return active_calibration_dir(); }, teleop_settings()),
      leader_calibration_([this](const std::string& message, const std::string& level) {
          calibration_log_callback("[Leader] " + message, level);
      }),
      camera_manager_({config().data_dir / "cameras.json"}) {
    robot_adapter_.set_protection_settings(protection_settings());
}

void Application::run(const std::string& host, std::uint16_t port, bool log_requests) {
    server::ServerOptions options;
    options.host = host;
    options.port = port;
    options.allowed_origins = allowed_origins();
    options.static_dir = directories_.static_dir;
    options.templates_dir = directories_.templates_dir;
    options.fallback_templates_dir = directories_.fallback_templates_dir;
    options.log_requests = log_requests;
    options.api_description = {"Velkor Tandrel", program_version(),
                               "The dashboard's HTTP API for a six-joint arm of serial bus servos."};
    http_server_ = std::make_unique<server::HttpServer>(options);
    add_routes();
    bind_socket_handlers();  // after the routes: the control events ask the shared state
    http_server_->on_startup([this] { startup(); });
    http_server_->on_shutdown([this] { shutdown(); });
    http_server_->run();
}

void Application::calibration_log_callback(const std::string& message, const std::string& level) {
    if (http_server_ && http_server_->loop().on_loop_thread()) {
        send_calibration_log(http_server_->sio(), message, level);
        return;
    }
    print_calibration_log(message, level);
}

void Application::bind_socket_handlers() {
    bind_connection_events(http_server_->sio(), [this](const std::string& sid) { greet(sid); });
    bind_control_events(
        http_server_->sio(), robot_adapter_, keyboard_controller_,
        [this] { emergency_stop(); },
        [&state = *app_state_](const std::string& what) { return api::teleoperation_refusal(state, what); });
}

// Motion already under way ends: the follower loop (teleoperation or a replay), homing and
// the full run, and every joint's goal becomes where it stands. What the emergency stop
// blocks afterwards is the keyboard controller's business.
void Application::emergency_stop() {
    teleoperation_.stop("emergency_stop", "Stopped by the emergency stop");
    calibration_manager_.request_stop();
    if (robot_adapter_.hold_where_standing())
        print_line("[Server] Emergency stop: motion stopped, every joint holds where it stands");
}

void Application::add_routes() {
    // Handlers keep a reference to the shared state: it lives as long as the application.
    app_state_ = std::make_unique<api::AppState>(api::AppState{
        robot_adapter_, keyboard_controller_, calibration_manager_, motor_setup_manager_, http_server_->loop(),
        &teleoperation_, &leader_calibration_});
    auto& state = *app_state_;
    auto& router = http_server_->api();
    api::add_system_routes(router, state);
    api::add_connection_routes(router, state);
    api::add_diagnostics_routes(router, state);
    api::add_joint_routes(router, state);
    api::add_calibration_routes(router, state);
    api::add_setup_routes(router, state);
    api::add_register_routes(router, state);
    api::add_support_routes(router, state);
    api::add_teleop_routes(router, state, teleoperation_);
    api::add_kinematics_routes(router, state);
    api::add_camera_routes(router, camera_manager_);
    virtual_hardware_ = std::make_unique<virtual_arms::VirtualHardware>(
        state, camera_manager_, config().data_dir, [this](const Json& status) { http_server_->sio().emit("virtual:update", status); });
    virtual_arms::add_virtual_routes(router, *virtual_hardware_);
}

void Application::startup() {
    const auto period = std::chrono::milliseconds(
        static_cast<long>(1000.0 / config().state_update_rate()));
    state_update_task_ = http_server_->loop().repeat(0ms, period, [this] { broadcast_state(); });
    print_line("State update loop started");
    health_update_task_ = http_server_->loop().repeat(kHealthPeriod, kHealthPeriod, [this] { broadcast_health(); });
    teleop_update_task_ = http_server_->loop().repeat(0ms, kTeleopUpdatePeriod, [this] { broadcast_teleop(); });
    start_cameras();
    virtual_hardware_->start_when_asked();  // VELKOR_VIRTUAL=1: no real arm is looked for then
    auto_connect_robot();
    virtual_hardware_->offer_when_no_arm();
    virtual_scan_task_ = http_server_->loop().repeat(kScanPeriod, kScanPeriod, [this] { virtual_hardware_->look_for_real_arm(); });
    periodic_scan_task_ = http_server_->loop().repeat(kScanPeriod, kScanPeriod, [this] {
        if (robot_adapter_.connected()) return;
        // Motor setup holds the bus adapter's port: connecting the arm there would fight it.
        if (motor_setup_manager_.setup_active()) return;
        // The user disconnected: the arm stays disconnected until they connect again.
        if (robot_adapter_.automatic_connection_paused()) return;
        auto_connect_robot();
    });
}

void Application::shutdown() {
    if (state_update_task_) state_update_task_->cancel();
    if (periodic_scan_task_) periodic_scan_task_->cancel();
    if (health_update_task_) health_update_task_->cancel();
    if (teleop_update_task_) teleop_update_task_->cancel();
    if (cameras_update_task_) cameras_update_task_->cancel();
    if (virtual_scan_task_) virtual_scan_task_->cancel();
    if (virtual_hardware_) virtual_hardware_->at_shutdown();
    teleoperation_.stop("stopped", "The program is ending");
    if (robot_adapter_.connected()) robot_adapter_.disconnect();
    print_line("Server shutdown complete");
}

void Application::broadcast_state() {
    try {
        Json state;
        if (robot_adapter_.connected() && teleoperation_.running()) {
            state = state_from_teleop_loop();
            state["connection"] = robot_adapter_.connection_info();
        } else if (robot_adapter_.connected()) {
            state = robot_adapter_.get_state();
            state["connection"] = robot_adapter_.connection_info();
        } else {
            state = Json{{"status", "Disconnected"}, {"connection", nullptr}};
            if (robot_adapter_.automatic_connection_paused()) state["auto_connect"] = "paused";
        }
        http_server_->sio().emit("state:update", state);
        emit_goals_when_changed();
    } catch (const std::exception& error) {
        print_line(std::string("State update error: ") + error.what());
    }
    tell_notices();
    flush_console();  // key presses' lines wait at most one broadcast period
}

// Protection actions and a lost arm go to every page and to the console.
void Application::tell_notices() { tell_notices(robot_adapter_.take_notices()); }

void Application::tell_notices(const std::vector<SOArm100AdapterV2::Notice>& notices) {
    for (const auto& notice : notices) {
        print_line(notice.console_line);
        stop_teleoperation_for(notice);
        try {
            http_server_->sio().emit(notice.event, notice.payload);
        } catch (const std::exception& error) {
            print_line("Could not send " + notice.event + ": " + error.what());
        }
    }
}

namespace {

// What protection did that ends the follower loop (it held a servo or took its torque), or nothing.
std::optional<std::string> protection_stop_message(const SOArm100AdapterV2::Notice& notice) {
    if (notice.event != "robot:protection") return std::nullopt;
    const std::string action = notice.payload.value("action", "");
    if (action != "hold" && action != "torque_off") return std::nullopt;
    return notice.payload.value("message", std::string("Servo protection acted"));
}

}  // namespace

// A servo that protection holds or takes the torque of must not be driven on by the follower
// loop: teleoperation or a replay ends, the follower holding where it is.
void Application::stop_teleoperation_for(const SOArm100AdapterV2::Notice& notice) {
    if (!teleoperation_.running()) return;
    if (const auto message = protection_stop_message(notice)) teleoperation_.stop("protection", *message);
}

// A page that opens learns the servos' health and the teleoperation status at once; after
// that both are broadcast only when they have something to say.
void Application::greet(const std::string& sid) {
    http_server_->sio().emit_to(sid, "health:update", robot_adapter_.diagnostics());
    http_server_->sio().emit_to(sid, "teleop:update", teleoperation_.status());
    http_server_->sio().emit_to(sid, "cameras:update", Json{{"cameras", camera_manager_.statuses()}});
}

// The cameras of cameras.json start with the program; a file that cannot be used is
// left as it is and said so.
void Application::start_cameras() {
    for (const auto& problem : camera_manager_.start()) print_line("[Cameras] " + problem);
    for (const auto& camera : camera_manager_.cameras())
        print_line("[Cameras] Starting \"" + camera->settings().key + "\" on " + camera->settings().device);
    cameras_update_task_ = http_server_->loop().repeat(0ms, kCamerasPeriod, [this] { broadcast_cameras(); });
}

// Every camera's status once a second while there are cameras; once more when the last goes.
void Application::broadcast_cameras() {
    Json statuses = camera_manager_.statuses();
    if (statuses.empty() && !cameras_announced_) return;
    cameras_announced_ = !statuses.empty();
    http_server_->sio().emit("cameras:update", Json{{"cameras", std::move(statuses)}});
}

void Application::broadcast_health() {
    try {
        const bool connected = robot_adapter_.connected();
        if (connected && teleoperation_.running()) review_health_while_teleoperating();
        if (connected) robot_adapter_.refresh_torque();
        Json health = robot_adapter_.diagnostics();
        // Without an arm nothing changes but the connection (an arm lost, a port gone): only
        // that goes out, once.
        if (!connected && health["connection"] == last_health_connection_) return;
        last_health_connection_ = health["connection"];
        http_server_->sio().emit("health:update", health);
    } catch (const std::exception& error) {
        print_line(std::string("Health update error: ") + error.what());
    }
}

// While teleoperation owns the follower's bus time the state broadcast reads nothing, so the
// health read runs here instead: protection keeps watching the servos. The loop writes no
// goal during the read; when protection holds a servo or takes its torque there, the loop is
// asked to stop before it may write again, so no goal of the loop follows protection's.
void Application::review_health_while_teleoperating() {
    std::vector<SOArm100AdapterV2::Notice> notices;
    teleoperation_.with_goal_writes_paused([&] {
        robot_adapter_.refresh_status();
        notices = robot_adapter_.take_notices();
        for (const auto& notice : notices)
            if (const auto message = protection_stop_message(notice)) teleoperation_.request_stop("protection", *message);
    });
    tell_notices(notices);
}

// A lost arm is looked for first where it was (a cable plugged back comes back there).
bool Application::reconnect_lost_arm() {
    const Json lost = robot_adapter_.connection_health()["lost"];
    if (!lost.is_object()) return false;
    const auto port = lost["port"].get<std::string>();
    if (held_by_leader_calibration(port)) return false;
    if (!robot_adapter_.connect(port)) return false;
    print_line("Reconnected to robot on " + port);
    after_auto_connect(port);
    return true;
}

// The state record as get_state gives it, with the positions the follower loop read last:
// while the loop runs it owns the follower's bus time, so the broadcast adds no read of its own.
Json Application::state_from_teleop_loop() const {
    const auto positions = teleoperation_.follower_positions();
    if (!positions) return robot_adapter_.state_record();
    return robot_adapter_.state_record(std::vector<double>(positions->begin(), positions->end()));
}

void Application::broadcast_teleop() {
    try {
        Json status = teleoperation_.status();
        // At the loop's pace while it runs; otherwise only when something changed, such as
        // the loop's end and why, or a leader calibration saved.
        if (!status.value("running", false) && status == last_teleop_status_) return;
        http_server_->sio().emit("teleop:update", status);
        last_teleop_status_ = std::move(status);
    } catch (const std::exception& error) {
        print_line(std::string("Teleoperation update error: ") + error.what());
    }
}

// The goals last sent to the joints, for the 3D view's ghost; only when they changed.
void Application::emit_goals_when_changed() {
    const auto now = std::chrono::steady_clock::now();
    Json goals;
    if (const auto cycle = teleoperation_.latest_cycle()) {
        // The follower loop's goals change every cycle: the ghost follows them a few times a second.
        if (now - last_goals_sent_ < kLoopGoalsPeriod) return;
        goals = Json(std::vector<double>(cycle->goals.begin(), cycle->goals.end()));
    } else {
        goals = robot_adapter_.joint_goals();
    }
    if (goals == last_emitted_goals_) return;
    http_server_->sio().emit("arm:goals", Json{{"joint_goals", goals}});
    last_emitted_goals_ = std::move(goals);
    last_goals_sent_ = now;
}

void Application::auto_connect_robot() {
    if (robot_adapter_.connected()) return;
    if (reconnect_lost_arm()) return;
    std::optional<std::string> port;
    try {
        port = auto_connect_port();
    } catch (const std::exception& error) {
        // A failing detection must not end the scan: the next one tries again.
        print_line(std::string("Auto-connect error: ") + error.what());
        return;
    }
    if (!port) {
        print_line("No robot port detected");
        return;
    }
    print_line("Auto-detected robot port: " + *port);
    if (held_by_leader_calibration(*port)) return;
    try {
        if (!robot_adapter_.connect(*port)) {
            print_line("Failed to auto-connect to " + *port);
            return;
        }
        print_line("Auto-connected to robot on " + *port);
        after_auto_connect(*port);
    } catch (const std::exception& error) {
        print_line(std::string("Auto-connect error: ") + error.what());
    }
}

// The port the user chose as the leader's in the calibration wizard: the follower must not
// open it too, or both would talk on one bus.
bool Application::held_by_leader_calibration(const std::string& port) const {
    if (!leader_calibration_.claims(port)) return false;
    print_line("Not connecting to " + port + ": the calibration wizard has it as the leader arm's port");
    return true;
}

void Application::after_auto_connect(const std::string& port) {
    calibration_manager_.set_robot(&robot_adapter_);
    load_calibration_after_connect();
    try {
        http_server_->sio().emit("robot:auto_connected", Json{{"port", port}, {"status", "Connected"}});
    } catch (const std::exception& error) {
        print_line(std::string("[Server] Warning: Could not emit auto_connected event: ") + error.what());
    }
}

void Application::load_calibration_after_connect() {
    const auto path = active_calibration_dir() / "calibration.json";
    if (!std::filesystem::exists(path)) return;
    try {
        calibration_manager_.load(path);
        print_line("[Server] Calibration data loaded from " + path.string());
    } catch (const std::exception& error) {
        print_line(std::string("[Server] Warning: Could not load calibration data: ") + error.what());
    }
}

}  // namespace velkor::app
