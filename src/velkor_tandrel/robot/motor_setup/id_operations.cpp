// The servo id operations. Each one opens a bus of its own on the given port with one motor
// named "motor", talks to single servos by raw id, and closes the bus before it returns.
// Writes carry no reply on this bus, so every change that matters is read back.
#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"
#include "velkor_tandrel/robot/motors/control_table.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <thread>

namespace velkor {
namespace {

using namespace std::chrono_literals;

// A failure of an id operation whose text goes to the user as it is.
class SetupError : public Error {
    using Error::Error;
};

constexpr int kHighestServoId = 253;  // 254 is the broadcast id
// A servo answers a probe within a millisecond; three attempts let a busy host (a loaded
// laptop, a slow USB adapter) still hear one whose answer comes late, for a third more time
// spent on the ids where nobody answers.
constexpr int kProbeRetries = 3;
// A servo that was just written to is there: a few more attempts keep a busy host from
// reporting a half-done change as a failure, and cost nothing when it answers at once.
constexpr int kReadBackRetries = 5;
const std::vector<int> kConfigureProbeIds = {1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::vector<int> kCheckProbeIds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Opens a bus on `port` in its constructor and closes it in its destructor. When opening
// fails the constructor throws and there is nothing to close.
class TemporaryBus {
public:
    TemporaryBus(const std::string& port, int motor_id)
        : bus(port, MotorMap{{"motor", Motor{motor_id, std::string(MotorSetupManager::MOTOR_MODEL)}}}) {
        bus.connect();
    }
    ~TemporaryBus() {
        if (!bus.is_connected()) return;
        try {
            bus.disconnect();
        } catch (const std::exception& e) {
            logging::warning(fmt::format("Closing the motor setup bus on {} failed: {}", bus.port(), e.what()));
        }
    }
    TemporaryBus(const TemporaryBus&) = delete;
    TemporaryBus& operator=(const TemporaryBus&) = delete;

    FeetechMotorsBus& operator*() { return bus; }
    FeetechMotorsBus* operator->() { return &bus; }

private:
    FeetechMotorsBus bus;
};

std::int64_t read_id(FeetechMotorsBus& bus, int id, int attempts) {
    return bus.read_with_motor_ids(bus.motor_models(), id, "ID", attempts);
}

void write_register(FeetechMotorsBus& bus, int id, const std::string& name, std::int64_t value) {
    bus.write_with_motor_ids(bus.motor_models(), id, name, value);
}

// The servo ids among `ids` that answer at `rate`; the bus stays at that rate.
std::vector<int> probe_at(FeetechMotorsBus& bus, int rate, const std::vector<int>& ids) {
    bus.set_bus_baudrate(rate);
    return bus.find_motor_indices(ids, kProbeRetries);
}

struct FoundServo {
    int id = 0;
    int rate = 0;  // the rate it answered at; the bus is left at it
};

// Tries the rates in scan order; the first rate where exactly one servo answers gives its
// id and that rate. With `refuse_several`, a rate where several answer fails the scan;
// without it that rate is passed over.
std::optional<FoundServo> scan_for_single_servo(FeetechMotorsBus& bus, bool refuse_several) {
    for (int rate : MotorSetupManager::RATE_SCAN_ORDER) {
        const std::vector<int> found = probe_at(bus, rate, kConfigureProbeIds);
        if (found.size() > 1 && refuse_several) {
            throw SetupError("More than one motor ID detected. Please disconnect all but one motor.");
        }
        if (found.size() == 1) return FoundServo{found.front(), rate};
    }
    return std::nullopt;
}

std::optional<int> baud_index_of(int baudrate) {
    const auto& table = SCS_SERIES_BAUDRATE_TABLE;
    const auto it = std::find(table.begin(), table.end(), baudrate);
    if (it == table.end()) return std::nullopt;
    return static_cast<int>(it - table.begin());
}

std::string supported_rates() {
    std::string text;
    for (int rate : SCS_SERIES_BAUDRATE_TABLE) text += (text.empty() ? "" : ", ") + std::to_string(rate);
    return "[" + text + "]";
}

void require_servo_id(int id) {
    if (id < 0 || id > kHighestServoId) {
        throw SetupError(fmt::format("Motor ID {} is not a valid servo ID. Use an ID from 0 to {}.", id,
                                     kHighestServoId));
    }
}

// Runs `operation`; any failure becomes {"success": false, "error": text} followed by
// `failure_extra`. A second operation while one runs is refused at once.
template <typename Operation>
Json run_guarded(std::mutex& mutex, Operation operation, const Json& failure_extra) {
    auto failure = [&](const std::string& text) {
        Json record{{"success", false}, {"error", text}};
        for (const auto& [key, value] : failure_extra.items()) record[key] = value;
        return record;
    };
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return failure(std::string(MotorSetupManager::BUSY_MESSAGE));
    try {
        return operation();
    } catch (const std::exception& e) {
        return failure(e.what());
    } catch (...) {
        return failure("Unknown error during the motor ID operation.");
    }
}

// Writes `new_id` into the servo at `present_id`, waits and reads it back at `new_id`.
void rename_and_confirm(FeetechMotorsBus& bus, int present_id, int new_id) {
    write_register(bus, present_id, "Lock", 0);
    write_register(bus, present_id, "ID", new_id);
    std::this_thread::sleep_for(100ms);
    if (read_id(bus, new_id, kReadBackRetries) != new_id) throw SetupError("Failed to reset motor ID.");
}

// Whether servo `id` answers at `first_rate` or, failing that, at a rate of the scan order;
// the bus is left at the rate where it answered.
bool find_at_any_rate(FeetechMotorsBus& bus, int id, int first_rate) {
    std::vector<int> rates{first_rate};
    for (int rate : MotorSetupManager::RATE_SCAN_ORDER) {
        if (rate != first_rate) rates.push_back(rate);
    }
    for (int rate : rates) {
        try {
            if (!probe_at(bus, rate, {id}).empty()) return true;
        } catch (const Error&) {
            // a rate the port refuses, or a servo answering for another id: the next rate
        }
    }
    return false;
}

// Why nothing was renamed, with the id the servo on the bus has when one answers.
std::string target_missing_message(FeetechMotorsBus& bus, int target_id) {
    const std::optional<FoundServo> found = scan_for_single_servo(bus, false);
    if (!found) {
        return fmt::format("No motor answers at ID {} at any baud rate, and no other motor was detected. "
                           "Please ensure the motor is connected.",
                           target_id);
    }
    return fmt::format("No motor answers at ID {} at any baud rate. The motor on the bus has ID {}: "
                       "use that as the target ID.",
                       target_id, found->id);
}

// The name of the arm's motor with `id`, or "ID {id}" for an id the arm does not use.
std::string motor_name_of(int id) {
    for (const auto& motor : MotorSetupManager::get_motor_list("follower")) {
        if (motor["id"] == id) return fmt::format("{} (ID {})", motor["name"].get<std::string>(), id);
    }
    return fmt::format("ID {}", id);
}

// Why a servo that answers at an id this setup gave is not given another.
std::string configured_before_message(int found_id, int motor_id) {
    return fmt::format("The motor on the bus is {}, configured earlier in this setup, not a new motor: nothing "
                       "was changed. Unplug it, connect the next motor, {}, alone and press Configure again.",
                       motor_name_of(found_id), motor_name_of(motor_id));
}

Json reset_result(int old_id, int new_id) {
    return Json{{"success", true},
                {"old_id", old_id},
                {"new_id", new_id},
                {"message", fmt::format("Motor ID reset from {} to {}", old_id, new_id)}};
}

}  // namespace

Json MotorSetupManager::configure_single_motor(const std::string& port, int motor_id, int baudrate) {
    return run_guarded(
        id_operation_mutex,
        [&] {
            require_servo_id(motor_id);
            // Checked before the bus opens, so that a refused rate touches no servo.
            const std::optional<int> baud_index = baud_index_of(baudrate);
            if (!baud_index) {
                throw SetupError(fmt::format("Baud rate {} is not supported. Use one of {}.", baudrate,
                                             supported_rates()));
            }
            TemporaryBus bus(port, motor_id);
            const std::optional<FoundServo> found = scan_for_single_servo(*bus, true);
            if (!found) throw SetupError("No motors detected. Please ensure you have one motor connected.");
            if (found->id != motor_id && gave_id(found->id))
                throw SetupError(configured_before_message(found->id, motor_id));

            write_register(*bus, found->id, "Lock", 0);
            // A servo found at another rate gets the one asked for, 1,000,000 included: the
            // answer reports that rate, and the arm talks to its servos at 1,000,000.
            if (baudrate != BAUDRATE || found->rate != baudrate) {
                write_register(*bus, found->id, "Baud_Rate", *baud_index);
                std::this_thread::sleep_for(500ms);
                bus->set_bus_baudrate(baudrate);
                if (bus->read_with_motor_ids(bus->motor_models(), found->id, "Baud_Rate", kReadBackRetries) !=
                    *baud_index) {
                    throw SetupError("Failed to write baudrate.");
                }
            }
            write_register(*bus, found->id, "Lock", 0);
            write_register(*bus, found->id, "ID", motor_id);
            if (read_id(*bus, motor_id, kReadBackRetries) != motor_id) throw SetupError("Failed to write motor ID.");
            bus->write("Lock", 0.0);
            bus->write("Maximum_Acceleration", 254.0);
            note_id_given(motor_id);
            return Json{{"success", true}, {"motor_id", motor_id}, {"found_index", found->id}, {"baudrate", baudrate}};
        },
        Json{{"motor_id", motor_id}});
}

Json MotorSetupManager::reset_motor_id(const std::string& port, int target_id, int reset_to_id, int baudrate) {
    return run_guarded(
        id_operation_mutex,
        [&] {
            require_servo_id(target_id);
            require_servo_id(reset_to_id);
            TemporaryBus bus(port, target_id);
            // Only a servo that answers at the target id is renamed: a read-back at the new id
            // alone would take another servo that has that id already for a rename.
            if (!find_at_any_rate(*bus, target_id, baudrate)) throw SetupError(target_missing_message(*bus, target_id));
            rename_and_confirm(*bus, target_id, reset_to_id);
            return reset_result(target_id, reset_to_id);
        },
        Json{{"target_id", target_id}});
}

Json MotorSetupManager::check_motor_id(const std::string& port, int /*baudrate*/) {
    return run_guarded(
        id_operation_mutex,
        [&] {
            TemporaryBus bus(port, 1);
            Json found = Json::array();
            auto listed = [&](std::int64_t id) {
                return std::any_of(found.begin(), found.end(), [&](const Json& entry) { return entry["id"] == id; });
            };
            for (int rate : RATE_SCAN_ORDER) {
                std::vector<int> answered;
                try {
                    answered = probe_at(*bus, rate, kCheckProbeIds);
                } catch (const std::exception&) {
                    continue;  // a rate the port refuses, or a servo answering for another id
                }
                std::sort(answered.begin(), answered.end());
                for (int id : answered) {
                    std::int64_t value = 0;
                    try {
                        value = read_id(*bus, id, kProbeRetries);
                    } catch (const ConnectionError&) {
                        continue;
                    }
                    if (!listed(value)) found.push_back(Json{{"id", value}, {"baudrate", rate}});
                }
            }
            if (found.empty()) throw SetupError("No motors detected. Please ensure a motor is connected.");
            if (found.size() == 1) {
                return Json{{"success", true}, {"motor_id", found[0]["id"]}, {"baudrate", found[0]["baudrate"]}};
            }
            return Json{{"success", true},
                        {"motors", found},
                        {"warning", fmt::format("Multiple motors detected ({}). Please connect only one motor.",
                                                found.size())}};
        },
        Json::object());
}

}  // namespace velkor
