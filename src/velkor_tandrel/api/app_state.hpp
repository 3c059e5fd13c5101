#pragma once
// The shared objects that every endpoint works on, created once by the assembly.
#include "velkor_tandrel/server/event_loop.hpp"

#include <optional>
#include <string>

namespace velkor {
class SOArm100AdapterV2;
class KeyboardController;
class CalibrationManager;
class MotorSetupManager;
}  // namespace velkor
namespace velkor::teleop {
class Teleoperation;
class LeaderCalibration;
}  // namespace velkor::teleop

namespace velkor::api {

struct AppState {
    SOArm100AdapterV2& robot_adapter;
    KeyboardController& keyboard_controller;
    CalibrationManager& calibration_manager;
    MotorSetupManager& motor_setup_manager;
    server::EventLoop& loop;
    teleop::Teleoperation* teleoperation = nullptr;  // drives the follower while it runs
    teleop::LeaderCalibration* leader_calibration = nullptr;  // the wizard on the leader arm
};

// Why nothing else may drive or reconfigure the arm now (teleoperation or a replay runs),
// or nothing.
std::optional<std::string> teleoperation_refusal(const AppState& state, const std::string& what);
// The same refusal as an answer: throws HttpError 409 with it while the loop runs.
void refuse_while_teleoperating(const AppState& state, const std::string& what);

}  // namespace velkor::api
