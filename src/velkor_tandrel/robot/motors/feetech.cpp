// FeetechMotorsBus: construction, the worker thread and its task queue, connect and
// disconnect, and reads and writes by motor name.
#include "velkor_tandrel/robot/motors/feetech.hpp"

#include <cmath>
#include <fmt/format.h>

#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/common/short_time_slices.hpp"
#include "velkor_tandrel/robot/motors/protocol/servo_sdk.hpp"

namespace velkor {

using protocol::COMM_SUCCESS;
using protocol::PacketHandler;

namespace {

// Longest sleep of the idle worker before it looks at the queue and the stop flag again; a
// notification wakes it sooner.
constexpr auto kQueueWait = std::chrono::milliseconds(10);
constexpr int kMaxServoId = 253;  // 254 is broadcast

template <typename Table>
Table merged(const Table& base, const std::optional<Table>& extra) {
    // Starts from a copy of the base, so the shared constant tables stay untouched. An extra entry
    // replaces a base entry of the same model, and other models are added.
    Table result = base;
    if (extra)
        for (const auto& [model, value] : *extra) result[model] = value;
    return result;
}

std::string not_connected_message(const std::string& port) {
    return fmt::format("FeetechMotorsBus({}) is not connected. You need to run `motors_bus.connect()`.", port);
}

// A value that goes on the wire as it is must be a whole number.
std::int64_t whole_number(double value, const std::string& data_name) {
    // Infinity equals its own truncation, so it needs the separate finite test. The limit of
    // 9.0e18 lies below 2^63, about 9.22e18, which keeps the cast to 64 bits defined.
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) > 9.0e18)
        throw TypeError(fmt::format("Value {} for '{}' is not a whole number; only whole numbers can be sent.",
                                    py_float(value), data_name));
    return static_cast<std::int64_t>(value);
}

}  // namespace

namespace {

// An error travels from the worker to its caller as its kind and message, and the caller
// raises a new error of that kind: no exception object is shared between the threads.
enum class ErrorKind {
    JointOutOfRange, NotConnected, AlreadyConnected, Connection, FileNotFound, OS,
    Lookup, Value, Type, NotImplemented, General, Other,
};

struct TaskError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
};

// Called inside a catch block on the worker.
TaskError capture_current_error() {
    // Rethrows the exception being handled so that the clauses can sort it by type. The first
    // matching clause wins, so a type derived from another has to stand before it, with the
    // general ones last. A new kind needs a clause here, an enum value and a case in raise.
    try {
        throw;
    } catch (const JointOutOfRangeError& e) {
        return {ErrorKind::JointOutOfRange, e.what()};
    } catch (const RobotDeviceNotConnectedError& e) {
        return {ErrorKind::NotConnected, e.what()};
    } catch (const RobotDeviceAlreadyConnectedError& e) {
        return {ErrorKind::AlreadyConnected, e.what()};
    } catch (const ConnectionError& e) {
        return {ErrorKind::Connection, e.what()};
    } catch (const FileNotFoundError& e) {
        return {ErrorKind::FileNotFound, e.what()};
    } catch (const OSError& e) {
        return {ErrorKind::OS, e.what()};
    } catch (const LookupError& e) {
        return {ErrorKind::Lookup, e.what()};
    } catch (const ValueError& e) {
        return {ErrorKind::Value, e.what()};
    } catch (const TypeError& e) {
        return {ErrorKind::Type, e.what()};
    } catch (const NotImplementedError& e) {
        return {ErrorKind::NotImplemented, e.what()};
    } catch (const Error& e) {
        return {ErrorKind::General, e.what()};
    } catch (const std::exception& e) {
        return {ErrorKind::Other, e.what()};
    } catch (...) {
        return {ErrorKind::Other, "Unknown error in a servo bus task."};
    }
}

