#pragma once
// The shared objects that every endpoint works on, created once by the assembly.
#include "velkor_tandrel/server/event_loop.hpp"

namespace velkor {
class SOArm100AdapterV2;
class KeyboardController;
class CalibrationManager;
class MotorSetupManager;
}  // namespace velkor

namespace velkor::api {

struct AppState {
    SOArm100AdapterV2& robot_adapter;
    KeyboardController& keyboard_controller;
    CalibrationManager& calibration_manager;
    MotorSetupManager& motor_setup_manager;
    server::EventLoop& loop;
};

}  // namespace velkor::api
