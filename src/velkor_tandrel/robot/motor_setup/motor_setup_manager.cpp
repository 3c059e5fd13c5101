/*
 * Keeps the progress of one motor setup, supplies the motor list of a role and finds the adapter's
 * serial port, either by USB product id or by seeing which port vanishes when it is unplugged.
 * start_setup clears what an earlier setup left and marks the new one active; set_port_found and
 * note_id_given then add to it, and get_status turns it into one JSON record. The state is read
 * and written under state_mutex, which is not recursive, so a method holding it must not call
 * another that locks it. The port searches leave that state alone and return or throw their
 * result.
 */
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"

#include <algorithm>
#include <thread>

namespace velkor {
namespace {

Json motor_entry(const char* name, int id, const char* description) {
    return Json{{"name", name}, {"id", id}, {"description", description}};
}

// Both roles use the same servos, listed from the gripper down to the base.
const Json& arm_motor_list() {
    // Built once, on the first call, and shared from then on. A position in this list is not a
    // servo id: index 0 is the gripper with id 6, index 5 the shoulder pan with id 1.
    static const Json motors = Json::array({
        motor_entry("gripper", 6, "Gripper motor"),
        motor_entry("wrist_roll", 5, "Wrist roll motor"),
        motor_entry("wrist_flex", 4, "Wrist flex motor"),
        motor_entry("elbow_flex", 3, "Elbow flex motor"),
        motor_entry("shoulder_lift", 2, "Shoulder lift motor"),
        motor_entry("shoulder_pan", 1, "Shoulder pan motor"),
    });
    return motors;
}

// An absent value becomes JSON null, so its key stays in the status record.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string no_difference_message(const std::vector<std::string>& before,
                                  const std::vector<std::string>& after) {
    return "Could not detect the port. No difference was found. This usually means:\n"
           "1. The USB cable was not disconnected\n"
           "2. Another device was connected at the same time\n"
           "3. The port is still in use by another process\n"
           "Before: " + py_list(before) + ", After: " + py_list(after);
}

std::string several_gone_message(const std::vector<std::string>& gone) {
    return "Could not detect the port. More than one port was found: " + py_list(gone) +
           "\nThis usually means multiple USB devices were disconnected. "
           "Please disconnect only the MotorsBus USB cable.";
}

}  // namespace

std::string_view to_string(SetupStatus status) {
    switch (status) {
        case SetupStatus::IDLE: return "idle";
        case SetupStatus::FINDING_PORT: return "finding_port";
        case SetupStatus::PORT_FOUND: return "port_found";
        case SetupStatus::CONFIGURING_MOTOR: return "configuring_motor";
        case SetupStatus::MOTOR_CONFIGURED: return "motor_configured";
        case SetupStatus::COMPLETED: return "completed";
        case SetupStatus::ERROR: return "error";
    }
    // Reached only by a value outside the enumeration, since each named status returns above.
    return "error";
}

MotorSetupManager::MotorSetupManager(PortEnumeration enumerate_ports, std::chrono::milliseconds unplug_wait)
    : enumerate_ports(std::move(enumerate_ports)), unplug_wait(unplug_wait) {}

// Does not stop an id operation that is already running; while the setup stays inactive,
// note_id_given drops the id that operation reports.
void MotorSetupManager::reset() {
    std::lock_guard lock(state_mutex);
    status_value = SetupStatus::IDLE;
    port_value.reset();
    robot_type_value.reset();
    current_motor_index = 0;
    error_message.reset();
    ids_given.clear();
    active = false;
}

// Ids are noted only while a setup is active and reset clears them, so outside a setup the answer
// is false. configure_single_motor relies on this to tell a motor it has already configured from a
// new one.
bool MotorSetupManager::gave_id(int id) const {
    std::lock_guard lock(state_mutex);
    return std::find(ids_given.begin(), ids_given.end(), id) != ids_given.end();
}

void MotorSetupManager::note_id_given(int id) {
    std::lock_guard lock(state_mutex);
    // An id given twice, as when the same motor is configured again, is kept once.
    if (!active || std::find(ids_given.begin(), ids_given.end(), id) != ids_given.end()) return;
    ids_given.push_back(id);
}

