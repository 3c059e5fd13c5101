#pragma once
// The motor setup wizard: its state, the motor list of each arm role, finding the bus
// adapter's serial port, and giving single servos their bus ids.
#include "velkor_tandrel/robot/motor_setup/serial_enumeration.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

using Json = nlohmann::ordered_json;

enum class SetupStatus { IDLE, FINDING_PORT, PORT_FOUND, CONFIGURING_MOTOR, MOTOR_CONFIGURED, COMPLETED, ERROR };

// "idle", "finding_port", ...: the value the status record shows.
std::string_view to_string(SetupStatus status);

// Threads: the wizard state (reset, start_setup, set_port_found, the getters, get_status)
// is guarded by one mutex and may be used from any thread; the endpoints use it from the
// event loop and, after the unplugging search, from a pool thread. setup_active() is
// lock-free for the periodic port scan. The port finders keep no state and run on any
// thread. The id operations run on pool threads, one at a time: a second one that starts
// while one runs is refused, never queued.
class MotorSetupManager {
public:
    static constexpr int BAUDRATE = 1000000;
    static constexpr std::string_view MOTOR_MODEL = "sts3215";
    // USB product ids of the arm's bus adapter (CH340 family); the vendor id is not looked at.
    static constexpr std::array<int, 2> SO100_PIDS = {21971, 29987};

    explicit MotorSetupManager(PortEnumeration enumerate_ports = enumerate_serial_ports,
                               std::chrono::milliseconds unplug_wait = std::chrono::milliseconds{500});

    // ---- Wizard state.
    // Every field back to its initial value; also ends the setup (setup_active() false).
    void reset();
    // reset(), then the role is stored, the status is IDLE and the setup is active.
    void start_setup(const std::string& robot_type);
    // The bus adapter's port was found: stored, status PORT_FOUND.
    void set_port_found(const std::string& port);
    // True from start_setup() until reset(): while it holds, nobody connects the arm by itself.
    bool setup_active() const { return active.load(); }
    SetupStatus status() const;
    std::optional<std::string> current_port() const;
    std::optional<std::string> robot_type() const;
    // {status, port, robot_type, current_motor_index, total_motors, current_motor, error, motors}
    Json get_status() const;

    // The motors of a role ("follower", "leader"), gripper first; empty for any other role.
    static Json get_motor_list(std::string_view robot_type);

    // ---- Port finding.
    // Device names of the present ports, in the enumeration's order.
    std::vector<std::string> list_port_names() const;
    // The first port whose USB product id is one of SO100_PIDS; absent when none (or when
    // the enumeration fails).
    std::optional<std::string> find_port_by_pid() const;
    // Waits for the unplugged port to vanish, lists the ports again and gives the one port of
    // `ports_before` that has gone. Throws OSError when none or several have gone.
    std::string find_port_by_disconnect(const std::vector<std::string>& ports_before) const;

    // ---- Servo id operations, each on a temporary bus of its own on `port`, closed before
    // returning. Every failure ends up in the result record ({"success": false, "error": ...});
    // none throws.
    // Finds the one servo on the bus at any id 1..9 and any rate, and gives it `motor_id`
    // (and `baudrate` when that is not BAUDRATE). A servo that answers at another id this
    // setup gave earlier is the motor configured before, still on the bus: it is left as it
    // is and the answer asks for the next motor.
    // {success, motor_id, found_index, baudrate} or {success, error, motor_id}
    Json configure_single_motor(const std::string& port, int motor_id, int baudrate = BAUDRATE);
    // Gives the servo at `target_id` (or else the single servo a scan finds) the id `reset_to_id`.
    // {success, old_id, new_id, message} or {success, error, target_id}
    Json reset_motor_id(const std::string& port, int target_id, int reset_to_id = 1, int baudrate = BAUDRATE);
    // The servos answering with ids 1..10 at any rate; `baudrate` is not used, every rate is tried.
    // {success, motor_id, baudrate}, {success, motors, warning} or {success, error}
    Json check_motor_id(const std::string& port, int baudrate = BAUDRATE);

    static constexpr std::array<int, 8> RATE_SCAN_ORDER = {1000000, 128000, 500000, 115200,
                                                           57600,   38400,  19200,  250000};
    static constexpr std::string_view BUSY_MESSAGE =
        "Another motor ID operation is still running. Please wait for it to finish and try again.";

private:
    // Whether this setup gave `id` to a servo; noting one while the setup is active.
    bool gave_id(int id) const;
    void note_id_given(int id);

    PortEnumeration enumerate_ports;
    std::chrono::milliseconds unplug_wait;

    mutable std::mutex state_mutex;
    SetupStatus status_value = SetupStatus::IDLE;
    std::optional<std::string> port_value;
    std::optional<std::string> robot_type_value;
    int current_motor_index = 0;
    std::optional<std::string> error_message;
    std::atomic<bool> active{false};
    std::vector<int> ids_given;  // by configure_single_motor since start_setup, in order

    std::mutex id_operation_mutex;  // held for the whole of one id operation
};

}  // namespace velkor
