#pragma once
// The servo state dump: every register of servos 1 to 6 on a port, written to a
// comma-separated file with one row per servo. Runs on the caller's thread with a
// short-lived bus of its own.
#include <string>

namespace velkor {

// Reports on standard output and never throws. The file is written only after every
// register was read, so a failed connect or read leaves no new or changed file.
void dump_servo_states_to_file(const std::string& filename, const std::string& port);

// The same, telling whether the file was written (for the command-line tool's exit status).
bool try_dump_servo_states_to_file(const std::string& filename, const std::string& port);

}  // namespace velkor