// Runs on the caller's thread. Kind Other has no type of its own and comes out as
// std::runtime_error, carrying the message but not the original type.
[[noreturn]] void raise(const TaskError& error) {
    const std::string& m = error.message;
    switch (error.kind) {
    case ErrorKind::JointOutOfRange: throw JointOutOfRangeError(m);
    case ErrorKind::NotConnected: throw RobotDeviceNotConnectedError(m);
    case ErrorKind::AlreadyConnected: throw RobotDeviceAlreadyConnectedError(m);
    case ErrorKind::Connection: throw ConnectionError(m);
    case ErrorKind::FileNotFound: throw FileNotFoundError(m);
    case ErrorKind::OS: throw OSError(m);
    case ErrorKind::Lookup: throw LookupError(m);
    case ErrorKind::Value: throw ValueError(m);
    case ErrorKind::Type: throw TypeError(m);
    case ErrorKind::NotImplemented: throw NotImplementedError(m);
    case ErrorKind::General: throw Error(m);
    case ErrorKind::Other: break;
    }
    throw std::runtime_error(m);
}

}  // namespace

// A task record: the action's name, its body, and the reply slot that receives exactly
// one (result, error) pair.
struct FeetechMotorsBus::Task {
    struct Reply {
        TaskResult result;
        std::optional<TaskError> error;
    };
    // More than a label: the worker compares it with "disconnect" to decide when to end.
    std::string action;
    std::function<TaskResult()> body;
    // A promise can be fulfilled once. The worker answers tasks it has taken off the queue and
    // answer_remaining_tasks those still on it, so no task is answered twice.
    std::promise<Reply> reply;
};

// Opens nothing and starts no thread; that is left to connect. Entries of the extra tables take
// precedence over the built-in ones for the same model.
FeetechMotorsBus::FeetechMotorsBus(std::string port, MotorMap motors,
                                   std::optional<ModelControlTables> extra_model_control_table,
                                   std::optional<ModelResolutions> extra_model_resolution)
    : port_name(std::move(port)),
      motor_map(std::move(motors)),
      model_ctrl_table(merged(MODEL_CONTROL_TABLE, extra_model_control_table)),
      model_resolution(merged(MODEL_RESOLUTION, extra_model_resolution)) {
    // Both lists follow the order of the motor map, so one index names a motor and its model;
    // models_of relies on that.
    for (const auto& [name, motor] : motor_map) {
        all_names.push_back(name);
        all_models.push_back(motor.model);
    }
    // Holding ids within 0 to 253 also means that the later casts to std::uint8_t lose nothing.
    for (const auto& [name, motor] : motor_map)
        if (motor.id < 0 || motor.id > kMaxServoId)
            throw ValueError(fmt::format("Motor '{}' has id {}; servo ids run from 0 to {}.", name, motor.id,
                                         kMaxServoId));
}

// A destructor must not let an exception out, so a failed disconnect is only logged. The worker is
// stopped in either case, because destroying a std::thread that is still joinable ends the
// program.
FeetechMotorsBus::~FeetechMotorsBus() {
    try {
        if (is_connected()) disconnect();
    } catch (const std::exception& error) {
        logging::warning(fmt::format("Closing the bus on {} failed: {}", port_name, error.what()));
    }
    stop_worker();
}

// ---------------------------------------------------------------- worker and tasks

void FeetechMotorsBus::start_worker() {
    // Cleared before the thread starts, or the new worker would see the old stop request and leave
    // at once. The previous thread must have been joined already, since assigning over a joinable
    // std::thread ends the program; connect calls stop_worker first for that.
    stop_event = false;
    {
        std::lock_guard lock(queue_mutex);
        accepting = true;
    }
    worker_thread = std::thread([this] { worker_loop(); });
}

// Lets a running task finish, while tasks still queued are answered with an error. Does no harm
// without a worker. Must not be called from the worker, which can't join itself.
void FeetechMotorsBus::stop_worker() {
    {
        std::lock_guard lock(queue_mutex);
        // Set under the mutex so that the worker can't test the flag, miss the change and then
        // sleep through the notification.
        stop_event = true;
    }
    queue_cv.notify_all();
    // Joined after the mutex is released, because the worker needs it to leave its loop and empty
    // the queue.
    if (worker_thread.joinable()) worker_thread.join();
}

