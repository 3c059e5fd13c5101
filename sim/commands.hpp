// The text commands of velkor-sim, one line in, one line out; shared by standard input and
// the control socket.
#pragma once

#include <string>
#include <string_view>

#include "sim/virtual_bus.hpp"

namespace velkor::sim {

struct CommandResult {
  std::string answer;  // one line, without the newline
  bool quit = false;   // the command asks the tool to stop
};

// Runs one command line against `bus`. Never throws: failures answer "error <message>".
CommandResult run_command(VirtualBus& bus, std::string_view line);

// The help text, one command per line.
std::string command_help();

// Parses "id=3,baud=500000,pos=2048,volt=120" into a servo; throws std::invalid_argument.
ServoSpec parse_servo_spec(std::string_view text);

}  // namespace velkor::sim
