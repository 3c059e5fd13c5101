#pragma once
// The servo state dump: every register of servos 1 to 6 on a port, written to a
// comma-separated file with one row per servo. Runs on the caller's thread with a
// short-lived bus of its own. The same table can be read through a bus already open
// (`read_register_columns`, `servo_dump_csv`), as the support bundle does with the arm's.
#include <cstdint>
#include <string>
#include <vector>

namespace velkor {

// Reports on standard output and never throws. The file is written only after every
// register was read, so a failed connect or read leaves no new or changed file.
void dump_servo_states_to_file(const std::string& filename, const std::string& port);

// The same, telling whether the file was written (for the command-line tool's exit status).
bool try_dump_servo_states_to_file(const std::string& filename, const std::string& port);

class FeetechMotorsBus;

// The ids among `candidates` whose servo answers a read of its ID register, each silent one
// costing `attempts` time-outs. Raw access: the bus may be the arm's own, open and in use.
std::vector<int> answering_servos(FeetechMotorsBus& bus, const std::vector<int>& candidates, int attempts = 2);

// Every register of the control table for `servo_ids`, in table order: one sync read per
// register, each column holding one raw value per servo. @throw ConnectionError
std::vector<std::vector<std::int64_t>> read_register_columns(FeetechMotorsBus& bus, const std::vector<int>& servo_ids);

// The dump's text: header "Servo" and the register names, then one row per servo named
// "servo{id}", rows ending CR LF.
std::string servo_dump_csv(const std::vector<int>& servo_ids, const std::vector<std::vector<std::int64_t>>& columns);

}  // namespace velkor
