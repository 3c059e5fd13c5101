// FeetechMotorsBus: the status block read (positions and health in one transaction), the
// read counters, and the rule that keeps every goal on the shaft's side of the servo's seam.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/motors/protocol/servo_sdk.hpp"

namespace velkor {

using protocol::COMM_SUCCESS;
using protocol::PacketHandler;

namespace {

constexpr std::size_t kReadTimesKept = 500;
const std::string kStatusGroupKey = "status_block";
// Tries of a servo asked alone: enough for a stray bad byte, few enough that a silent one
// costs milliseconds.
constexpr int kProbeAttempts = 2;

// A read that failed for want of good answers, which one servo alone can cause; a line that
// failed as a whole (closed, pulled, busy with late answers) fails every servo alike.
bool servo_level_failure(int result) {
    return result == protocol::COMM_RX_TIMEOUT || result == protocol::COMM_RX_CORRUPT;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The turn a step count lies in: 0 for 0..4095, 1 for 4096..8191, -1 for -4096..-1.
std::int64_t turn_of(std::int64_t steps, int resolution) {
    return steps >= 0 ? steps / resolution : -((-steps + resolution - 1) / resolution);
}

}  // namespace

std::uint32_t ServoStatusBlock::value(int address, int width) const {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const auto at = static_cast<std::size_t>(address - FIRST_ADDRESS + i);
        if (at < bytes.size()) v |= static_cast<std::uint32_t>(bytes[at]) << (8 * i);
    }
    return v;
}

// ---------------------------------------------------------------- counters

int FeetechMotorsBus::transact_counted(protocol::GroupSyncRead& group, int max_attempts) {
    const auto start = std::chrono::steady_clock::now();
    int result = protocol::COMM_TX_FAIL;
    int attempts = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t bad_checksums = 0;
    for (; attempts < max_attempts; ++attempts) {
        result = group.txRxPacket();
        if (result == protocol::COMM_RX_TIMEOUT) ++timeouts;
        if (result == protocol::COMM_RX_CORRUPT) ++bad_checksums;
        // A line busy with late answers stays busy for a while: retrying would hold the bus.
        if (result == COMM_SUCCESS || result == protocol::COMM_RX_STALE) break;
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(counters_mutex);
    ++counter_totals.reads;
    counter_totals.retries += static_cast<std::uint64_t>(std::min(attempts, max_attempts - 1));
    counter_totals.timeouts += timeouts;
    counter_totals.bad_checksums += bad_checksums;
    read_times_ms.push_back(elapsed_ms);
    if (read_times_ms.size() > kReadTimesKept) read_times_ms.pop_front();
    return result;
}

void FeetechMotorsBus::count_failed_read(const std::string& message) {
    std::lock_guard lock(counters_mutex);
    ++counter_totals.failed_reads;
    counter_totals.last_error = message;
}

BusCounters FeetechMotorsBus::counters() const {
    std::lock_guard lock(counters_mutex);
    BusCounters copy = counter_totals;
    const std::vector<double> times(read_times_ms.begin(), read_times_ms.end());
    copy.read_p50_ms = percentile(times, 0.50);
    copy.read_p99_ms = percentile(times, 0.99);
    return copy;
}

// ---------------------------------------------------------------- the status block

StatusReading FeetechMotorsBus::read_status() {
    StatusReading reading;
    submit("read", [this, &reading] {
        reading = read_status_task();
        return TaskResult{};
    });
    return reading;
}

// The servos known to answer are read together; the silent ones are asked alone once every
// SILENT_RETRY_PERIOD (every read while none answers), so that one of them costs the others
// a few milliseconds a second, not their readings.
StatusReading FeetechMotorsBus::read_status_task() {
    if (!connected)
        throw RobotDeviceNotConnectedError(
            fmt::format("FeetechMotorsBus({}) is not connected. You need to run `motors_bus.connect()`.", port_name));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> answering;
    std::vector<std::uint8_t> due;
    for (const auto& name : all_names) {
        const auto id = static_cast<std::uint8_t>(motor(name).id);
        const auto silent = silent_servos.find(id);
        if (silent == silent_servos.end()) answering.push_back(id);
        else if (start - silent->second.asked_at >= SILENT_RETRY_PERIOD) due.push_back(id);
    }
    if (answering.empty())
        for (const auto& [id, silent] : silent_servos) due.push_back(id);
    std::map<std::uint8_t, ServoStatusBlock> blocks;
    int result = COMM_SUCCESS;
    if (!answering.empty()) result = read_status_blocks(answering, blocks);
    if (result == COMM_SUCCESS || servo_level_failure(result))
        for (auto id : due) probe_status_block(id, blocks);
    if (blocks.empty()) {
        // Every servo silent: the sync read's failure, or (none of them asked together) the last try's.
        if (result == COMM_SUCCESS && !silent_servos.empty()) result = silent_servos.begin()->second.result;
        throw ConnectionError(fmt::format("Read failed due to communication error on port {} for group_key {}: {}",
                                          port_name, kStatusGroupKey, PacketHandler::getTxRxResult(result)));
    }

    StatusReading reading;
    std::vector<std::int32_t> steps;
    std::vector<std::string> names_read;
    for (const auto& name : all_names) {
        const auto id = static_cast<std::uint8_t>(motor(name).id);
        const auto found = blocks.find(id);
        if (found == blocks.end()) {
            reading.servos.push_back(ServoStatusBlock{id, {}, 0, false});
            reading.silent.push_back(silent_text(id));
            continue;
        }
        steps.push_back(static_cast<std::int32_t>(found->second.value(ServoStatusBlock::FIRST_ADDRESS, 2)));
        names_read.push_back(name);
        reading.servos.push_back(std::move(found->second));
    }
    const auto positions = positions_from_steps(std::move(steps), names_read);
    std::size_t next = 0;
    for (const auto& block : reading.servos)
        reading.positions.push_back(block.answered ? std::optional<double>(positions.at(next++)) : std::nullopt);
    store_logs("read", get_group_sync_key("Present_Position", all_names), start);
    return reading;
}

int FeetechMotorsBus::read_status_blocks(const std::vector<std::uint8_t>& ids,
                                         std::map<std::uint8_t, ServoStatusBlock>& blocks) {
    auto& group = status_group(ids);
    const int result = transact_counted(group);
    if (result == COMM_SUCCESS) {
        take_status_blocks(group, ids, blocks);
        return result;
    }
    count_failed_read(fmt::format("Read failed due to communication error on port {} for group_key {}: {}", port_name,
                                  kStatusGroupKey, PacketHandler::getTxRxResult(result)));
    // A line that failed as a whole (closed, pulled, busy with late answers) is no servo's fault.
    if (!servo_level_failure(result)) return result;
    if (ids.size() == 1) {
        note_silent(ids.front(), result);
        return result;
    }
    for (auto id : ids) probe_status_block(id, blocks);
    return blocks.size() == ids.size() ? COMM_SUCCESS : result;
}

bool FeetechMotorsBus::probe_status_block(std::uint8_t id, std::map<std::uint8_t, ServoStatusBlock>& blocks) {
    auto& group = status_group({id});
    const int result = transact_counted(group, kProbeAttempts);
    if (result != COMM_SUCCESS) {
        note_silent(id, result);
        return false;
    }
    take_status_blocks(group, {id}, blocks);
    silent_servos.erase(id);
    return true;
}

// The reading names the servo (StatusReading::silent) and the counters' last error says it;
// the caller logs it.
void FeetechMotorsBus::note_silent(std::uint8_t id, int result) {
    silent_servos[id] = SilentServo{std::chrono::steady_clock::now(), result};
    count_failed_read(fmt::format("Read failed on port {}: {} ({})", port_name, silent_text(id),
                                  PacketHandler::getTxRxResult(result)));
}

std::string FeetechMotorsBus::silent_text(std::uint8_t id) const {
    const auto found = silent_servos.find(id);
    const int result = found == silent_servos.end() ? protocol::COMM_RX_TIMEOUT : found->second.result;
    const char* what = result == protocol::COMM_RX_CORRUPT ? "answers only with corrupt packets" : "does not answer";
    return fmt::format("servo {} ({}) {}", id, name_of(id), what);
}

std::string FeetechMotorsBus::name_of(std::uint8_t id) const {
    for (const auto& [name, servo] : motor_map)
        if (servo.id == id) return name;
    return "?";
}

protocol::GroupSyncRead& FeetechMotorsBus::status_group(const std::vector<std::uint8_t>& ids) {
    std::string key = kStatusGroupKey;
    for (auto id : ids) key += fmt::format("_{}", id);
    auto& group = group_readers[key];
    if (!group) {
        group = std::make_unique<protocol::GroupSyncRead>(*port_handler, *packet_handler,
                                                          ServoStatusBlock::FIRST_ADDRESS, ServoStatusBlock::LENGTH);
        for (auto id : ids) group->addParam(id);
    }
    return *group;
}

void FeetechMotorsBus::take_status_blocks(const protocol::GroupSyncRead& group, const std::vector<std::uint8_t>& ids,
                                          std::map<std::uint8_t, ServoStatusBlock>& blocks) {
    std::vector<std::string> names;
    for (auto id : ids) names.push_back(name_of(id));
    report_servo_faults(group, ids, names);
    for (auto id : ids) {
        ServoStatusBlock block{id, {}, group.getError(id)};
        for (int offset = 0; offset < ServoStatusBlock::LENGTH; ++offset)
            block.bytes.push_back(static_cast<std::uint8_t>(
                group.getData(id, static_cast<std::uint16_t>(ServoStatusBlock::FIRST_ADDRESS + offset), 1)));
        blocks[id] = std::move(block);
    }
}

// Raw Present_Position steps as read("Present_Position") gives them: unwrapped against the
// previous reading, then calibrated when a record is set.
MotorValues FeetechMotorsBus::positions_from_steps(std::vector<std::int32_t> steps,
                                                   const std::vector<std::string>& names) {
    steps = avoid_rotation_reset(steps, names, "Present_Position");
    MotorValues values;
    if (calibration_snapshot()) {
        const auto degrees = apply_autocorrect_on_worker(steps, names);
        values.assign(degrees.begin(), degrees.end());
    } else {
        values.assign(steps.begin(), steps.end());
    }
    return values;
}

// ---------------------------------------------------------------- goals and the seam

std::optional<std::int32_t> FeetechMotorsBus::tracked_position(const std::string& name) const {
    const auto found = tracked.find("Present_Position");
    if (found == tracked.end()) return std::nullopt;
    for (std::size_t place = 0; place < motor_map.size() && place < found->second.size(); ++place)
        if (motor_map[place].first == name) return found->second[place];
    return std::nullopt;
}

// A servo knows one turn, 0 to 4095 steps, and drives from where its shaft stands straight
// to the goal within that turn; it never crosses its 0/4095 seam. Goals computed here are
// in the unwrapped frame of the position readings, where a joint turned by hand across the
// seam stands in the next (or previous) turn. So:
//   - a goal in the same turn as the shaft's unwrapped position goes out as its step within
//     that turn: the servo moves by exactly the steps asked for;
//   - a goal in another turn lies across the seam from the shaft: the servo would turn the
//     long way, almost a full turn, so it is refused and none of the goals is sent;
//   - with no position read yet the turn is unknown: the goal must lie in 0..4095.
MotorValues FeetechMotorsBus::goals_in_servo_turn(const MotorValues& steps,
                                                  const std::vector<std::string>& names) const {
    MotorValues servo_steps = steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto present = tracked_position(names[i]);
        if (!present) {
            require_goals_within_turn({steps[i]}, {names[i]});
            continue;
        }
        const int resolution = resolution_of(names[i]);
        const auto goal = static_cast<std::int64_t>(std::floor(steps[i]));
        const std::int64_t shaft_turn = turn_of(*present, resolution);
        const std::int64_t offset = shaft_turn * resolution;
        if (turn_of(goal, resolution) != shaft_turn) {
            const std::int64_t goal_in_turn = ((goal % resolution) + resolution) % resolution;
            throw ValueError(fmt::format(
                "The goal for '{}' lies across the servo's 0/{} seam from where its shaft stands (shaft at step {}, "
                "goal at step {} of the servo's turn): the servo would turn the long way, almost a full turn, so "
                "nothing was sent. Turn the joint back by hand past its seam, or zero the servo where the joint's "
                "range is centred.",
                names[i], resolution - 1, *present - offset, goal_in_turn));
        }
        servo_steps[i] = steps[i] - static_cast<double>(offset);
    }
    return servo_steps;
}

}  // namespace velkor