void MotorSetupManager::start_setup(const std::string& robot_type) {
    // reset takes state_mutex itself, so it has to finish before the lock below; the other way
    // round the thread would block on its own lock.
    reset();
    std::lock_guard lock(state_mutex);
    robot_type_value = robot_type;
    status_value = SetupStatus::IDLE;
    active = true;
}

// Has to follow start_setup, whose reset would drop the port again.
void MotorSetupManager::set_port_found(const std::string& port) {
    std::lock_guard lock(state_mutex);
    port_value = port;
    status_value = SetupStatus::PORT_FOUND;
}

SetupStatus MotorSetupManager::status() const {
    std::lock_guard lock(state_mutex);
    return status_value;
}

std::optional<std::string> MotorSetupManager::current_port() const {
    std::lock_guard lock(state_mutex);
    return port_value;
}

std::optional<std::string> MotorSetupManager::robot_type() const {
    std::lock_guard lock(state_mutex);
    return robot_type_value;
}

Json MotorSetupManager::get_status() const {
    // One lock covers the whole record, so its fields belong to the same moment. The fields are
    // read directly because status() and the other getters would lock the mutex a second time.
    std::lock_guard lock(state_mutex);
    const Json motors = robot_type_value ? get_motor_list(*robot_type_value) : Json::array();
    // Without a role, or with an unknown one, the list is empty and current_motor is null instead
    // of an access past the end.
    const bool index_in_list = current_motor_index >= 0 &&
                               current_motor_index < static_cast<int>(motors.size());
    return Json{
        {"status", to_string(status_value)},
        {"port", optional_text(port_value)},
        {"robot_type", optional_text(robot_type_value)},
        {"current_motor_index", current_motor_index},
        {"total_motors", motors.size()},
        {"current_motor", index_in_list ? motors[current_motor_index] : Json(nullptr)},
        {"error", optional_text(error_message)},
        {"motors", motors},
    };
}

Json MotorSetupManager::get_motor_list(std::string_view robot_type) {
    if (robot_type == "follower" || robot_type == "leader") return arm_motor_list();
    return Json::array();
}

std::vector<std::string> MotorSetupManager::list_port_names() const {
    std::vector<std::string> names;
    // The ports are enumerated afresh on each call, and a failure of the enumeration passes to the
    // caller, unlike in find_port_by_pid.
    for (const auto& port : enumerate_ports()) names.push_back(port.device);
    return names;
}

std::optional<std::string> MotorSetupManager::find_port_by_pid() const {
    std::vector<SerialPortListing> ports;
    try {
        ports = enumerate_ports();
    } catch (const std::exception&) {
        return std::nullopt;  // the unplugging search reports the enumeration's failure
    }
    for (const auto& port : ports) {
        // Ports without a product id are passed over; with several matching adapters the first one
        // listed wins.
        if (port.product_id &&
            std::find(SO100_PIDS.begin(), SO100_PIDS.end(), *port.product_id) != SO100_PIDS.end()) {
            return port.device;
        }
    }
    return std::nullopt;
}

std::string MotorSetupManager::find_port_by_disconnect(const std::vector<std::string>& ports_before) const {
    // `ports_before` must have been listed while the adapter was still plugged in, and the adapter
    // must be gone when this wait ends, or no difference shows.
    std::this_thread::sleep_for(unplug_wait);
    const std::vector<std::string> ports_after = list_port_names();
    std::vector<std::string> gone;
    for (const auto& name : ports_before) {
        // Only vanished names count, so a port that appears meanwhile is ignored: A and B before,
        // B and C after, gives A. The second test keeps a name listed twice from looking like two
        // lost ports.
        if (!contains(ports_after, name) && !contains(gone, name)) gone.push_back(name);
    }
    if (gone.empty()) throw OSError(no_difference_message(ports_before, ports_after));
    if (gone.size() > 1) throw OSError(several_gone_message(gone));
    return gone.front();
}

}  // namespace velkor