// Hands the body to the worker and blocks until it has been answered, so calls from several
// threads use the line one after another in queue order. A body must not call submit itself: the
// worker would wait for a task that only it can run.
FeetechMotorsBus::TaskResult FeetechMotorsBus::submit(std::string action, std::function<TaskResult()> body) {
    auto task = std::make_shared<Task>();
    task->action = std::move(action);
    task->body = std::move(body);
    auto reply = task->reply.get_future();
    {
        std::lock_guard lock(queue_mutex);
        // Tested under the mutex that answer_remaining_tasks holds while it clears the flag and
        // takes the queue. A task is thus either refused here or answered there; otherwise a
        // caller could wait forever on a worker that has ended.
        if (stop_event || !accepting) throw ConnectionError("Worker thread is not running.");
        task_queue.push_back(task);
    }
    queue_cv.notify_one();
    // The worker answers every task it takes, and answers every task left in the queue
    // when it ends; each task's own waits on the line are bounded.
    Task::Reply answer = reply.get();
    if (answer.error) raise(*answer.error);
    return std::move(answer.result);
}

void FeetechMotorsBus::worker_loop() {
    ask_for_short_time_slices();
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock lock(queue_mutex);
            // Returns on a stop, on a new task or after the wait time; in the last case the queue
            // is empty and the loop starts over.
            queue_cv.wait_for(lock, kQueueWait, [this] { return stop_event || !task_queue.empty(); });
            // The stop is looked at before the queue, so tasks waiting at that moment are not run
            // but answered with an error below.
            if (stop_event) break;
            if (task_queue.empty()) continue;
            task = std::move(task_queue.front());
            task_queue.pop_front();
        }
        // The body runs without the queue mutex, so other threads can go on queueing while the
        // line is busy.
        Task::Reply answer;
        try {
            answer.result = task->body();
        } catch (...) {
            // Whatever the body throws becomes part of the reply, so a failed task doesn't end the
            // worker.
            answer.error = capture_current_error();
        }
        task->reply.set_value(std::move(answer));
        // Once the port is closed nothing queued behind the disconnect may touch it.
        if (task->action == "disconnect") break;
    }
    answer_remaining_tasks();
}

void FeetechMotorsBus::answer_remaining_tasks() {
    std::deque<std::shared_ptr<Task>> remaining;
    {
        std::lock_guard lock(queue_mutex);
        // From here submit refuses new tasks, even when the worker ended by itself after a
        // disconnect and stop_event is not set yet.
        accepting = false;
        remaining.swap(task_queue);
    }
    // Answered outside the lock; the swapped list belongs to this function alone, and the woken
    // callers don't run into a held mutex.
    for (auto& task : remaining)
        task->reply.set_value({TaskResult{}, TaskError{ErrorKind::Connection, "Worker thread is not running."}});
}

// ---------------------------------------------------------------- connect / disconnect

void FeetechMotorsBus::connect() {
    // Keeps connect and disconnect from overlapping, as both start or join the worker and change
    // connected.
    std::lock_guard lifecycle(lifecycle_mutex);
    if (connected) throw RobotDeviceAlreadyConnectedError();
    // Joins a worker that may be left from before, so that start_worker can assign a new thread.
    stop_worker();
    start_worker();
    try {
        submit("connect", [this] {
            connect_task();
            return TaskResult{};
        });
    } catch (...) {
        // Nothing will use this worker: left idle it would wake every 10 ms for nothing.
        stop_worker();
        throw;
    }
    // Set only once the port is open. Until then a queued read or write fails as not connected,
    // because the tasks check this flag.
    connected = true;
}

// Runs on the worker and builds fresh handlers for each connection. If the port does not open, the
// error travels back through submit and connected stays false, so no read or write uses these
// handlers.
void FeetechMotorsBus::connect_task() {
    group_readers.clear();  // groups hold the handlers of the connection they were made on
    silent_servos.clear();
    group_writers.clear();
    port_handler = std::make_unique<protocol::PortHandler>(port_name);
    port_handler->setPacketTimeoutMillis(TIMEOUT_MS);
    packet_handler = std::make_unique<PacketHandler>(PROTOCOL_VERSION);
    if (!port_handler->openPort()) {
        // The error keeps its fixed text; the reason goes beside it for the user.
        logging::warning(fmt::format("Port '{}' could not be opened: {}", port_name, port_handler->openFailure()));
        throw OSError(fmt::format("Failed to open port '{}'.", port_name));
    }
}

