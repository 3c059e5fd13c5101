/*
 * Reads the whole control table of a set of servos and lays it out as comma-separated text with
 * one row per servo. Values arrive register by register, so they are held as columns and turned
 * into rows only when the text is built. The column index is the sole link between a value and its
 * register name, which is why reading and formatting walk the same table in the same order. The
 * file dump opens its own bus and writes after the reads are done, while the other functions work
 * on a bus the caller has connected.
 */
#include "velkor_tandrel/robot/motors/dump.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"

namespace velkor {

namespace {

constexpr int kServoCount = 6;

// A field is quoted only when it holds a comma, a double quote or a line break.
std::string csv_field(const std::string& text) {
    // Text without these characters passes unchanged, empty text included. Otherwise inner quotes
    // are doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csv_row(const std::vector<std::string>& fields) {
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) row += (i ? "," : "") + csv_field(fields[i]);
    return row + "\r\n";
}

// The header row, then one row per servo: its name and one value per register.
template <typename ValueAt>
std::string dump_table(const std::vector<std::string>& servo_names, ValueAt value_at) {
    std::vector<std::string> header{"Servo"};
    for (const auto& row : SCS_SERIES_CONTROL_TABLE.rows()) header.push_back(row.first);
    std::string text = csv_row(header);
    // Rows run over servos and columns over registers, so value_at is asked for (column, servo),
    // the same order in which the columns are stored.
    for (std::size_t servo = 0; servo < servo_names.size(); ++servo) {
        std::vector<std::string> fields{servo_names[servo]};
        for (std::size_t column = 0; column < SCS_SERIES_CONTROL_TABLE.size(); ++column)
            fields.push_back(fmt::format("{}", value_at(column, servo)));
        text += csv_row(fields);
    }
    return text;
}

MotorMap dump_motors() {
    MotorMap motors;
    // Ids start at 1 and the name carries the id, so id 3 appears in the file as servo3.
    for (int id = 1; id <= kServoCount; ++id) motors.push_back({fmt::format("servo{}", id), {id, "sts3215"}});
    return motors;
}

// Values per register, in table order; each holds one value per servo.
std::vector<MotorValues> read_all_registers(FeetechMotorsBus& bus) {
    std::vector<MotorValues> columns;
    // The first failing read throws and drops the columns gathered so far, so a partial table is
    // not passed on.
    for (const auto& [name, reg] : SCS_SERIES_CONTROL_TABLE.rows()) columns.push_back(bus.read(name));
    return columns;
}

void write_dump(const std::string& filename, const MotorMap& motors, const std::vector<MotorValues>& columns) {
    const std::filesystem::path path(filename);
    // A bare file name has no parent path, and then there is no directory to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the CR LF row ends as they are; text mode on Windows would turn the LF
    // into a second CR LF.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw OSError(fmt::format("Cannot open '{}' for writing.", filename));

    std::vector<std::string> names;
    for (const auto& motor : motors) names.push_back(motor.first);
    file << dump_table(names, [&](std::size_t column, std::size_t servo) {
        return static_cast<long long>(columns[column][servo]);
    });
    // Closing flushes the buffered text, so a full disk may show up only now; the stream is
    // therefore checked after the close.
    file.close();
    if (!file) throw OSError(fmt::format("Writing '{}' failed.", filename));
}

}  // namespace

bool try_dump_servo_states_to_file(const std::string& filename, const std::string& port) {
    print_line(fmt::format("Reading servos state for port {}", port));
    bool written = false;
    // Declared outside the try block so that the bus can still be disconnected below after a
    // failed read or write.
    std::unique_ptr<FeetechMotorsBus> bus;
    try {
        const MotorMap motors = dump_motors();
        bus = std::make_unique<FeetechMotorsBus>(port, motors);
        bus->connect();
        const auto columns = read_all_registers(*bus);
        write_dump(filename, motors, columns);
        print_line(fmt::format("Servo states have been successfully written to {}", filename));
        written = true;
    } catch (const std::exception& error) {
        print_line(fmt::format("An error occurred: {}", error.what()));
    }
    // Reached after success and failure alike. A failing disconnect is printed but leaves the
    // result alone, since the file may already be complete.
    if (bus && bus->is_connected()) {
        try {
            bus->disconnect();
        } catch (const std::exception& error) {
            print_line(fmt::format("An error occurred: {}", error.what()));
        }
    }
    return written;
}

void dump_servo_states_to_file(const std::string& filename, const std::string& port) {
    try_dump_servo_states_to_file(filename, port);
}

// Keeps the order of the candidates. Only a ConnectionError counts as silence; other errors reach
// the caller and end the scan.
std::vector<int> answering_servos(FeetechMotorsBus& bus, const std::vector<int>& candidates, int attempts) {
    std::vector<int> answering;
    for (int id : candidates) {
        try {
            bus.read_with_motor_ids({"sts3215"}, std::vector<int>{id}, "ID", attempts);
            answering.push_back(id);
        } catch (const ConnectionError&) {
            // no servo answers at this id
        }
    }
    return answering;
}

std::vector<std::vector<std::int64_t>> read_register_columns(FeetechMotorsBus& bus, const std::vector<int>& servo_ids) {
    std::vector<std::vector<std::int64_t>> columns;
    // Without ids no request is sent and no columns come back; servo_dump_csv then yields just the
    // header, as it has no servo to look up.
    if (servo_ids.empty()) return columns;
    const std::vector<std::string> models(servo_ids.size(), "sts3215");
    for (const auto& [name, reg] : SCS_SERIES_CONTROL_TABLE.rows())
        columns.push_back(bus.read_with_motor_ids(models, servo_ids, name));
    return columns;
}

// Expects the columns as read_register_columns returns them for the same ids in the same order. A
// missing column or value throws std::out_of_range through at().
std::string servo_dump_csv(const std::vector<int>& servo_ids, const std::vector<std::vector<std::int64_t>>& columns) {
    std::vector<std::string> names;
    for (int id : servo_ids) names.push_back(fmt::format("servo{}", id));
    return dump_table(names, [&](std::size_t column, std::size_t servo) {
        return static_cast<long long>(columns.at(column).at(servo));
    });
}

}  // namespace velkor
