#pragma once
// The virtual bus's insides, shared by its three parts: the bus thread and the public
// operations (virtual_bus.cpp), the frames the host sends (bus_frames.cpp) and the answers the
// servos give, with the faults a test asks for (bus_answers.cpp). Everything in `Impl` runs on
// the bus thread or under its mutex `m`.
#include "sim/virtual_bus.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty.hpp"
#include "sim/servo.hpp"

namespace velkor::sim {

using Clock = std::chrono::steady_clock;

namespace bus_detail {

// Longest a partial frame waits for its missing bytes before it counts as garbage.
inline constexpr auto kPartialFrameTimeout = std::chrono::milliseconds{50};
// How long the input must stay quiet before settle() counts the host's bytes as handled.
inline constexpr auto kSettleQuiet = std::chrono::microseconds{1000};
// Bound of the record; past it the oldest quarter is dropped.
inline constexpr std::size_t kRecordLimit = 200000;
// Bound of any wait on the bus thread.
inline constexpr auto kTaskTimeout = std::chrono::seconds{3};
// What a servo with the Garbage fault puts on the line before each answer.
inline const std::vector<std::uint8_t> kGarbagePrefix = {0x5A, 0xFF, 0xA5, 0x00};

struct Outgoing {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
  Clock::time_point request_time;  // when the request's last byte was read
  bool timed = false;              // counts for the answer statistics
};

}  // namespace bus_detail

struct VirtualBus::Impl {
  using Outgoing = bus_detail::Outgoing;
  explicit Impl(std::vector<ServoSpec> specs, BusOptions opts);
  ~Impl();
  void wake() const;

  // Runs `task` on the bus thread and waits for it (bounded). Rethrows its exception.
  void run_on_thread(std::unique_lock<std::mutex>& lk, std::function<void()> task);
  void update_link();

  // ---- Servo look-up.
  std::vector<Servo*> at_id(int id);
  bool anyone_listens(int baud) const;

  // ---- The record.
  void add_record(FrameRecord r);
  void record_garbage(std::vector<std::uint8_t>& bytes, int baud, Clock::time_point t);

  // ---- Input.
  void on_bytes(const std::uint8_t* data, std::size_t n, int baud, Clock::time_point now);

  // Cuts whole frames off the front of `rx`; bytes that cannot start a frame are garbage.
  void parse(Clock::time_point now);

  // Drops a partial frame that waited too long, one byte at a time, so that any whole
  // frame behind a false start is still found.
  void expire_partial(Clock::time_point now);
  void handle_frame(std::vector<std::uint8_t> frame, Clock::time_point now);
  void reply(Servo& s, int from_id, const std::vector<std::uint8_t>& params, Clock::time_point now);

  // The line carries one thing at a time: nothing overtakes what is already queued.
  void enqueue(Outgoing o);

  // ---- Output.
  // Writes every answer that is due in one write() (the line carries them back to back),
  // then records each one.
  void flush_due();

  // ---- The thread.
  void run();
  void check_settle(Clock::time_point now);

  // ---- Everything below is guarded by `m`.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  BusOptions options;
  std::vector<Servo> servos;
  Pty pty;
  std::string last_path;
  int wake_fd = -1;
  std::thread thread;
  bool stop = false;
  std::vector<std::function<void()>> tasks;
  std::vector<std::uint8_t> rx;
  int rx_baud = 0;
  Clock::time_point rx_time;
  std::deque<Outgoing> out;
  std::vector<std::uint8_t> line_buffer;
  std::vector<FrameRecord> record;
  int host_baud = 0;
  Clock::time_point last_input;
  std::uint64_t settle_requested = 0;
  std::uint64_t settle_served = 0;
  Clock::time_point settle_since;
  AnswerStats stats;
  Clock::time_point started = Clock::now();
};

}  // namespace velkor::sim