void FeetechMotorsBus::disconnect() {
    std::lock_guard lifecycle(lifecycle_mutex);
    if (!connected) throw RobotDeviceNotConnectedError();
    // Its destructor also runs when the submit below throws, so the worker is joined and the bus
    // counts as disconnected either way. The lifecycle lock was taken earlier and is released
    // later, so no connect can slip in between.
    struct Finish {
        FeetechMotorsBus& bus;
        ~Finish() {
            bus.stop_worker();
            bus.connected = false;
        }
    } finish{*this};
    // Goes to the back of the queue, so reads and writes submitted earlier are finished before the
    // port closes.
    submit("disconnect", [this] {
        disconnect_task();
        return TaskResult{};
    });
}

void FeetechMotorsBus::disconnect_task() {
    // The groups were built on references to the two handlers, so they go first and the handlers
    // after them.
    group_readers.clear();
    group_writers.clear();
    if (port_handler) port_handler->closePort();
    port_handler.reset();
    packet_handler.reset();
}

// ---------------------------------------------------------------- motor map

std::vector<std::string> FeetechMotorsBus::motor_names() const { return all_names; }

std::vector<std::string> FeetechMotorsBus::motor_models() const { return all_models; }

std::vector<int> FeetechMotorsBus::motor_indices() const {
    std::vector<int> ids;
    for (const auto& entry : motor_map) ids.push_back(entry.second.id);
    return ids;
}

// Falls back to the full list of the bus when no names were given. The result is a reference,
// either into the argument or to all_names, so the argument has to outlive its use.
const std::vector<std::string>& FeetechMotorsBus::resolve_names(const MotorNames& motor_names_given) const {
    return motor_names_given.get() ? *motor_names_given.get() : all_names;
}

// Linear search in map order that returns the first match; the reference points into the bus's own
// motor map.
const Motor& FeetechMotorsBus::motor(const std::string& name) const {
    for (const auto& [motor_name, motor] : motor_map)
        if (motor_name == name) return motor;
    throw LookupError(fmt::format("'{}'", name));
}

std::vector<std::string> FeetechMotorsBus::models_of(const std::vector<std::string>& names) const {
    // Compares addresses, not contents: this is a shortcut for the bus's own list as resolve_names
    // returns it. An equal copy takes the loop below and gets the same models.
    if (&names == &all_names) return all_models;
    std::vector<std::string> models;
    for (const auto& name : names) models.push_back(motor(name).model);
    return models;
}

// Looks in the merged table, so models passed to the constructor as extras are found here too.
int FeetechMotorsBus::resolution_of(const std::string& name) const {
    const std::string& model = motor(name).model;
    const auto found = model_resolution.find(model);
    if (found == model_resolution.end()) throw LookupError(fmt::format("'{}'", model));
    return found->second;
}

// ---------------------------------------------------------------- read and write by name

// Only the low bits of a goal reach the servo: a goal below 0 or past one turn would send the
// joint the long way round or into an end stop, so none of the goals is sent. `steps` has
// one value per name.
void FeetechMotorsBus::require_goals_within_turn(const MotorValues& steps, const std::vector<std::string>& names) const {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // With 4096 steps per turn the last valid goal is 4095: 0 and 4095 pass, 4096 and -1 are
        // refused. NaN fails both comparisons below and is refused as well.
        const int last_step = resolution_of(names[i]) - 1;
        if (steps[i] >= 0 && steps[i] <= last_step) continue;
        throw ValueError(fmt::format("Goal_Position {:g} for '{}' is outside the servo's range of 0 to {} steps; "
                                     "nothing was sent.",
                                     steps[i], names[i], last_step));
    }
}

// Waits for the worker to run read_task. The body returns MotorValues, which is what std::get
// expects, and errors are raised again on this thread.
MotorValues FeetechMotorsBus::read(const std::string& data_name, MotorNames names) {
    auto result = submit("read", [this, data_name, names = std::move(names)] {
        return TaskResult{read_task(data_name, names)};
    });
    return std::get<MotorValues>(std::move(result));
}

// The value is cut toward zero before any calibration is undone, so 45.9 is handled as 45 for
// every motor. The overload for lists does not cut its values.
void FeetechMotorsBus::write(const std::string& data_name, double value, MotorNames names) {
    submit("write", [this, data_name, value, names = std::move(names)] {
        write_task(data_name, {std::trunc(value)}, true, names);
        return TaskResult{};
    });
}

