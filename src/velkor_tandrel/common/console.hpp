#pragma once
// The plain console channel: whole lines on standard output, no time stamp, no level.
// Safe from any thread; each line is written and flushed under one lock so lines from the
// bus worker, the pool and the event loop never interleave.
#include <initializer_list>
#include <string_view>

namespace velkor {

void print_line(std::string_view line);        // standard output
// Lines printed together (one event's lines) go out in one write instead of one each.
void print_lines(std::initializer_list<std::string_view> lines);
void print_error_line(std::string_view line);  // standard error
void flush_console();

}  // namespace velkor
