#pragma once
// The plain console channel: whole lines on standard output, no time stamp, no level.
// Safe from any thread; lines are written and flushed under one lock so lines from the
// bus worker, the pool and the event loop never interleave, and in the order printed.
#include <initializer_list>
#include <string_view>

namespace velkor {

void print_line(std::string_view line);        // standard output
// For lines that come in bursts, such as a few per key press while driving: they wait, so
// a burst shares one write, until any other console line, `flush_console`, or the first
// of them is 50 ms old at the next call. The server flushes with every state broadcast.
void print_lines_soon(std::initializer_list<std::string_view> lines);
void print_error_line(std::string_view line);  // standard error
void flush_console();

}  // namespace velkor
