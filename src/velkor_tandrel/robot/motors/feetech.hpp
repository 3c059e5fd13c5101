#pragma once
// FeetechMotorsBus: one serial bus of Feetech STS3215-class servos.
//
// Threads. Any number of threads may call a bus at once. Every operation that touches the
// line (connect, disconnect, read, write, read_with_motor_ids, write_with_motor_ids,
// set_bus_baudrate) becomes one task on the bus's single worker thread, which runs tasks
// one at a time in the order they were queued; the caller blocks until its task's reply.
// Every task gets exactly one reply: its result or its error (same kind, same message),
// rethrown in the caller's thread. Tasks still queued when the worker ends are answered
// with ConnectionError "Worker thread is not running.". The worker never waits on the line
// without a time-out, so no caller waits for ever. find_motor_indices and
// are_motors_configured run on the caller's thread and submit one task per access.
// set_calibration may be called from any thread at any time.
//
// Values. Every per-motor value travels as a double, one per motor in the order of the
// motor names asked for (MotorValues):
//   - calibrated positions ("Present_Position"/"Goal_Position" with a bus calibration
//     record set): degrees (or percent), computed as 32-bit reals, widened exactly;
//   - positions without a record: unwrapped steps (whole numbers, may leave 0..65535);
//   - every other register: its unsigned value (whole numbers).
// Writes take one number (cut toward zero, used for every motor) or one per motor;
// values that reach the wire must be whole numbers (a fraction fails with TypeError),
// except calibrated positions, which are converted to steps first.
// Raw access by servo id (read_with_motor_ids / write_with_motor_ids) uses int64 values.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/motors/control_table.hpp"
#include "velkor_tandrel/robot/motors/motor_utils.hpp"

namespace velkor {

namespace protocol {
class PortHandler;
class PacketHandler;
class GroupSyncRead;
class GroupSyncWrite;
}  // namespace protocol

// Servo id and model name of one motor.
struct Motor {
    int id = 0;
    std::string model;
    bool operator==(const Motor&) const = default;
};
// Ordered map from motor name to its servo: {{"shoulder_pan", {1, "sts3215"}}, ...}.
using MotorMap = std::vector<std::pair<std::string, Motor>>;

using MotorValues = std::vector<double>;

// The motors an operation names: absent (every motor of the map, in map order), one name,
// or a list. read("Present_Position", "gripper") and read("Present_Position", {"gripper"})
// both give a list of one value.
class MotorNames {
public:
    MotorNames() = default;
    MotorNames(std::nullopt_t) {}
    MotorNames(const char* name) : names(std::vector<std::string>{name}) {}
    MotorNames(std::string name) : names(std::vector<std::string>{std::move(name)}) {}
    MotorNames(std::vector<std::string> list) : names(std::move(list)) {}
    MotorNames(std::initializer_list<std::string> list) : names(std::vector<std::string>(list)) {}

    const std::optional<std::vector<std::string>>& get() const { return names; }

private:
    std::optional<std::vector<std::string>> names;
};

// The bus calibration record: parallel lists, entry i belonging to motor_names[i].
// As JSON: {"motor_names": [...], "calib_mode": ["DEGREE", ...], "drive_mode": [0, ...],
// "homing_offset": [0, ...]} plus "start_pos"/"end_pos" for linear entries.
struct BusCalibration {
    std::vector<std::string> motor_names;
    std::vector<std::string> calib_mode;       // "DEGREE" or "LINEAR"
    std::vector<std::int64_t> drive_mode;      // nonzero: inverted
    std::vector<std::int64_t> homing_offset;   // steps; auto-correction changes them
    std::optional<std::vector<double>> start_pos;
    std::optional<std::vector<double>> end_pos;

