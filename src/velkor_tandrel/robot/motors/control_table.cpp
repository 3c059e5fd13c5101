/*
 * Holds the register map of the servo series and the per-model tables built from it, and converts
 * names, values and angles into the forms the bus code works with. Register lookups go by exact
 * name through a linear search of the rows. Before one packet can address several motors, the
 * models are checked to agree on a register's place and width. The per-model tables copy the
 * series tables while the program starts, so the series tables must stay defined above them. After
 * that the data is constant and the functions keep no state.
 */
#include "velkor_tandrel/robot/motors/control_table.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "velkor_tandrel/robot/motors/protocol/servo_sdk.hpp"

namespace velkor {

ControlTable::ControlTable(std::initializer_list<Row> rows) : table(rows) {}
ControlTable::ControlTable(std::vector<Row> rows) : table(std::move(rows)) {}

// Walks the rows in order and returns the first whose name matches exactly, or null when there is
// none. The pointer points into this table, so it is valid only as long as the table itself.
const Register* ControlTable::find(std::string_view name) const {
    for (const auto& [row_name, reg] : table)
        if (row_name == name) return &reg;
    return nullptr;
}

// Built on find; the returned reference lives as long as the table does.
const Register& ControlTable::at(std::string_view name) const {
    if (const Register* reg = find(name)) return *reg;
    throw LookupError(fmt::format("'{}'", name));
}

// Each row is a name, then address and width: Goal_Position {42, 2} covers addresses 42 and 43,
// and Goal_Time follows at 44. Addresses may leave gaps, as between Torque_Limit and Lock. The
// servo dump takes its column order from these rows, so moving a row moves a column in the file.
const ControlTable SCS_SERIES_CONTROL_TABLE = {
    {"Model", {3, 2}},
    {"ID", {5, 1}},
    {"Baud_Rate", {6, 1}},
    {"Return_Delay", {7, 1}},
    {"Response_Status_Level", {8, 1}},
    {"Min_Angle_Limit", {9, 2}},
    {"Max_Angle_Limit", {11, 2}},
    {"Max_Temperature_Limit", {13, 1}},
    {"Max_Voltage_Limit", {14, 1}},
    {"Min_Voltage_Limit", {15, 1}},
    {"Max_Torque_Limit", {16, 2}},
    {"Phase", {18, 1}},
    {"Unloading_Condition", {19, 1}},
    {"LED_Alarm_Condition", {20, 1}},
    {"P_Coefficient", {21, 1}},
    {"D_Coefficient", {22, 1}},
    {"I_Coefficient", {23, 1}},
    {"Minimum_Startup_Force", {24, 2}},
    {"CW_Dead_Zone", {26, 1}},
    {"CCW_Dead_Zone", {27, 1}},
    {"Protection_Current", {28, 2}},
    {"Angular_Resolution", {30, 1}},
    {"Offset", {31, 2}},
    {"Mode", {33, 1}},
    {"Protective_Torque", {34, 1}},
    {"Protection_Time", {35, 1}},
    {"Overload_Torque", {36, 1}},
    {"Speed_closed_loop_P_proportional_coefficient", {37, 1}},
    {"Over_Current_Protection_Time", {38, 1}},
    {"Velocity_closed_loop_I_integral_coefficient", {39, 1}},
    {"Torque_Enable", {40, 1}},
    {"Acceleration", {41, 1}},
    {"Goal_Position", {42, 2}},
    {"Goal_Time", {44, 2}},
    {"Goal_Speed", {46, 2}},
    {"Torque_Limit", {48, 2}},
    {"Lock", {55, 1}},
    {"Present_Position", {56, 2}},
    {"Present_Speed", {58, 2}},
    {"Present_Load", {60, 2}},
    {"Present_Voltage", {62, 1}},
    {"Present_Temperature", {63, 1}},
    {"Status", {65, 1}},
    {"Moving", {66, 1}},
    {"Present_Current", {69, 2}},
    {"Maximum_Acceleration", {85, 2}},
};

// The position is the meaning: 1000000 sits at index 0 and 115200 at index 4, so inserting or
// sorting entries would change what a register value stands for.
const std::vector<int> SCS_SERIES_BAUDRATE_TABLE = {1000000, 500000, 250000, 128000, 115200, 57600, 38400, 19200};

// Each entry is a copy of the series table, which therefore has to be initialized first; within
// one source file that follows the order of definition.
const ModelControlTables MODEL_CONTROL_TABLE = {
    {"scs_series", SCS_SERIES_CONTROL_TABLE},
    {"sts3215", SCS_SERIES_CONTROL_TABLE},
};
const ModelResolutions MODEL_RESOLUTION = {{"scs_series", 4096}, {"sts3215", 4096}};
const std::map<std::string, std::vector<int>> MODEL_BAUDRATE_TABLE = {
    {"scs_series", SCS_SERIES_BAUDRATE_TABLE},
    {"sts3215", SCS_SERIES_BAUDRATE_TABLE},
};

// Names listed here must match the register table letter for letter, because both the lists and
// the table are searched by exact comparison.
const std::vector<std::string> CALIBRATION_REQUIRED = {"Goal_Position", "Present_Position"};
const std::vector<std::string> CONVERT_UINT32_TO_INT32_REQUIRED = {"Goal_Position", "Present_Position"};

namespace {
bool listed(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

bool is_calibration_required(std::string_view data_name) { return listed(CALIBRATION_REQUIRED, data_name); }
bool is_convert_uint32_to_int32_required(std::string_view data_name) {
    return listed(CONVERT_UINT32_TO_INT32_REQUIRED, data_name);
}

CalibrationMode calibration_mode_from_name(std::string_view name) {
    if (name == "DEGREE") return CalibrationMode::DEGREE;
    if (name == "LINEAR") return CalibrationMode::LINEAR;
    throw LookupError(fmt::format("'{}'", name));
}

// Any value other than DEGREE is named LINEAR, so a new mode needs its own case here.
std::string_view calibration_mode_name(CalibrationMode mode) {
    return mode == CalibrationMode::DEGREE ? "DEGREE" : "LINEAR";
}

// Splits the value into 16-bit words and those into bytes. For example 300 is 0x012C and gives 2C
// 01 in two bytes, and -1 gives FF FF. A value too large for the width is cut without an error:
// 300 in one byte becomes 2C, which is 44. Callers that care about the range must check it
// beforehand.
std::vector<std::uint8_t> convert_to_bytes(std::int64_t value, int bytes) {
    using namespace protocol;
    // The low word is enough for widths 1 and 2; the high word is taken only for width 4.
    const std::uint32_t low_word = SCS_LOWORD(value);
    switch (bytes) {
    case 1: return {static_cast<std::uint8_t>(SCS_LOBYTE(low_word))};
    case 2: return {static_cast<std::uint8_t>(SCS_LOBYTE(low_word)), static_cast<std::uint8_t>(SCS_HIBYTE(low_word))};
    case 4: {
        const std::uint32_t high_word = SCS_HIWORD(value);
        return {static_cast<std::uint8_t>(SCS_LOBYTE(low_word)), static_cast<std::uint8_t>(SCS_HIBYTE(low_word)),
                static_cast<std::uint8_t>(SCS_LOBYTE(high_word)), static_cast<std::uint8_t>(SCS_HIBYTE(high_word))};
    }
    default:
        throw NotImplementedError(fmt::format(
            "Value of the number of bytes to be sent is expected to be in [1, 2, 4], but {} is provided instead.",
            bytes));
    }
}

// Plain concatenation: these names are formed on every read and write of the 20 Hz loop.
std::string get_group_sync_key(std::string_view data_name, const std::vector<std::string>& motor_names) {
    // Room for the register name and each motor name with one underscore apiece, so the appends
    // below need no second allocation.
    std::size_t size = data_name.size() + 1;
    for (const auto& name : motor_names) size += name.size() + 1;
    std::string key;
    key.reserve(size);
    key.append(data_name).push_back('_');
    // The order of the motors is part of the key: "ID" with a, b gives "ID_a_b", while b, a gives
    // "ID_b_a". With no motors the key is "ID_", ending in the underscore.
    for (std::size_t i = 0; i < motor_names.size(); ++i) {
        if (i > 0) key.push_back('_');
        key.append(motor_names[i]);
    }
    return key;
}

namespace {
std::string prefixed(std::string_view prefix, std::string key) { return std::string(prefix) + "_" + key; }
}  // namespace

std::string get_result_name(std::string_view fn_name, std::string_view data_name,
                            const std::vector<std::string>& motor_names) {
    return prefixed(fn_name, get_group_sync_key(data_name, motor_names));
}

std::string get_queue_name(std::string_view fn_name, std::string_view data_name,
                           const std::vector<std::string>& motor_names) {
    return prefixed(fn_name, get_group_sync_key(data_name, motor_names));
}

std::string get_log_name(std::string_view var_name, std::string_view fn_name, std::string_view data_name,
                         const std::vector<std::string>& motor_names) {
    // The inner call puts the function name before the group key, and the outer one puts the
    // variable name before both.
    return prefixed(var_name, prefixed(fn_name, get_group_sync_key(data_name, motor_names)));
}

namespace {

constexpr std::string_view kMaintainersSentence =
    " Please ask the maintainers to support these motor models together on one bus.";

// "('sts3215', 56), ('scs_series', 56)"
std::string model_pairs(const std::vector<std::pair<std::string, int>>& pairs) {
    std::vector<std::string> parts;
    for (const auto& [model, number] : pairs) parts.push_back(fmt::format("('{}', {})", model, number));
    return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

Register assert_same_address(const ModelControlTables& model_ctrl_table, const std::vector<std::string>& motor_models,
                             std::string_view data_name) {
    // Every model is looked up before anything is compared, so an unknown model or register is
    // reported ahead of a disagreement between models.
    std::vector<Register> found;
    found.reserve(motor_models.size());
    for (const auto& model : motor_models) {
        const auto table = model_ctrl_table.find(model);
        if (table == model_ctrl_table.end()) throw LookupError(fmt::format("'{}'", model));
        found.push_back(table->second.at(data_name));
    }
    // Compares one field of each register with that of the first. An empty list counts as
    // differing, which makes the address check below throw and keeps found.front() at the end from
    // being reached without an element.
    const auto differs = [&](auto field) {
        return found.empty() || std::any_of(found.begin(), found.end(),
                                            [&](const Register& reg) { return field(reg) != field(found.front()); });
    };
    // Pairs each model with its own value of the field; found has one entry per model in the same
    // order, so the index matches.
    const auto pairs_of = [&](auto field) {
        std::vector<std::pair<std::string, int>> pairs;
        for (std::size_t i = 0; i < found.size(); ++i) pairs.emplace_back(motor_models[i], field(found[i]));
        return model_pairs(pairs);
    };
    const auto address = [](const Register& reg) { return reg.address; };
    const auto width = [](const Register& reg) { return reg.bytes; };
    // The address is checked before the width, so models that differ in both are reported for
    // their addresses.
    if (differs(address))
        throw NotImplementedError(fmt::format("At least two motor models use a different address for "
                                              "`data_name`='{}' ({}).{}",
                                              data_name, pairs_of(address), kMaintainersSentence));
    if (differs(width))
        throw NotImplementedError(fmt::format("At least two motor models use a different bytes representation for "
                                              "`data_name`='{}' ({}).{}",
                                              data_name, pairs_of(width), kMaintainersSentence));
    return found.front();
}

// Repeats the one angle for each model and leaves the work to the overload for lists.
std::vector<std::int64_t> convert_degrees_to_steps(double degrees, const std::vector<std::string>& models) {
    return convert_degrees_to_steps(std::vector<double>(models.size(), degrees), models);
}

// Angles and models are matched by index. Resolutions come from MODEL_RESOLUTION alone, so a model
// that was only given to a bus as an extra fails here with LookupError.
std::vector<std::int64_t> convert_degrees_to_steps(const std::vector<double>& degrees,
                                                   const std::vector<std::string>& models) {
    if (degrees.size() != models.size())
        throw ValueError(fmt::format("Expected one angle per model ({} models), got {} angles.", models.size(),
                                     degrees.size()));
    std::vector<std::int64_t> steps;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto resolution = MODEL_RESOLUTION.find(models[i]);
        if (resolution == MODEL_RESOLUTION.end()) throw LookupError(fmt::format("'{}'", models[i]));
        // 180 degrees is half a turn, hence half the resolution: with 4096 steps, 90 degrees gives
        // 0.5 * 4096 / 2 = 1024. One degree is 11.38 steps and becomes 11, and minus one degree
        // becomes -11. The division by 180.0 comes first and keeps the arithmetic in floating
        // point.
        steps.push_back(static_cast<std::int64_t>(std::trunc(degrees[i] / 180.0 * resolution->second / 2.0)));
    }
    return steps;
}

}  // namespace velkor
