#pragma once
// The leader's calibration, made with the same wizard as the follower's: the wizard measures
// the leader on its own port with its torque off, and saves "leader.json" beside the
// follower's file. Teleoperation maps the leader's joints through that file.
//
// The user chooses which arm the wizard calibrates while it is idle; the leader's port is
// open from the wizard's first step until it saves or is reset.
//
// Threads: `choose` and `chosen_port` from the event loop thread; `open` and `close` from
// the thread that runs a wizard step (the worker pool) or a reset (the event loop); the
// wizard reads positions from either. A mutex guards the choice and the open leader; no
// bus traffic happens under it.
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkor::teleop {

inline constexpr const char* LEADER_CALIBRATION_FILE = "leader.json";

class LeaderWizardArm;

class LeaderCalibration {
public:
    explicit LeaderCalibration(CalibrationManager::LogCallback log_callback = nullptr);
    ~LeaderCalibration();  // closes the leader's port when still open
    LeaderCalibration(const LeaderCalibration&) = delete;
    LeaderCalibration& operator=(const LeaderCalibration&) = delete;

    // The leader on `port` is the arm the wizard calibrates from its next first step; no
    // port: the follower again. Closes a port left open.
    void choose(std::optional<std::string> port);
    std::optional<std::string> chosen_port() const;

    // Opens the chosen port with the leader's torque off, and loads "leader.json" when
    // present, so that a new calibration keeps what else the file holds.
    // @throw ValueError (no leader chosen, the follower's port), ConnectionError (no answer)
    void open(const std::string& follower_port);
    void close();
    // Whether `port` is the leader's, as chosen for the wizard: the follower must not open it.
    bool claims(const std::string& port) const;

    // The wizard's next step on the leader: the manager's, with a completion message that
    // says what the leader's file is for (the follower's speaks of a robot ready to use).
    std::pair<std::string, std::string> calibrate_step();
    CalibrationManager& manager() { return manager_; }
    const CalibrationManager& manager() const { return manager_; }

private:
    std::shared_ptr<LeaderWizardArm> arm_;
    CalibrationManager manager_;
    mutable std::mutex mutex_;
    std::optional<std::string> chosen_port_;
};

}  // namespace velkor::teleop
