#pragma once
// The plain console channel: whole lines on standard output, no time stamp, no level.
// Safe from any thread; each line is written and flushed under one lock so lines from the
// bus worker, the pool and the event loop never interleave.
#include <string_view>

namespace velkor {

void print_line(std::string_view line);        // standard output
void print_error_line(std::string_view line);  // standard error
void flush_console();

}  // namespace velkor
