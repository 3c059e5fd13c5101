/*
 * Runs the shared calibration wizard on the leader by giving the manager an arm that can be read
 * but not driven. Choosing a port only records it; open() checks it against the follower's,
 * connects and loads an existing file, and the wizard then reads positions through the adapter.
 * Two mutexes are in play: one guards the chosen port, the other the open leader and the wizard's
 * limits. Neither is held while the bus is used, so a slow read does not block a query or a close.
 */
#include "velkor_tandrel/robot/teleop/leader_calibration.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/leader_arm.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"

#include <filesystem>

namespace velkor::teleop {

namespace {
constexpr int kReadAttempts = 2;
constexpr const char* kLeaderDone =
    "Leader calibration saved to leader.json: teleoperation now maps the leader's joints onto the follower's "
    "through it. The leader's torque stays off.";
}

// The leader as the calibration wizard sees it: positions from its own bus on the plain
// degree scale that teleoperation reads it with, limits kept for the wizard only, no moves
// and no torque (a person moves it by hand; opening it took the torque off).
class LeaderWizardArm final : public CalibrationArm {
public:
    void open(const std::string& port) {
        auto leader = std::make_shared<LeaderArm>(port);
        // Connecting happens before the lock is taken, and a throw here leaves leader_ as it was.
        leader->connect();
        std::lock_guard lock(mutex_);
        leader_ = std::move(leader);
    }
    // A read under way keeps its own reference; the port closes when it ends.
    void close() {
        // Declared outside the inner block so that the last reference is dropped after the mutex
        // is released: the destructor writes to the bus and closes the port.
        std::shared_ptr<LeaderArm> closing;
        {
            std::lock_guard lock(mutex_);
            closing = std::move(leader_);
        }
    }
    std::optional<std::string> port() const {
        std::lock_guard lock(mutex_);
        if (!leader_) return std::nullopt;
        return leader_->port();
    }

    bool connected() const override {
        std::lock_guard lock(mutex_);
        return leader_ != nullptr;
    }
    nlohmann::ordered_json get_state() override {
        const auto positions = read_positions();
        return {{"connected", connected()},
                {"joint_positions", positions ? nlohmann::ordered_json(*positions) : nlohmann::ordered_json::array()}};
    }
    // A missing leader and a failed read both come back as nullopt, so the wizard sees no
    // exception from the bus.
    std::optional<std::vector<double>> read_positions() override {
        std::shared_ptr<LeaderArm> leader;
        {
            std::lock_guard lock(mutex_);
            leader = leader_;
        }
        if (!leader) return std::nullopt;
        try {
            const Degrees degrees = degrees_of(leader->read_steps(kReadAttempts));
            return std::vector<double>(degrees.begin(), degrees.end());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::vector<std::string> joint_names() const override {
        return {SOArm100AdapterV2::JOINT_NAMES.begin(), SOArm100AdapterV2::JOINT_NAMES.end()};
    }
    std::vector<std::string> motor_names() const override { return joint_names(); }
    CalibrationLimits joint_limits() const override {
        std::lock_guard lock(mutex_);
        return limits_;
    }
    void replace_joint_limits(const CalibrationLimits& limits) override {
        std::lock_guard lock(mutex_);
        limits_ = limits;
    }
    // From here on the overrides tell the wizard that there is no bus to calibrate, no motion and
    // no torque; the setters do nothing because the leader is only read.
    bool has_bus() const override { return false; }
    void set_bus_calibration(const nlohmann::ordered_json&) override {}
    bool move_joint_delta(int, double) override { return false; }
    void enable_torque() override {}
    void disable_torque() override {}
    bool takes_torque() const override { return false; }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<LeaderArm> leader_;
    CalibrationLimits limits_ = CalibrationLimits(JOINTS, {-180.0, 180.0});
};

// arm_ is declared before manager_ and so is built first; the manager's constructor needs it.
LeaderCalibration::LeaderCalibration(CalibrationManager::LogCallback log_callback)
    : arm_(std::make_shared<LeaderWizardArm>()),
      manager_(arm_, std::move(log_callback), LEADER_CALIBRATION_FILE) {}

LeaderCalibration::~LeaderCalibration() { close(); }

void LeaderCalibration::choose(std::optional<std::string> port) {
    close();
    std::lock_guard lock(mutex_);
    chosen_port_ = std::move(port);
}

std::optional<std::string> LeaderCalibration::chosen_port() const {
    std::lock_guard lock(mutex_);
    return chosen_port_;
}

void LeaderCalibration::open(const std::string& follower_port) {
    const auto port = chosen_port();
    if (!port) throw ValueError("No leader arm chosen: choose the leader's port first");
    if (!follower_port.empty() && same_serial_port(*port, follower_port))
        throw ValueError("The leader cannot use the follower's port " + follower_port);
    // When the leader is already open on this port nothing is reopened and the file is not loaded
    // again, so limits held by a calibration under way are not overwritten.
    if (arm_->port() == port) return;
    close();
    arm_->open(*port);
    const auto file = manager_.wizard_file();
    // With the error_code overload a path that cannot be examined counts as absent instead of
    // throwing.
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return;
    try {
        manager_.load(file);
    } catch (const std::exception& failure) {
        // An unreadable file gives only a warning: the leader stays open and can be calibrated
        // afresh.
        manager_.log("The leader's calibration file was not read: " + std::string(failure.what()), "warning");
    }
}

void LeaderCalibration::close() { arm_->close(); }

std::pair<std::string, std::string> LeaderCalibration::calibrate_step() {
    auto [status, message] = manager_.calibrate_step();
    // Success together with an idle wizard marks the completed last step; success in between keeps
    // the manager's own message.
    if (status == "success" && manager_.current_step() == CalibrationManager::STEP_IDLE) {
        // The measured ranges and any warning after the first line stay.
        const auto first_line_end = message.find('\n');
        message = kLeaderDone + (first_line_end == std::string::npos ? std::string() : message.substr(first_line_end));
    }
    return {status, message};
}

bool LeaderCalibration::claims(const std::string& port) const {
    const auto chosen = chosen_port();
    return chosen && same_serial_port(*chosen, port);
}

}  // namespace velkor::teleop
