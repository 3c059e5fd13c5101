// FeetechMotorsBus: raw access by servo id, the host-side baud rate, and the id scan.
// Raw values pass unchanged: no connection test, no unwrapping, no calibration, no logs
// entry; sync groups are made for each call and dropped after it.
#include <fmt/format.h>

#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/motors/progress_bar.hpp"
#include "velkor_tandrel/robot/motors/protocol/servo_sdk.hpp"

namespace velkor {

using protocol::COMM_SUCCESS;
using protocol::PacketHandler;

namespace {

// Reads and writes a register by servo id instead of motor name, sets the port's baud rate and
// scans the bus for the ids that answer. The public calls hand their work to the worker through
// submit, and the matching _task methods do the port access there. Each task checks its arguments
// and the port before building a sync group, then repeats the transaction until it succeeds or the
// tries run out. The scan is built on the same public read, one id at a time, and takes a
// ConnectionError as silence.
constexpr int kMaxServoId = 253;

std::string id_list(const std::vector<int>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// Has to run before the ids are cast to uint8_t: the cast would turn 256 into 0 and -1 into 255,
// and so address a different servo.
void check_ids(const std::vector<int>& ids) {
    for (int id : ids)
        if (id < 0 || id > kMaxServoId)
            throw ValueError(fmt::format("Servo id {} is outside 0 to {}.", id, kMaxServoId));
}

}  // namespace

std::vector<std::int64_t> FeetechMotorsBus::read_with_motor_ids(const std::vector<std::string>& motor_models,
                                                                const std::vector<int>& motor_ids,
                                                                const std::string& data_name, int num_retry) {
    // The lambda captures its arguments by value, so the queued task does not depend on the
    // caller's references.
    auto result = submit("read_with_motor_ids", [=, this] {
        return TaskResult{read_with_motor_ids_task(motor_models, motor_ids, data_name, num_retry)};
    });
    // std::get needs the exact type the task stored; changing the task's element type without
    // changing this line would throw std::bad_variant_access.
    return std::get<std::vector<std::int64_t>>(std::move(result));
}

std::int64_t FeetechMotorsBus::read_with_motor_ids(const std::vector<std::string>& motor_models, int motor_id,
                                                   const std::string& data_name, int num_retry) {
    // front() is valid because the task returns one value for each id, and exactly one id is
    // passed.
    return read_with_motor_ids(motor_models, std::vector<int>{motor_id}, data_name, num_retry).front();
}

void FeetechMotorsBus::write_with_motor_ids(const std::vector<std::string>& motor_models,
                                            const std::vector<int>& motor_ids, const std::string& data_name,
                                            const std::vector<std::int64_t>& values, int num_retry) {
    submit("write_with_motor_ids", [=, this] {
        write_with_motor_ids_task(motor_models, motor_ids, data_name, values, num_retry);
        return TaskResult{};
    });
}

void FeetechMotorsBus::write_with_motor_ids(const std::vector<std::string>& motor_models, int motor_id,
                                            const std::string& data_name, std::int64_t value, int num_retry) {
    write_with_motor_ids(motor_models, std::vector<int>{motor_id}, data_name, std::vector<std::int64_t>{value},
                         num_retry);
}

void FeetechMotorsBus::set_bus_baudrate(int baudrate) {
    submit("set_bus_baudrate", [=, this] {
        set_bus_baudrate_task(baudrate);
        return TaskResult{};
    });
}

namespace {
// Turns a null port into a ConnectionError before anything dereferences it. The reference is good
// only as long as the bus keeps the port handler.
protocol::PortHandler& require_port(const std::unique_ptr<protocol::PortHandler>& port, const std::string& name) {
    if (!port) throw ConnectionError(fmt::format("Port '{}' is not open.", name));
    return *port;
}
}  // namespace

std::vector<std::int64_t> FeetechMotorsBus::read_with_motor_ids_task(const std::vector<std::string>& motor_models,
                                                                     const std::vector<int>& motor_ids,
                                                                     const std::string& data_name, int num_retry) {
    check_ids(motor_ids);
    // A sync packet carries a single address and width for all its servos, so one Register has to
    // serve every model in the list.
    const Register reg = assert_same_address(model_ctrl_table, motor_models, data_name);
    auto& port = require_port(port_handler, port_name);
    protocol::GroupSyncRead group(port, *packet_handler, reg.address, reg.bytes);
    for (int id : motor_ids) group.addParam(static_cast<std::uint8_t>(id));
    int result = protocol::COMM_TX_FAIL;
    // num_retry is the total number of tries, not the extra ones: 3 means at most three, and 0 or
    // a negative number still gives one.
    for (int attempt = 0; attempt < std::max(1, num_retry); ++attempt) {
        result = group.txRxPacket();
        // A stale result ends the loop as well, because a line busy with late answers stays busy
        // for a while. It is not a success, so the check below still throws.
        if (result == COMM_SUCCESS || result == protocol::COMM_RX_STALE) break;
    }
    if (result != COMM_SUCCESS)
        throw ConnectionError(fmt::format("Read failed due to communication error on port {} for indices {}: {}",
                                          port.port_name, id_list(motor_ids), PacketHandler::getTxRxResult(result)));
    std::vector<std::int64_t> values;
    // Values come back in the order of motor_ids, whatever order the servos are handled in on the
    // wire.
    for (int id : motor_ids) values.push_back(group.getData(static_cast<std::uint8_t>(id), reg.address, reg.bytes));
    return values;
}

void FeetechMotorsBus::write_with_motor_ids_task(const std::vector<std::string>& motor_models,
                                                 const std::vector<int>& motor_ids, const std::string& data_name,
                                                 const std::vector<std::int64_t>& values, int num_retry) {
    check_ids(motor_ids);
    const Register reg = assert_same_address(model_ctrl_table, motor_models, data_name);
    // Ids and values are paired by position, so a count mismatch is refused before a packet is
    // built and no servo gets a new value.
    if (values.size() != motor_ids.size())
        throw ValueError(fmt::format("Expected one value per servo id ({} ids), but {} values were given for '{}'.",
                                     motor_ids.size(), values.size(), data_name));
    auto& port = require_port(port_handler, port_name);
    protocol::GroupSyncWrite group(port, *packet_handler, reg.address, reg.bytes);
    for (std::size_t i = 0; i < motor_ids.size(); ++i)
        group.addParam(static_cast<std::uint8_t>(motor_ids[i]), convert_to_bytes(values[i], reg.bytes));
    int result = protocol::COMM_TX_FAIL;
    for (int attempt = 0; attempt < std::max(1, num_retry); ++attempt) {
        // Servos do not answer a sync write, so success here means that the packet was sent, not
        // that each servo stored the value.
        result = group.txPacket();
        if (result == COMM_SUCCESS) break;
    }
    if (result != COMM_SUCCESS)
        throw ConnectionError(fmt::format("Write failed due to communication error on port {} for indices {}: {}",
                                          port.port_name, id_list(motor_ids), PacketHandler::getTxRxResult(result)));
}

void FeetechMotorsBus::set_bus_baudrate_task(int baudrate) {
    auto& port = require_port(port_handler, port_name);
    const int present_bus_baudrate = port.getBaudRate();
    if (present_bus_baudrate == baudrate) return;
    logging::info(fmt::format("Setting bus baud rate to {}. Previously {}.", baudrate, present_bus_baudrate));
    port.setBaudRate(baudrate);
    // The rate is read back to find out whether the change took hold, since the result of
    // setBaudRate is not used.
    if (port.getBaudRate() != baudrate) throw OSError("Failed to write bus baud rate.");
}

bool FeetechMotorsBus::are_motors_configured() {
    try {
        // Asks the named motors for their ids and compares them by position with motor_indices().
        // A failed connection counts as not configured, while other errors reach the caller.
        const MotorValues ids = read("ID");
        const auto expected = motor_indices();
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (ids.at(i) != expected[i]) return false;
        return true;
    } catch (const ConnectionError& error) {
        logging::warning(error.message());
        return false;
    }
}

std::vector<int> FeetechMotorsBus::find_motor_indices(std::optional<std::vector<int>> possible_ids, int num_retry) {
    std::vector<int> candidates;
    if (possible_ids) {
        candidates = *possible_ids;
    } else {
        // Without a list from the caller, the scan covers 0 up to but not including MAX_ID_RANGE.
        for (int id = 0; id < MAX_ID_RANGE; ++id) candidates.push_back(id);
    }
    {
        // Without a worker every read would fail and the scan would wrongly find nobody.
        std::lock_guard lock(queue_mutex);
        if (stop_event || !accepting) throw ConnectionError("Worker thread is not running.");
    }
    const auto models = motor_models();
    std::vector<int> found;
    ConsoleProgressBar progress("find_motor_indices", candidates.size());
    for (int candidate : candidates) {
        std::int64_t present_id = 0;
        try {
            // Each id is read in a transaction of its own, because one silent servo would fail a
            // shared read for the others. A silent id can use up all num_retry tries.
            present_id = read_with_motor_ids(models, std::vector<int>{candidate}, "ID", num_retry).front();
        } catch (const ConnectionError&) {
            progress.advance();  // nobody answers at this id
            continue;
        }
        // A servo that answers at one id but reports another ends the whole scan, and the ids
        // found so far are not returned.
        if (present_id != candidate)
            throw OSError(
                "Motor index used to communicate through the bus is not the same as the one present in the motor "
                "memory. The motor memory might be damaged.");
        found.push_back(candidate);
        progress.advance();
    }
    return found;
}

}  // namespace velkor