    // ValueError when a list is missing, mistyped, or of another length than motor_names.
    static BusCalibration from_json(const Json& record);
    Json to_json() const;
    bool operator==(const BusCalibration&) const = default;
};

// The default record: every motor "DEGREE", drive mode 0, homing offset 0.
BusCalibration default_bus_calibration(const std::vector<std::string>& motor_names);

using LogValue = std::variant<double, UtcTimestamp>;

// What the bus has seen of its reads since it was made (any thread may ask for a copy).
struct BusCounters {
    std::uint64_t reads = 0;          // read transactions asked for (each with its retries)
    std::uint64_t failed_reads = 0;   // reads that gave up
    std::uint64_t retries = 0;        // attempts after the first
    std::uint64_t timeouts = 0;       // attempts whose answers did not all come in time
    std::uint64_t bad_checksums = 0;  // attempts that met an answer with a wrong checksum
    std::string last_error;           // the latest failed read's message, "" before any
    double read_p50_ms = 0.0;         // time of a read (all its attempts), over the latest reads
    double read_p99_ms = 0.0;
};

// The registers Present_Position (56) to Present_Current (69..70) of one servo, raw as read.
struct ServoStatusBlock {
    static constexpr int FIRST_ADDRESS = 56;
    static constexpr int LENGTH = 15;
    int id = 0;
    std::vector<std::uint8_t> bytes;  // LENGTH bytes from FIRST_ADDRESS; empty when it did not answer
    std::uint8_t error = 0;           // the error byte of the servo's answer
    bool answered = true;             // false: the servo did not answer this read
    // A register of the block, little-endian, unsigned (sign-magnitude fields stay raw).
    std::uint32_t value(int address, int width) const;
};

// One read of the status blocks of every motor: the blocks in map order and the positions
// they hold, converted as read("Present_Position") converts them. A servo that did not
// answer has a block with `answered` false and no position.
struct StatusReading {
    std::vector<ServoStatusBlock> servos;
    std::vector<std::optional<double>> positions;
    // "servo 3 (elbow_flex) does not answer" for each servo that did not, in map order.
    std::vector<std::string> silent;
};

class FeetechMotorsBus {
public:
    // Copies the model tables and merges the extra ones over them. Opens nothing.
    FeetechMotorsBus(std::string port, MotorMap motors,
                     std::optional<ModelControlTables> extra_model_control_table = std::nullopt,
                     std::optional<ModelResolutions> extra_model_resolution = std::nullopt);
    // Disconnects when connected and always ends the worker.
    ~FeetechMotorsBus();
    FeetechMotorsBus(const FeetechMotorsBus&) = delete;
    FeetechMotorsBus& operator=(const FeetechMotorsBus&) = delete;

    // @throw RobotDeviceAlreadyConnectedError, OSError "Failed to open port '{port}'."
    void connect();
    // @throw RobotDeviceNotConnectedError
    void disconnect();
    bool is_connected() const { return connected.load(); }

    // @throw RobotDeviceNotConnectedError, ConnectionError, LookupError, NotImplementedError,
    //        JointOutOfRangeError, ValueError
    MotorValues read(const std::string& data_name, MotorNames motor_names = {});
    // @throw as read, plus ValueError (count) and TypeError (fraction for a raw register)
    void write(const std::string& data_name, double value, MotorNames motor_names = {});
    void write(const std::string& data_name, MotorValues values, MotorNames motor_names = {});

    const std::string& port() const { return port_name; }
    const MotorMap& motors() const { return motor_map; }
    std::vector<std::string> motor_names() const;
    std::vector<std::string> motor_models() const;
    std::vector<int> motor_indices() const;

    // Keeps `calibration`, replacing any earlier record. Any thread, any state.
    void set_calibration(BusCalibration calibration);
    void set_calibration(const Json& calibration);  // ValueError on a malformed record
    // A copy of the record now held (with any auto-corrected offsets), or absent.
    std::optional<BusCalibration> calibration() const;

    // The latest timing entries of reads and writes by name (a copy; any thread).
    std::map<std::string, LogValue> logs() const;

    // One sync read of registers 56..70 of every motor of the map: a single transaction
    // serves positions and health. A servo that does not answer does not blind the bus to
    // the others: when the sync read of all of them fails for want of answers, each servo is
    // asked alone; the ones that stay silent are left out of the next reads and asked alone
    // again once every SILENT_RETRY_PERIOD. @throw as read, when no servo answers
    static constexpr std::chrono::milliseconds SILENT_RETRY_PERIOD{1000};
    StatusReading read_status();
    // A copy of the read counters; any thread.
    BusCounters counters() const;