void FeetechMotorsBus::write(const std::string& data_name, MotorValues values, MotorNames names) {
    submit("write", [this, data_name, values = std::move(values), names = std::move(names)] {
        write_task(data_name, values, false, names);
        return TaskResult{};
    });
}

namespace {
// Every flag that is set, by name where it has one.
std::string fault_texts(std::uint8_t bits) {
    std::vector<std::string> texts;
    // Asks for the text of one flag at a time, so bits 0x05 give two entries, one for 0x01 and one
    // for 0x04.
    for (int bit = 0; bit < 8; ++bit) {
        const auto flag = static_cast<std::uint8_t>(1u << bit);
        if (!(bits & flag)) continue;
        const std::string text = PacketHandler::getRxPacketError(flag);
        texts.push_back(text.empty() ? fmt::format("[ServoStatus] Flag 0x{:02X}", flag) : text);
    }
    return fmt::format("{}", fmt::join(texts, ", "));
}
}  // namespace

// A servo flags overheating, overload and the like in every answer; each change is told
// once, so that a servo about to shut itself down does not go unnoticed.
void FeetechMotorsBus::report_servo_faults(const protocol::GroupSyncRead& group, const std::vector<std::uint8_t>& ids,
                                           const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint8_t bits = group.getError(ids[i]);
        // The last bits seen are kept per servo id, not per register, so reads of different
        // registers share them. A fault that appears, persists over many reads and clears gives
        // one warning and one info line.
        auto& known = servo_fault_bits[ids[i]];
        if (bits == known) continue;
        known = bits;
        if (bits != 0) {
            logging::warning(fmt::format("Servo {} ('{}') reports a fault: {}", ids[i], names[i], fault_texts(bits)));
        } else {
            logging::info(fmt::format("Servo {} ('{}') reports no fault any more", ids[i], names[i]));
        }
    }
}

// Runs on the worker. Sends one sync read for the motors, then turns the raw register values into
// steps or calibrated positions, depending on the register. Values come back in the order of the
// names.
MotorValues FeetechMotorsBus::read_task(const std::string& data_name, const MotorNames& motor_names_given) {
    if (!connected) throw RobotDeviceNotConnectedError(not_connected_message(port_name));
    const auto start = std::chrono::steady_clock::now();
    const auto& names = resolve_names(motor_names_given);
    std::vector<std::uint8_t> ids;
    for (const auto& name : names) ids.push_back(static_cast<std::uint8_t>(motor(name).id));
    // One sync read carries a single address and width for all its servos, so the models must
    // agree before a group is built.
    const Register reg = assert_same_address(model_ctrl_table, models_of(names), data_name);
    const std::string group_key = get_group_sync_key(data_name, names);

    // The slot is created empty on first use and filled below; later reads with the same register
    // and motor order reuse the group with its ids.
    auto& group = group_readers[group_key];
    if (!group) {
        group = std::make_unique<protocol::GroupSyncRead>(*port_handler, *packet_handler, reg.address, reg.bytes);
        for (auto id : ids) group->addParam(id);
    }
    const int result = transact_counted(*group);
    if (result != COMM_SUCCESS) {
        const auto message = fmt::format("Read failed due to communication error on port {} for group_key {}: {}",
                                         port_name, group_key, PacketHandler::getTxRxResult(result));
        // The failure is counted before the throw, which skips the timing log; store_logs
        // therefore describes successful reads.
        count_failed_read(message);
        throw ConnectionError(message);
    }

    std::vector<std::uint32_t> raw;
    for (auto id : ids) raw.push_back(group->getData(id, reg.address, reg.bytes));
    report_servo_faults(*group, ids, names);

    MotorValues values;
    // Has to come before the next branch, since Present_Position is on both lists tested there and
    // would otherwise take the other conversion.
    if (data_name == "Present_Position") {
        values = positions_from_steps(std::vector<std::int32_t>(raw.begin(), raw.end()), names);
    } else if (is_convert_uint32_to_int32_required(data_name) || is_calibration_required(data_name)) {
        // The conversion to signed keeps the bits, so 0xFFFFFFFF becomes -1.
        std::vector<std::int32_t> steps(raw.begin(), raw.end());
        if (is_calibration_required(data_name)) steps = avoid_rotation_reset(steps, names, data_name);
        // Without a calibration record the steps are returned as they are after unwrapping.
        if (is_calibration_required(data_name) && calibration_snapshot()) {
            const auto degrees = apply_autocorrect_on_worker(steps, names);
            values.assign(degrees.begin(), degrees.end());
        } else {
            values.assign(steps.begin(), steps.end());
        }
    } else {
        values.assign(raw.begin(), raw.end());
    }
    store_logs("read", group_key, start);
    return values;
}

