/*
 * Puts a simulated follower arm, a simulated leader arm and a camera into the running program and
 * takes them out again. A start fills a `Parts` on the side and publishes it in `parts_` once the
 * setup has succeeded; a stop takes it out of `parts_` first and then hands it to `stop_parts`,
 * which also clears up after a failed start. The mutex covers only short reads and swaps of
 * `parts_` and `real_arm_port_`: `status` and `on` lock it themselves, so it must be free before
 * either is called. A successful change ends in `announce`, which sends the same JSON that the
 * endpoints return.
 */
#include "velkor_tandrel/virtual/virtual_hardware.hpp"

#include "sim/virtual_bus.hpp"
#include "velkor_tandrel/api/connection.hpp"
#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/virtual_mark.hpp"
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/teleoperation.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"
#include "velkor_tandrel/virtual/leader_motion.hpp"
#include "velkor_tandrel/virtual/virtual_arm_setup.hpp"

namespace velkor::virtual_arms {
namespace {

using Json = nlohmann::ordered_json;

// The virtual camera's mode: enough to see it move, light on the processor.
constexpr cameras::CaptureMode kCameraMode{cameras::PixelFormat::Mjpeg, 640, 480, 15};

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// `motion` is made on the leader's bus, so it stands below `leader`: members are destroyed in
// reverse order, and the motion goes before the bus even when nobody resets them by hand.
struct VirtualHardware::Parts {
    std::unique_ptr<sim::VirtualBus> follower;
    std::unique_ptr<sim::VirtualBus> leader;
    std::unique_ptr<LeaderMotion> motion;
    std::string follower_port;
    std::string leader_port;
    // Also set for a camera that was configured beforehand, so a key alone gives no right to
    // remove the camera; `camera_added` decides that.
    std::optional<std::string> camera;  // the camera's key while it shows
    bool camera_added = false;          // added by us, so removed by us
};

// An empty `real_arm_ports` falls back to the USB serial ports. The environment setting is read
// once, here, so `start_when_asked` goes by its value at construction.
VirtualHardware::VirtualHardware(api::AppState state, cameras::CameraManager& cameras, std::filesystem::path data_dir,
                                 std::function<void(const Json&)> announce,
                                 std::function<std::vector<std::string>()> real_arm_ports)
    : state_(state),
      cameras_(cameras),
      dir_(std::move(data_dir) / "virtual"),
      announce_(std::move(announce)),
      real_arm_ports_(real_arm_ports ? std::move(real_arm_ports) : [] { return usb_serial_ports(); }),
      wanted_at_start_(whole_number_setting("VELKOR_VIRTUAL", 0, 0, 1) == 1) {}

// Does nothing after an earlier `at_shutdown`, because `on` is false by then. Otherwise it still
// uses the camera manager, held by reference, which must therefore outlive this object.
VirtualHardware::~VirtualHardware() { at_shutdown(); }

void VirtualHardware::start_when_asked() {
    if (!wanted_at_start_) return;
    try {
        start();
    } catch (const std::exception& error) {
        // `start` has already undone its partial work before the exception gets here, so only the
        // message is left to give.
        print_line(std::string("The virtual arms could not start: ") + error.what());
    }
}

void VirtualHardware::offer_when_no_arm() {
    if (state_.robot_adapter.connected() || on()) return;
    print_line("No arm found. To try the program without one, start it with VELKOR_VIRTUAL=1 "
               "(scripts/run.sh --virtual), or press \"가상 팔로 체험하기\" in the connection panel");
}

void VirtualHardware::at_shutdown() {
    if (!on()) return;
    // The destructor comes through here, and an exception leaving a destructor would end the
    // program, so a failed stop is only printed.
    try {
        stop();
    } catch (const std::exception& error) {
        print_line(std::string("The virtual arms did not end cleanly: ") + error.what());
    }
}

Json VirtualHardware::start() {
    if (on()) throw VirtualRefusal("The virtual arms are already on");
    if (state_.robot_adapter.connected())
        throw VirtualRefusal("A real arm is connected on " + state_.robot_adapter.port().value_or("its port") +
                             ": disconnect it first to try the virtual arms");
    if (state_.motor_setup_manager.setup_active())
        throw VirtualRefusal("The motor setup wizard holds the bus adapter: finish or reset it first");
    // Filled outside `parts_`, so `on` stays false and `status` reports null ports until the
    // follower is connected.
    auto parts = std::make_unique<Parts>();
    try {
        start_parts(*parts);
    } catch (...) {
        // Copes with a `Parts` filled only part of the way: resetting an empty pointer does
        // nothing, and an empty `follower_port` keeps "Virtual arms off" from being printed. The
        // bare `throw` then passes on the original exception.
        stop_parts(std::move(parts));
        throw;
    }
    {
        // The inner block releases the lock before `announce`, whose call to `status` locks the
        // same non-recursive mutex and would otherwise deadlock.
        std::lock_guard lock(mutex_);
        parts_ = std::move(parts);
        // Forgets a port seen earlier, so that a real arm still plugged in is reported again
        // during this run.
        real_arm_port_.reset();
    }
    announce();
    return status();
}

void VirtualHardware::start_parts(Parts& parts) {
    std::error_code error;
    // With an error code given, a directory that already exists is no error and a failure does not
    // throw, so it can be reported as `OSError` with the path.
    std::filesystem::create_directories(dir_, error);
    if (error) throw OSError("Cannot create " + dir_.string() + ": " + error.message());
    write_calibration_files(virtual_calibration_dir());
    sim::BusOptions follower_options;
    follower_options.link_path = (dir_ / "follower-port").string();
    sim::BusOptions leader_options;
    leader_options.link_path = (dir_ / "leader-port").string();
    try {
        parts.follower = std::make_unique<sim::VirtualBus>(arm_servos(), follower_options);
        parts.leader = std::make_unique<sim::VirtualBus>(arm_servos(), leader_options);
    } catch (const std::runtime_error& failure) {
        throw OSError(std::string("Cannot open a pseudo-terminal for the virtual arms: ") + failure.what());
    }
    // Set only after both buses are open. `stop_parts` reads a non-empty `follower_port` as the
    // sign that the "on" line belongs to this start.
    parts.follower_port = follower_options.link_path;
    parts.leader_port = leader_options.link_path;
    // Must come before the connection: if a later step fails, `stop_parts` disconnects the adapter
    // only when its port is known as a virtual one.
    virtual_mark::set_ports(parts.follower_port, parts.leader_port);
    print_line("Virtual arms on: follower on " + parts.follower_port + ", leader on " + parts.leader_port +
               " (servos at " + std::to_string(static_cast<int>(kServoSpeed)) + " steps/s)");
    // The user asked for an arm: the automatic connection works again from now on.
    state_.robot_adapter.pause_automatic_connection(false);
    if (!api::connect_follower(state_, parts.follower_port))
        throw ConnectionError("The virtual follower did not answer on " + parts.follower_port);
    parts.motion = std::make_unique<LeaderMotion>(*parts.leader);
    // The flag is passed by reference into `parts`, so the later cleanup knows whether the camera
    // is ours to remove. A camera that cannot be put in gives an empty key and does not fail the
    // start.
    parts.camera = add_camera(parts.camera_added);
}

Json VirtualHardware::stop() {
    std::unique_ptr<Parts> parts;
    {
        std::lock_guard lock(mutex_);
        // Taking the pointer under the lock makes the check and the removal one step. From here on
        // `on` is false, though the buses are still being closed.
        parts = std::move(parts_);
        real_arm_port_.reset();
    }
    if (!parts) throw VirtualRefusal("The virtual arms are not on");
    stop_parts(std::move(parts));
    announce();
    return status();
}

// Teleoperation first (it drives the follower), then the follower's connection, the camera,
// the leader's hand and the buses; the marks go last, so every line about them says so.
void VirtualHardware::stop_parts(std::unique_ptr<Parts> parts) {
    if (state_.teleoperation != nullptr && state_.teleoperation->running())
        state_.teleoperation->stop("stopped", "The virtual arms were turned off");
    // The port is tested as well as the connection, so that only a connection to a virtual port is
    // ended here.
    const auto port = state_.robot_adapter.port();
    if (state_.robot_adapter.connected() && port && virtual_mark::is_virtual_port(*port))
        state_.robot_adapter.disconnect();
    // No real arm can be connected meanwhile (the connect endpoint refuses): what the
    // calibration manager holds is the virtual follower's.
    forget_calibration();
    if (parts->camera_added && parts->camera) {
        // A failure is printed and not passed on, because the buses below must still be closed and
        // the marks cleared.
        try {
            cameras_.remove(*parts->camera);
        } catch (const std::exception& error) {
            print_line("The virtual camera could not be removed: " + std::string(error.what()));
        }
    }
    // The motion ends before the leader's bus it was made on.
    parts->motion.reset();
    parts->leader.reset();
    parts->follower.reset();
    if (!parts->follower_port.empty()) print_line("Virtual arms off");
    virtual_mark::clear();
}

// The virtual follower's calibration must not stay in force for the next arm: an arm without
// calibration.json would otherwise be driven with the virtual arm's ranges.
void VirtualHardware::forget_calibration() {
    const auto blank = dir_ / "no-calibration.json";
    // The manager loads from a path, so the defaults are written to a file of their own first; the
    // virtual arm's own calibration.json is not touched. A failure is only printed, so that
    // `stop_parts` goes on.
    try {
        write_file_atomically(blank, CalibrationManager::default_data().dump(2) + "\n");
        state_.calibration_manager.load(blank);
    } catch (const std::exception& error) {
        print_line("The virtual arm's calibration could not be put away: " + std::string(error.what()));
    }
}

// A virtual camera already configured is used as it is; otherwise one is added (and removed
// again at the end). A camera that cannot be added leaves the arms on, said on the console.
std::optional<std::string> VirtualHardware::add_camera(bool& added) {
    for (const auto& camera : cameras_.cameras())
        if (cameras::is_virtual_device(camera->settings().device)) return camera->settings().key;
    std::string key = "virtual";
    // Finds a free key: with "virtual" and "virtual_2" taken, n goes from 2 to 3 and the key
    // becomes "virtual_3".
    for (int n = 2; cameras_.find(key); ++n) key = "virtual_" + std::to_string(n);
    try {
        cameras_.put(cameras::CameraSettings{key, "virtual", kCameraMode});
    } catch (const std::exception& error) {
        print_line("The virtual camera could not be added: " + std::string(error.what()));
        return std::nullopt;
    }
    // Set only after `put` has succeeded, so a refused camera is not removed later.
    added = true;
    print_line("Virtual camera \"" + key + "\" added");
    return key;
}

Json VirtualHardware::set_leader_moving(bool moving) {
    {
        std::lock_guard lock(mutex_);
        // Checked and used under one lock, so `parts_` cannot be swapped out between the two.
        // Pausing a paused leader is no refusal; it is announced again.
        if (!parts_ || !parts_->motion) throw VirtualRefusal("The virtual arms are not on");
        if (moving) parts_->motion->resume();
        else parts_->motion->pause();
    }
    print_line(moving ? "Virtual leader moving" : "Virtual leader paused");
    announce();
    return status();
}

void VirtualHardware::look_for_real_arm() {
    if (!on()) return;
    std::optional<std::string> found;
    try {
        // The ports are listed without the lock, so a slow scan does not hold up `status`. Only
        // the first port listed counts.
        const auto ports = real_arm_ports_();
        if (!ports.empty()) found = ports.front();
    } catch (const std::exception&) {
        return;  // the next look tries again
    }
    {
        std::lock_guard lock(mutex_);
        // Only a change is reported. The same port again, or none twice, ends here; a port that
        // has gone away leaves `found` empty, which is announced without a console line.
        if (found == real_arm_port_) return;
        real_arm_port_ = found;
    }
    if (found)
        print_line("A real arm may be plugged in on " + *found +
                   ": turn the virtual arms off (\"가상 팔 끄기\") to connect it");
    announce();
}

bool VirtualHardware::on() const {
    std::lock_guard lock(mutex_);
    return parts_ != nullptr;
}

Json VirtualHardware::status() const {
    // Held for the whole object, so that its fields describe one moment.
    std::lock_guard lock(mutex_);
    const Parts* parts = parts_.get();
    return Json{{"on", parts != nullptr},
                {"follower_port", parts ? Json(parts->follower_port) : Json(nullptr)},
                {"leader_port", parts ? Json(parts->leader_port) : Json(nullptr)},
                {"leader_moving", parts && parts->motion && parts->motion->moving()},
                {"camera", parts ? optional_text(parts->camera) : Json(nullptr)},
                {"servo_speed", kServoSpeed},
                {"real_arm_port", optional_text(real_arm_port_)}};
}

void VirtualHardware::announce() {
    if (announce_) announce_(status());
}

}  // namespace velkor::virtual_arms
