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

MotorMap dump_motors() {
    MotorMap motors;
    for (int id = 1; id <= kServoCount; ++id) motors.push_back({fmt::format("servo{}", id), {id, "sts3215"}});
    return motors;
}

// Values per register, in table order; each holds one value per servo.
std::vector<MotorValues> read_all_registers(FeetechMotorsBus& bus) {
    std::vector<MotorValues> columns;
    for (const auto& [name, reg] : SCS_SERIES_CONTROL_TABLE.rows()) columns.push_back(bus.read(name));
    return columns;
}

void write_dump(const std::string& filename, const MotorMap& motors, const std::vector<MotorValues>& columns) {
    const std::filesystem::path path(filename);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw OSError(fmt::format("Cannot open '{}' for writing.", filename));

    std::vector<std::string> header{"Servo"};
    for (const auto& row : SCS_SERIES_CONTROL_TABLE.rows()) header.push_back(row.first);
    file << csv_row(header);
    for (std::size_t servo = 0; servo < motors.size(); ++servo) {
        std::vector<std::string> fields{motors[servo].first};
        for (const auto& column : columns) fields.push_back(fmt::format("{}", static_cast<long long>(column[servo])));
        file << csv_row(fields);
    }
    file.close();
    if (!file) throw OSError(fmt::format("Writing '{}' failed.", filename));
}

}  // namespace

bool try_dump_servo_states_to_file(const std::string& filename, const std::string& port) {
    print_line(fmt::format("Reading servos state for port {}", port));
    bool written = false;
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

}  // namespace velkor