    // ---- Raw access by servo id: no unwrapping, no calibration, no logs entry.
    // @throw ConnectionError "Read failed due to communication error on port ... for indices [..]: ..."
    std::vector<std::int64_t> read_with_motor_ids(const std::vector<std::string>& motor_models,
                                                  const std::vector<int>& motor_ids, const std::string& data_name,
                                                  int num_retry = NUM_READ_RETRY);
    std::int64_t read_with_motor_ids(const std::vector<std::string>& motor_models, int motor_id,
                                     const std::string& data_name, int num_retry = NUM_READ_RETRY);
    // @throw ValueError (count), ConnectionError "Write failed due to communication error ..."
    void write_with_motor_ids(const std::vector<std::string>& motor_models, const std::vector<int>& motor_ids,
                              const std::string& data_name, const std::vector<std::int64_t>& values,
                              int num_retry = NUM_WRITE_RETRY);
    void write_with_motor_ids(const std::vector<std::string>& motor_models, int motor_id,
                              const std::string& data_name, std::int64_t value, int num_retry = NUM_WRITE_RETRY);
    // Host side of the line only. @throw OSError "Failed to write bus baud rate."
    void set_bus_baudrate(int baudrate);
    // True when every motor's ID register holds its id in the map; false (with a warning)
    // when the bus does not answer.
    bool are_motors_configured();
    // The ids among `possible_ids` (default 0..251) whose servo answers, in scan order,
    // with a console progress bar. @throw OSError when a servo reports another id.
    std::vector<int> find_motor_indices(std::optional<std::vector<int>> possible_ids = std::nullopt,
                                        int num_retry = 2);

    // ---- Calibration transforms. Run on the worker inside read/write by name; callable
    // directly from one thread on a bus that is not connected (tests, tools).
    std::vector<float> apply_calibration(const std::vector<std::int32_t>& values, MotorNames motor_names = {});
    std::vector<float> apply_calibration_autocorrect(const std::vector<std::int32_t>& values,
                                                     MotorNames motor_names = {});
    void autocorrect_calibration(const std::vector<std::int32_t>& values, MotorNames motor_names = {});
    std::vector<std::int32_t> revert_calibration(const std::vector<double>& values, MotorNames motor_names = {});
    // Unwraps positions against the previous reading of each motor. A jump of more than half
    // a turn between readings is taken as a crossing of the seam, unless the readings lie so
    // far apart in time (missed reads) that the servo could have made the direct move within
    // its own turn: a powered servo never crosses its seam by itself. `read_at` is when the
    // values were read (the monotonic clock).
    std::vector<std::int32_t> avoid_rotation_reset(const std::vector<std::int32_t>& values, MotorNames motor_names,
                                                   const std::string& data_name);
    std::vector<std::int32_t> avoid_rotation_reset(const std::vector<std::int32_t>& values, MotorNames motor_names,
                                                   const std::string& data_name,
                                                   std::chrono::steady_clock::time_point read_at);

    // Per register, the previous raw position of each motor of the map (absent before its
    // first reading). Same threading as the transforms.
    const std::map<std::string, std::vector<std::optional<std::int32_t>>>& track_positions() const {
        return tracked;
    }

private:
    struct Task;
    using TaskResult = std::variant<std::monostate, MotorValues, std::vector<std::int64_t>>;
    using CalibrationPtr = std::shared_ptr<const BusCalibration>;

    TaskResult submit(std::string action, std::function<TaskResult()> body);
    void start_worker();
    void stop_worker();
    void worker_loop();
    void answer_remaining_tasks();

    // Task bodies (worker thread).
    void connect_task();
    void disconnect_task();
    MotorValues read_task(const std::string& data_name, const MotorNames& motor_names);
    void report_servo_faults(const protocol::GroupSyncRead& group, const std::vector<std::uint8_t>& ids,
                             const std::vector<std::string>& names);
    void write_task(const std::string& data_name, MotorValues values, bool single_value,
                    const MotorNames& motor_names);
    std::vector<std::int64_t> read_with_motor_ids_task(const std::vector<std::string>& motor_models,
                                                       const std::vector<int>& motor_ids,
                                                       const std::string& data_name, int num_retry);
    void write_with_motor_ids_task(const std::vector<std::string>& motor_models, const std::vector<int>& motor_ids,
                                   const std::string& data_name, const std::vector<std::int64_t>& values,
                                   int num_retry);
    void set_bus_baudrate_task(int baudrate);

