// The virtual bus's output: each servo's answer, shaped by the fault a test set on it, queued
// behind what the line already carries and written when due.
#include "sim/bus_impl.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "sim/control_table.hpp"
#include "sim/frame.hpp"

namespace velkor::sim {

using namespace bus_detail;

// Builds the answer frame, works out when it is due, then lets the servo's fault alter it. from_id
// is passed separately because a write may already have changed the servo's own id.
void VirtualBus::Impl::reply(Servo& s, int from_id, const std::vector<std::uint8_t>& params, Clock::time_point now) {
  if (s.fault == Fault::NoReply) return;
  auto bytes = make_frame(from_id, s.error_byte(), params);
  Clock::time_point due = now;
  if (options.wire_time && s.baud() > 0) {
    // A byte takes ten bit times on the line, so the time in microseconds is bytes * 10,000,000 /
    // baud: 8 bytes at 1,000,000 baud take 80. The baud check above keeps the division from
    // meeting zero.
    due += std::chrono::microseconds(s.return_delay_us()) +
           std::chrono::microseconds(static_cast<long long>(bytes.size()) * 10'000'000LL / s.baud());
  }
  bool timed = !options.wire_time;
  switch (s.fault) {
    case Fault::BadChecksum:
      // XOR with a non-zero value always changes the checksum byte, while the rest of the frame
      // stays intact.
      bytes.back() ^= 0x5A;
      break;
    case Fault::Garbage:
      // Queued before the answer with the same due time, so it goes out first and gets a record of
      // its own.
      enqueue(Outgoing{due, kGarbagePrefix, now, false});
      timed = false;
      break;
    case Fault::Delayed:
      due += s.fault_delay;
      timed = false;
      break;
    default:
      break;
  }
  enqueue(Outgoing{due, std::move(bytes), now, timed});
}

void VirtualBus::Impl::enqueue(Outgoing o) {
  // Raising an early due time to that of the last entry keeps the queue sorted, which lets
  // flush_due stop counting at the first entry not yet due.
  if (!out.empty() && o.due < out.back().due) o.due = out.back().due;
  out.push_back(std::move(o));
}

void VirtualBus::Impl::flush_due() {
  auto now = Clock::now();
  std::size_t n = 0;
  while (n < out.size() && out[n].due <= now) ++n;
  if (n == 0) return;
  if (!pty.open()) {
    // With the port closed, due answers are discarded without a record or a statistic.
    out.erase(out.begin(), out.begin() + static_cast<long>(n));
    return;
  }
  std::vector<std::uint8_t>& line = line_buffer;
  line.clear();
  for (std::size_t i = 0; i < n; ++i) line.insert(line.end(), out[i].bytes.begin(), out[i].bytes.end());
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t k = ::write(pty.master, line.data() + written, line.size() - written);
    if (k > 0) {
      written += static_cast<std::size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the host's input is full (it is not reading): the rest is lost, as on a line
    }
  }
  auto sent = Clock::now();
  // One write gives at most one sample, measured from the earliest timed request in the batch,
  // however many answers it carried.
  std::optional<Clock::time_point> first_request;
  for (std::size_t i = 0; i < n; ++i) {
    Outgoing& o = out[i];
    if (o.timed && (!first_request || o.request_time < *first_request)) first_request = o.request_time;
    FrameRecord r;
    r.direction = FrameRecord::Direction::Sent;
    r.time = sent;
    r.host_baud = host_baud;
    r.valid = frame_is_valid(o.bytes);
    // Bytes are indexed only in a valid frame; the garbage prefix has four bytes, so reading byte
    // 4 would run past its end.
    if (r.valid) {
      r.id = o.bytes[2];
      r.code = o.bytes[4];
    }
    // The bytes are moved out last, after the validity check and the id and code reads that need
    // them.
    r.bytes = std::move(o.bytes);
    add_record(std::move(r));
  }
  out.erase(out.begin(), out.begin() + static_cast<long>(n));
  if (first_request) {
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(sent - *first_request);
    ++stats.count;
    stats.total += took;
    stats.max = std::max(stats.max, took);
  }
}

}  // namespace velkor::sim
