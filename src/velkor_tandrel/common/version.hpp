#pragma once
// The program's version and how this binary was built, fixed at compile time.
// Constant data: callable from any thread.
#include <string>

namespace velkor {

std::string program_version();  // e.g. "0.1.0"
// Build type and compiler, in one line.
std::string build_description();

}  // namespace velkor