    // The names asked for, or every motor of the map (a reference to all_names).
    const std::vector<std::string>& resolve_names(const MotorNames& motor_names) const;
    const Motor& motor(const std::string& name) const;
    std::vector<std::string> models_of(const std::vector<std::string>& names) const;
    int resolution_of(const std::string& name) const;
    void require_goals_within_turn(const MotorValues& steps, const std::vector<std::string>& names) const;
    MotorValues goals_in_servo_turn(const MotorValues& steps, const std::vector<std::string>& names) const;
    std::optional<std::int32_t> tracked_position(const std::string& name) const;
    StatusReading read_status_task();
    // The status blocks of `ids` by one sync read; when servos fail it, each is asked alone.
    // Fills `blocks` with the answers; gives COMM_SUCCESS when every servo answered, else
    // the result of the failed sync read.
    int read_status_blocks(const std::vector<std::uint8_t>& ids, std::map<std::uint8_t, ServoStatusBlock>& blocks);
    // One servo's status block on its own; notes it as silent, or as answering again.
    bool probe_status_block(std::uint8_t id, std::map<std::uint8_t, ServoStatusBlock>& blocks);
    void note_silent(std::uint8_t id, int result);
    std::string silent_text(std::uint8_t id) const;  // "servo 3 (elbow_flex) does not answer"
    std::string name_of(std::uint8_t id) const;
    protocol::GroupSyncRead& status_group(const std::vector<std::uint8_t>& ids);
    void take_status_blocks(const protocol::GroupSyncRead& group, const std::vector<std::uint8_t>& ids,
                            std::map<std::uint8_t, ServoStatusBlock>& blocks);
    // Runs a sync read with its retries and counts what happened; gives the last result code.
    int transact_counted(protocol::GroupSyncRead& group, int attempts = NUM_READ_RETRY);
    void count_failed_read(const std::string& message);
    MotorValues positions_from_steps(std::vector<std::int32_t> steps, const std::vector<std::string>& names);
    // The "delta_timestamp_s_..." and "timestamp_utc_..." entries of get_log_name.
    void store_logs(std::string_view fn_name, const std::string& group_key,
                    std::chrono::steady_clock::time_point start);

    // Calibration on one record snapshot.
    CalibrationPtr calibration_snapshot() const;
    void replace_calibration_if_current(const CalibrationPtr& expected, CalibrationPtr updated);
    std::vector<float> apply_with(const BusCalibration& record, const std::vector<std::int32_t>& values,
                                  const std::vector<std::string>& names) const;
    bool autocorrect_with(BusCalibration& record, const std::vector<std::int32_t>& values,
                          const std::vector<std::string>& names) const;
    std::vector<std::int32_t> revert_with(const BusCalibration& record, const std::vector<double>& values,
                                          const std::vector<std::string>& names) const;
    std::vector<float> apply_autocorrect_on_worker(const std::vector<std::int32_t>& values,
                                                   const std::vector<std::string>& names);

    std::string port_name;
    MotorMap motor_map;
    std::vector<std::string> all_names;   // of motor_map, in its order
    std::vector<std::string> all_models;
    ModelControlTables model_ctrl_table;
    ModelResolutions model_resolution;

    // Worker-only state.
    std::unique_ptr<protocol::PortHandler> port_handler;
    std::unique_ptr<protocol::PacketHandler> packet_handler;
    std::map<std::string, std::unique_ptr<protocol::GroupSyncRead>> group_readers;
    std::map<std::uint8_t, std::uint8_t> servo_fault_bits;  // last error byte told, by servo id
    std::map<std::string, std::unique_ptr<protocol::GroupSyncWrite>> group_writers;
    std::map<std::string, std::vector<std::optional<std::int32_t>>> tracked;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> tracked_at;  // parallel to tracked
    struct SilentServo {
        std::chrono::steady_clock::time_point asked_at;  // its latest try
        int result = 0;                                  // what that try gave
    };
    std::map<std::uint8_t, SilentServo> silent_servos;  // by servo id

    mutable std::mutex logs_mutex;
    std::map<std::string, LogValue> log_entries;

    mutable std::mutex counters_mutex;
    BusCounters counter_totals;
    std::deque<double> read_times_ms;  // the latest reads' times, oldest first

    mutable std::mutex calibration_mutex;
    CalibrationPtr calibration_record;

    std::atomic<bool> connected{false};
    std::mutex lifecycle_mutex;  // one connect or disconnect at a time

    // Task queue: `accepting` is true only while a worker will take what is queued.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::shared_ptr<Task>> task_queue;
    bool accepting = false;
    std::atomic<bool> stop_event{false};
    std::thread worker_thread;
};

}  // namespace velkor
