// The virtual bus's input: the host's bytes cut into frames, and each frame acted on by the
// servos that listen at the host's rate.
#include "sim/bus_impl.hpp"

#include <algorithm>

#include "sim/control_table.hpp"
#include "sim/frame.hpp"

namespace velkor::sim {

using namespace bus_detail;

void VirtualBus::Impl::on_bytes(const std::uint8_t* data, std::size_t n, int baud, Clock::time_point now) {
  if (!rx.empty() && baud != rx_baud) {
    // Bytes sent at two different rates never join into one frame.
    std::vector<std::uint8_t> stale(rx.begin(), rx.end());
    rx.clear();
    record_garbage(stale, rx_baud, rx_time);
  }
  // Changed only after the stale bytes are recorded, since those belong to the old rate.
  rx_baud = baud;
  // Restarts with each arrival, so the partial-frame timeout runs from the latest bytes, not from
  // the frame's first one.
  rx_time = now;
  rx.insert(rx.end(), data, data + n);
  parse(now);
}

// Scans with i and erases the consumed bytes once at the end. A break leaves the bytes from i
// onwards in rx to wait for more input; a garbage byte moves i on by one, so the next byte is
// tried as a frame start.
void VirtualBus::Impl::parse(Clock::time_point now) {
  std::vector<std::uint8_t> garbage;
  std::size_t i = 0;
  while (i < rx.size()) {
    std::size_t left = rx.size() - i;
    if (rx[i] != 0xFF) {
      garbage.push_back(rx[i++]);
      continue;
    }
    if (left < 2) break;
    if (rx[i + 1] != 0xFF) {
      garbage.push_back(rx[i++]);
      continue;
    }
    if (left < 4) {
      // In FF FF FF the third byte cannot be an id, so the first is dropped and the other two may
      // still be a header. FF FF 01 waits for its length byte.
      if (left == 3 && rx[i + 2] == 0xFF) garbage.push_back(rx[i++]);
      else break;
      continue;
    }
    int id = rx[i + 2], len = rx[i + 3];
    // The length counts the instruction and the checksum, so it is at least 2.
    if (id == 0xFF || len < 2) {
      garbage.push_back(rx[i++]);
      continue;
    }
    // Two header bytes, the id and the length byte are not counted in len: the ping FF FF 01 02 01
    // FB has len 2 and 6 bytes in total.
    std::size_t total = static_cast<std::size_t>(len) + 4;
    if (left < total) break;
    std::vector<std::uint8_t> frame(rx.begin() + static_cast<long>(i), rx.begin() + static_cast<long>(i + total));
    if (!frame_is_valid(frame)) {
      // Skips one byte and not the whole candidate, because a real frame may start inside it.
      garbage.push_back(rx[i++]);
      continue;
    }
    // Garbage is recorded before the frame that followed it, so the record keeps the order of the
    // line.
    record_garbage(garbage, rx_baud, now);
    i += total;
    handle_frame(std::move(frame), now);
  }
  record_garbage(garbage, rx_baud, now);
  rx.erase(rx.begin(), rx.begin() + static_cast<long>(i));
}

void VirtualBus::Impl::expire_partial(Clock::time_point now) {
  if (rx.empty() || now - rx_time < kPartialFrameTimeout) return;
  // Runs until rx is empty, as nothing left in it is worth waiting for. With FF FF 01 20 ahead of
  // a whole ping, the false length asks for 36 bytes; once the first FF is dropped, parse discards
  // the next three bytes and finds the ping.
  while (!rx.empty()) {
    std::vector<std::uint8_t> first{rx.front()};
    rx.erase(rx.begin());
    record_garbage(first, rx_baud, now);
    parse(now);
  }
}

// Needs a frame that passed the checks in parse: at least 6 bytes, so the fixed indexes and the
// parameter range below stay inside it.
void VirtualBus::Impl::handle_frame(std::vector<std::uint8_t> frame, Clock::time_point now) {
  const int baud = rx_baud;
  const int id = frame[2];
  const int code = frame[4];
  std::vector<std::uint8_t> p(frame.begin() + 5, frame.end() - 1);
  FrameRecord r;
  r.direction = FrameRecord::Direction::Received;
  r.time = now;
  r.bytes = std::move(frame);
  r.host_baud = baud;
  r.valid = true;
  r.heard = anyone_listens(baud);
  r.id = id;
  r.code = code;
  bool heard = r.heard;
  add_record(std::move(r));
  // An unheard frame is already in the record by now, but no servo acts on it.
  if (!heard) return;

  auto listening = [&](const Servo& s) { return s.baud() == baud; };
  // Returns several servos when they share an id at this rate, and each of them then acts or
  // answers.
  auto addressed = [&](int want) {
    std::vector<Servo*> out;
    for (auto& s : servos)
      if (listening(s) && (want == kBroadcastId || s.id() == want)) out.push_back(&s);
    return out;
  };

  switch (code) {
    case instr::kPing:
      if (id == kBroadcastId || !p.empty()) break;
      for (Servo* s : addressed(id)) reply(*s, s->id(), {}, now);
      break;
    case instr::kRead:
      if (id == kBroadcastId || p.size() != 2) break;
      for (Servo* s : addressed(id)) reply(*s, s->id(), s->read(p[0], p[1], now), now);
      break;
    case instr::kWrite: {
      if (p.empty()) break;
      for (Servo* s : addressed(id)) {
        // The answer comes from the id the frame named, at the level held before the write.
        int old_id = s->id();
        bool answers = id != kBroadcastId && s->response_status_level() != 0;
        s->write(p[0], p.data() + 1, static_cast<int>(p.size()) - 1, now);
        if (answers) reply(*s, old_id, {}, now);
      }
      break;
    }
    case instr::kSyncWrite: {
      if (id != kBroadcastId || p.size() < 2) break;
      int address = p[0], count = p[1];
      // A group is one id followed by count data bytes. With count 2 a group is 3 bytes, so 8
      // parameter bytes hold address, count and two groups; a remainder makes the whole frame
      // ignored.
      std::size_t group = static_cast<std::size_t>(count) + 1;
      if ((p.size() - 2) % group != 0) break;
      for (std::size_t g = 2; g < p.size(); g += group) {
        int target = p[g];
        // addressed() matches all listening servos for the broadcast id, so the id is compared
        // again to keep a group to the servo it names.
        for (Servo* s : addressed(target))
          if (s->id() == target) s->write(address, p.data() + g + 1, count, now);
      }
      break;
    }
    case instr::kSyncRead: {
      if (id != kBroadcastId || p.size() < 2) break;
      int address = p[0], count = p[1];
      // Answers are queued in the order the request lists the ids, and enqueue keeps that order.
      for (std::size_t k = 2; k < p.size(); ++k) {
        int target = p[k];
        if (target == kBroadcastId) continue;
        for (Servo* s : addressed(target)) reply(*s, s->id(), s->read(address, count, now), now);
      }
      break;
    }
    default:
      break;  // instructions the bus does not use are ignored
  }
}

}  // namespace velkor::sim
