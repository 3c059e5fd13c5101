#pragma once
// What the bus knows about its servos before it talks to any: constants, the register map
// (control table) of the servo series, the baud-rate table, the per-model tables, the
// registers that get special treatment, the enums, and small pure conversion and naming
// functions. Constant data and pure functions only: callable from any thread.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor_tandrel/common/errors.hpp"

namespace velkor {

inline constexpr int PROTOCOL_VERSION = 0;
inline constexpr int BAUDRATE = 1000000;
inline constexpr int TIMEOUT_MS = 1000;
inline constexpr int MAX_ID_RANGE = 252;
inline constexpr int LOWER_BOUND_DEGREE = -270;
inline constexpr int UPPER_BOUND_DEGREE = 270;
inline constexpr int LOWER_BOUND_LINEAR = -10;
inline constexpr int UPPER_BOUND_LINEAR = 110;
inline constexpr int HALF_TURN_DEGREE = 180;
inline constexpr int NUM_READ_RETRY = 20;
inline constexpr int NUM_WRITE_RETRY = 20;

// Address and width in bytes of one register.
struct Register {
    int address = 0;
    int bytes = 0;
    bool operator==(const Register&) const = default;
};

// Register name -> (address, width), keeping the order of the rows.
class ControlTable {
public:
    using Row = std::pair<std::string, Register>;
    ControlTable() = default;
    ControlTable(std::initializer_list<Row> rows);
    explicit ControlTable(std::vector<Row> rows);

    const std::vector<Row>& rows() const { return table; }
    std::size_t size() const { return table.size(); }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    const Register* find(std::string_view name) const;
    // Fails with LookupError when the register is not in the table.
    const Register& at(std::string_view name) const;

private:
    std::vector<Row> table;
};

// The 46 registers of the servo series, in table order.
extern const ControlTable SCS_SERIES_CONTROL_TABLE;
// Index held by a servo's Baud_Rate register -> rate in baud; position = index.
extern const std::vector<int> SCS_SERIES_BAUDRATE_TABLE;

using ModelControlTables = std::map<std::string, ControlTable>;
using ModelResolutions = std::map<std::string, int>;
extern const ModelControlTables MODEL_CONTROL_TABLE;             // "scs_series", "sts3215"
extern const ModelResolutions MODEL_RESOLUTION;                  // steps per turn: 4096
extern const std::map<std::string, std::vector<int>> MODEL_BAUDRATE_TABLE;

// Registers whose values pass through unwrapping and the calibration transforms.
extern const std::vector<std::string> CALIBRATION_REQUIRED;
// Registers whose read values are held as 32-bit signed integers.
extern const std::vector<std::string> CONVERT_UINT32_TO_INT32_REQUIRED;
bool is_calibration_required(std::string_view data_name);
bool is_convert_uint32_to_int32_required(std::string_view data_name);

enum class TorqueMode : int { ENABLED = 1, DISABLED = 0 };
enum class DriveMode : int { NON_INVERTED = 0, INVERTED = 1 };
enum class CalibrationMode : int { DEGREE = 0, LINEAR = 1 };

// The member named exactly `name` ("DEGREE", "LINEAR"); any other text fails with LookupError.
CalibrationMode calibration_mode_from_name(std::string_view name);
std::string_view calibration_mode_name(CalibrationMode mode);

// The `bytes` bytes a sync write carries for `value`, low byte first (1, 2 or 4 bytes;
// higher bits dropped, negatives as two's complement). Other widths: NotImplementedError.
std::vector<std::uint8_t> convert_to_bytes(std::int64_t value, int bytes);

// "{data_name}_{name1}_{name2}..."
std::string get_group_sync_key(std::string_view data_name, const std::vector<std::string>& motor_names);
// "{fn_name}_{group key}"
std::string get_result_name(std::string_view fn_name, std::string_view data_name,
                            const std::vector<std::string>& motor_names);
std::string get_queue_name(std::string_view fn_name, std::string_view data_name,
                           const std::vector<std::string>& motor_names);
// "{var_name}_{fn_name}_{group key}"
std::string get_log_name(std::string_view var_name, std::string_view fn_name, std::string_view data_name,
                         const std::vector<std::string>& motor_names);

// Checks that every model places `data_name` at one address with one width and returns it.
// LookupError for an unknown model or register; NotImplementedError when the models
// disagree, or when `motor_models` is empty.
Register assert_same_address(const ModelControlTables& model_ctrl_table,
                             const std::vector<std::string>& motor_models, std::string_view data_name);

// degrees / 180 * resolution / 2 per model, truncated toward zero.
std::vector<std::int64_t> convert_degrees_to_steps(double degrees, const std::vector<std::string>& models);
std::vector<std::int64_t> convert_degrees_to_steps(const std::vector<double>& degrees,
                                                   const std::vector<std::string>& models);

}  // namespace velkor
