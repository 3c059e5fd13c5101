#pragma once
// The assembled program: the four shared objects, the HTTP and Socket.IO server, the
// state broadcast and the automatic connection to the arm.
// Thread: constructed and run on the main thread; everything it schedules runs on the
// event loop, except `calibration_log_callback`, which any thread may call.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/cameras/camera_manager.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/keyboard_control.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/leader_calibration.hpp"
#include "velkor_tandrel/robot/teleop/teleoperation.hpp"
#include "velkor_tandrel/server/http_server.hpp"
#include "velkor_tandrel/virtual/virtual_hardware.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velkor::app {

struct Directories {
    std::filesystem::path templates_dir;
    std::filesystem::path static_dir;
    std::filesystem::path fallback_templates_dir;
};

class Application {
public:
    // Builds the configuration (creating the data directories), loads ".env" from the
    // working directory and creates the shared objects. Throws when the configuration
    // cannot be built.
    explicit Application(const std::filesystem::path& project_root);

    // Serves on host:port until an orderly stop. Throws `OSError` when it cannot listen.
    void run(const std::string& host, std::uint16_t port, bool log_requests);

    // Carries a calibration line to every page when logged on the event loop, else prints
    // "[LEVEL] message".
    void calibration_log_callback(const std::string& message, const std::string& level);

private:
    void bind_socket_handlers();
    void add_routes();
    void startup();
    void shutdown();
    void broadcast_state();
    void greet(const std::string& sid);
    void emergency_stop();
    void broadcast_health();
    void tell_notices();
    void tell_notices(const std::vector<SOArm100AdapterV2::Notice>& notices);
    void stop_teleoperation_for(const SOArm100AdapterV2::Notice& notice);
    void review_health_while_teleoperating();
    bool reconnect_lost_arm();
    void emit_goals_when_changed();
    void auto_connect_robot();
    bool held_by_leader_calibration(const std::string& port) const;
    void after_auto_connect(const std::string& port);
    void load_calibration_after_connect();
    void broadcast_teleop();
    void start_cameras();
    void broadcast_cameras();
    nlohmann::ordered_json state_from_teleop_loop() const;

    Directories directories_;
    SOArm100AdapterV2 robot_adapter_;
    CalibrationManager calibration_manager_;
    KeyboardController keyboard_controller_;
    MotorSetupManager motor_setup_manager_;
    teleop::Teleoperation teleoperation_;
    teleop::LeaderCalibration leader_calibration_;
    cameras::CameraManager camera_manager_;
    std::unique_ptr<server::HttpServer> http_server_;  // holds `sio`; absent until run
    std::unique_ptr<api::AppState> app_state_;
    std::unique_ptr<virtual_arms::VirtualHardware> virtual_hardware_;  // made with the routes
    std::shared_ptr<server::RepeatingTask> virtual_scan_task_;
    std::shared_ptr<server::RepeatingTask> state_update_task_;
    std::shared_ptr<server::RepeatingTask> periodic_scan_task_;
    std::shared_ptr<server::RepeatingTask> health_update_task_;
    std::shared_ptr<server::RepeatingTask> teleop_update_task_;
    std::shared_ptr<server::RepeatingTask> cameras_update_task_;
    bool cameras_announced_ = false;  // event loop thread only: the last "cameras:update" listed some
    nlohmann::ordered_json last_teleop_status_;      // event loop thread only
    nlohmann::ordered_json last_health_connection_;  // event loop thread only
    nlohmann::ordered_json last_emitted_goals_;  // event loop thread only
    std::chrono::steady_clock::time_point last_goals_sent_{};  // event loop thread only
};

}  // namespace velkor::app