// Runs on the worker. Values pass through the calibration in reverse, then for goals through the
// turn conversion, then into bytes, and are sent as one sync write.
void FeetechMotorsBus::write_task(const std::string& data_name, MotorValues values, bool single_value,
                                  const MotorNames& motor_names_given) {
    if (!connected) throw RobotDeviceNotConnectedError(not_connected_message(port_name));
    const auto start = std::chrono::steady_clock::now();
    const auto names = resolve_names(motor_names_given);
    if (single_value) values.assign(names.size(), values.front());
    std::vector<std::uint8_t> ids;
    for (const auto& name : names) ids.push_back(static_cast<std::uint8_t>(motor(name).id));
    const auto models = models_of(names);

    if (is_calibration_required(data_name)) {
        // One record serves the whole list, so the motors of a write are converted with the same
        // calibration.
        if (const auto record = calibration_snapshot()) {
            const auto steps = revert_with(*record, values, names);
            values.assign(steps.begin(), steps.end());
        }
    }
    const Register reg = assert_same_address(model_ctrl_table, models, data_name);
    const std::string group_key = get_group_sync_key(data_name, names);
    // From here values, names, ids and data are used with a common index, so their lengths have to
    // agree.
    if (values.size() != names.size())
        throw ValueError(fmt::format("Expected one value per motor ({} motors), but {} values were given for '{}'.",
                                     names.size(), values.size(), data_name));

    if (data_name == "Goal_Position") values = goals_in_servo_turn(values, names);

    // All values are converted before the group is touched. A fraction such as 10.5, or an
    // unsupported width, throws here with nothing sent.
    std::vector<std::vector<std::uint8_t>> data;
    for (double value : values) data.push_back(convert_to_bytes(whole_number(value, data_name), reg.bytes));

    auto& group = group_writers[group_key];
    // A new group has to be given its ids along with the first data. A reused one already holds
    // them, as the key fixes the motors, so only the data is replaced.
    if (!group) {
        group = std::make_unique<protocol::GroupSyncWrite>(*port_handler, *packet_handler, reg.address, reg.bytes);
        for (std::size_t i = 0; i < ids.size(); ++i) group->addParam(ids[i], data[i]);
    } else {
        for (std::size_t i = 0; i < ids.size(); ++i) group->changeParam(ids[i], data[i]);
    }
    const int result = group->txPacket();
    // txPacket only sends, so success means that the packet went out, not that a servo has acted
    // on it.
    if (result != COMM_SUCCESS)
        throw ConnectionError(fmt::format("Write failed due to communication error on port {} for group_key {}: {}",
                                          port_name, group_key, PacketHandler::getTxRxResult(result)));
    store_logs("write", group_key, start);
}

// Stores the duration and the time of the latest call under keys such as
// "delta_timestamp_s_read_ID_a_b". A later call with the same function and group replaces the
// entry. The steady clock measures the duration, so changes of the system time don't distort it.
void FeetechMotorsBus::store_logs(std::string_view fn_name, const std::string& group_key,
                                  std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string suffix = std::string("_") + std::string(fn_name) + "_" + group_key;
    std::lock_guard lock(logs_mutex);
    log_entries["delta_timestamp_s" + suffix] = seconds;
    log_entries["timestamp_utc" + suffix] = capture_timestamp_utc();
}

std::map<std::string, LogValue> FeetechMotorsBus::logs() const {
    // The worker writes these entries while other threads may ask for them, so the map is copied
    // under the lock and the caller gets its own snapshot.
    std::lock_guard lock(logs_mutex);
    return log_entries;
}

}  // namespace velkor
