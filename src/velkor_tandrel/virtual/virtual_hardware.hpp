#pragma once
// The virtual hardware a newcomer tries the program on: a follower and a leader arm, each a
// virtual servo bus on a pseudo-terminal inside this process, reached through stable links
// data/virtual/follower-port and leader-port, and a virtual camera. The follower is connected
// through the connect endpoint's own path, so the real bus driver, adapter, protection,
// health, teleoperation and recording all run as on hardware; the leader plays a gentle
// motion by hand. While it is on, the calibration files in force are data/virtual/calibration
// and everything the user reads about the arms says "virtual".
//
// Threads: every operation runs on the event loop thread (the endpoints, the program's start
// and end, the periodic look for a real arm), as teleoperation and the connect path require.
// `status` may be called from any thread.
#include "velkor_tandrel/api/app_state.hpp"
#include "velkor_tandrel/cameras/camera_manager.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor::sim {
class VirtualBus;
}

namespace velkor::virtual_arms {

class LeaderMotion;

// A request refused in the state the program is in (a real arm connected, already on, not on).
class VirtualRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VirtualHardware {
public:
    // `announce` is given the status whenever it changes (the program sends it to every page).
    // `real_arm_ports` lists the ports a real arm may be on (the USB serial ports unless given).
    // @throw ValueError when VELKOR_VIRTUAL is neither 0 nor 1
    VirtualHardware(api::AppState state, cameras::CameraManager& cameras, std::filesystem::path data_dir,
                    std::function<void(const nlohmann::ordered_json&)> announce,
                    std::function<std::vector<std::string>()> real_arm_ports = {});
    ~VirtualHardware();  // ends it as `stop` does
    VirtualHardware(const VirtualHardware&) = delete;
    VirtualHardware& operator=(const VirtualHardware&) = delete;

    // At the program's start, before the first look for an arm: starts when VELKOR_VIRTUAL=1
    // (a failure is said on the console, and the program goes on without them).
    void start_when_asked();
    // After the first look for an arm: when none was found, says how to try the virtual arms.
    void offer_when_no_arm();
    // At the program's end: turns them off, so that cameras.json keeps no camera of theirs.
    void at_shutdown();
    // Every few seconds while it is on: a real arm plugged in meanwhile is offered (never
    // switched to), in the status and on the console.
    void look_for_real_arm();

    // Starts the buses, the leader's motion and the camera and connects the follower, which
    // stays where it stands. @throw VirtualRefusal (a real arm connected, already on, the
    // motor setup holding the bus), OSError and ConnectionError (with the reason) when the
    // virtual arms cannot be set up; nothing stays on then.
    nlohmann::ordered_json start();
    // Stops teleoperation or a replay, disconnects the follower, removes the camera it added
    // and closes the buses. @throw VirtualRefusal when it is not on
    nlohmann::ordered_json stop();
    // The leader's motion paused (false) or going on (true). @throw VirtualRefusal when not on
    nlohmann::ordered_json set_leader_moving(bool moving);

    // {"on", "follower_port", "leader_port", "leader_moving", "camera", "servo_speed",
    //  "real_arm_port"}: ports null while off, "real_arm_port" a real arm's port seen while on.
    nlohmann::ordered_json status() const;
    bool on() const;

private:
    struct Parts;
    void start_parts(Parts& parts);
    void stop_parts(std::unique_ptr<Parts> parts);
    std::optional<std::string> add_camera(bool& added);
    void forget_calibration();
    void announce();

    api::AppState state_;
    cameras::CameraManager& cameras_;
    const std::filesystem::path dir_;  // data/virtual
    std::function<void(const nlohmann::ordered_json&)> announce_;
    std::function<std::vector<std::string>()> real_arm_ports_;
    const bool wanted_at_start_;  // VELKOR_VIRTUAL=1

    mutable std::mutex mutex_;  // guards `parts_` and `real_arm_port_` for `status`
    std::unique_ptr<Parts> parts_;
    std::optional<std::string> real_arm_port_;
};

}  // namespace velkor::virtual_arms
