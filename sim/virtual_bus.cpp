// The bus thread: reads what the host writes on the pseudo-terminal, cuts it into frames,
// lets every servo that listens at the host's rate act on them, and writes the answers.
#include "sim/virtual_bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "sim/control_table.hpp"
#include "sim/frame.hpp"
#include "sim/pty.hpp"
#include "sim/servo.hpp"
#include "velkor_tandrel/common/short_time_slices.hpp"

namespace velkor::sim {

using Clock = std::chrono::steady_clock;

int baud_index_of(int baud) {
  for (int i = 0; i < kBaudRateCount; ++i)
    if (kBaudRates[i] == baud) return i;
  return -1;
}

std::vector<std::uint8_t> FrameRecord::params() const {
  if (!valid || bytes.size() < 6) return {};
  return {bytes.begin() + 5, bytes.end() - 1};
}

namespace {

// Longest a partial frame waits for its missing bytes before it counts as garbage.
constexpr auto kPartialFrameTimeout = std::chrono::milliseconds{50};
// How long the input must stay quiet before settle() counts the host's bytes as handled.
constexpr auto kSettleQuiet = std::chrono::microseconds{1000};
// Bound of the record; past it the oldest quarter is dropped.
constexpr std::size_t kRecordLimit = 200000;
// Bound of any wait on the bus thread.
constexpr auto kTaskTimeout = std::chrono::seconds{3};
// What a servo with the Garbage fault puts on the line before each answer.
const std::vector<std::uint8_t> kGarbagePrefix = {0x5A, 0xFF, 0xA5, 0x00};

struct Outgoing {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
  Clock::time_point request_time;  // when the request's last byte was read
  bool timed = false;              // counts for the answer statistics
};

}  // namespace

struct VirtualBus::Impl {
  explicit Impl(std::vector<ServoSpec> specs, BusOptions opts) : options(std::move(opts)) {
    auto now = Clock::now();
    for (const auto& s : specs) servos.emplace_back(s, now);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw std::runtime_error("virtual bus: eventfd failed");
    try {
      pty = open_pty();
    } catch (...) {
      ::close(wake_fd);
      throw;
    }
    last_path = pty.path;
    update_link();
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lk(m);
      stop = true;
    }
    wake();
    if (thread.joinable()) thread.join();
    close_pty(pty);
    ::close(wake_fd);
    if (!options.link_path.empty()) {
      std::error_code ec;
      std::filesystem::remove(options.link_path, ec);
    }
  }

  void wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Runs `task` on the bus thread and waits for it (bounded). Rethrows its exception.
  void run_on_thread(std::unique_lock<std::mutex>& lk, std::function<void()> task) {
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::exception_ptr>();
    tasks.push_back([task = std::move(task), done, error] {
      try {
        task();
      } catch (...) {
        *error = std::current_exception();
      }
      *done = true;
    });
    wake();
    if (!cv.wait_for(lk, kTaskTimeout, [&] { return *done; }))
      throw std::runtime_error("virtual bus: the bus thread did not answer in time");
    if (*error) std::rethrow_exception(*error);
  }

  void update_link() {
    if (options.link_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(options.link_path, ec);
    if (pty.open()) std::filesystem::create_symlink(pty.path, options.link_path, ec);
  }

  // ---- Servo look-up.
  std::vector<Servo*> at_id(int id) {
    std::vector<Servo*> out;
    for (auto& s : servos)
      if (s.id() == id) out.push_back(&s);
    if (out.empty()) throw std::out_of_range("virtual bus: no servo with id " + std::to_string(id));
    return out;
  }
  bool anyone_listens(int baud) const {
    return std::any_of(servos.begin(), servos.end(), [&](const Servo& s) { return baud != 0 && s.baud() == baud; });
  }

  // ---- The record.
  void add_record(FrameRecord r) {
    if (record.size() >= kRecordLimit) record.erase(record.begin(), record.begin() + kRecordLimit / 4);
    record.push_back(std::move(r));
  }
  void record_garbage(std::vector<std::uint8_t>& bytes, int baud, Clock::time_point t) {
    if (bytes.empty()) return;
    FrameRecord r;
    r.direction = FrameRecord::Direction::Received;
    r.time = t;
    r.bytes = std::move(bytes);
    r.host_baud = baud;
    add_record(std::move(r));
    bytes.clear();
  }

  // ---- Input.
  void on_bytes(const std::uint8_t* data, std::size_t n, int baud, Clock::time_point now) {
    if (!rx.empty() && baud != rx_baud) {
      // Bytes sent at two different rates never join into one frame.
      std::vector<std::uint8_t> stale(rx.begin(), rx.end());
      rx.clear();
      record_garbage(stale, rx_baud, rx_time);
    }
    rx_baud = baud;
    rx_time = now;
    rx.insert(rx.end(), data, data + n);
    parse(now);
  }

  // Cuts whole frames off the front of `rx`; bytes that cannot start a frame are garbage.
  void parse(Clock::time_point now) {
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
        if (left == 3 && rx[i + 2] == 0xFF) garbage.push_back(rx[i++]);
        else break;
        continue;
      }
      int id = rx[i + 2], len = rx[i + 3];
      if (id == 0xFF || len < 2) {
        garbage.push_back(rx[i++]);
        continue;
      }
      std::size_t total = static_cast<std::size_t>(len) + 4;
      if (left < total) break;
      std::vector<std::uint8_t> frame(rx.begin() + static_cast<long>(i), rx.begin() + static_cast<long>(i + total));
      if (!frame_is_valid(frame)) {
        garbage.push_back(rx[i++]);
        continue;
      }
      record_garbage(garbage, rx_baud, now);
      i += total;
      handle_frame(std::move(frame), now);
    }
    record_garbage(garbage, rx_baud, now);
    rx.erase(rx.begin(), rx.begin() + static_cast<long>(i));
  }

  // Drops a partial frame that waited too long, one byte at a time, so that any whole
  // frame behind a false start is still found.
  void expire_partial(Clock::time_point now) {
    if (rx.empty() || now - rx_time < kPartialFrameTimeout) return;
    while (!rx.empty()) {
      std::vector<std::uint8_t> first{rx.front()};
      rx.erase(rx.begin());
      record_garbage(first, rx_baud, now);
      parse(now);
    }
  }

  void handle_frame(std::vector<std::uint8_t> frame, Clock::time_point now) {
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
    if (!heard) return;

    auto listening = [&](const Servo& s) { return s.baud() == baud; };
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
        std::size_t group = static_cast<std::size_t>(count) + 1;
        if ((p.size() - 2) % group != 0) break;
        for (std::size_t g = 2; g < p.size(); g += group) {
          int target = p[g];
          for (Servo* s : addressed(target))
            if (s->id() == target) s->write(address, p.data() + g + 1, count, now);
        }
        break;
      }
      case instr::kSyncRead: {
        if (id != kBroadcastId || p.size() < 2) break;
        int address = p[0], count = p[1];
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

  void reply(Servo& s, int from_id, const std::vector<std::uint8_t>& params, Clock::time_point now) {
    if (s.fault == Fault::NoReply) return;
    auto bytes = make_frame(from_id, s.error_byte(), params);
    Clock::time_point due = now;
    if (options.wire_time && s.baud() > 0) {
      due += std::chrono::microseconds(s.return_delay_us()) +
             std::chrono::microseconds(static_cast<long long>(bytes.size()) * 10'000'000LL / s.baud());
    }
    bool timed = !options.wire_time;
    switch (s.fault) {
      case Fault::BadChecksum:
        bytes.back() ^= 0x5A;
        break;
      case Fault::Garbage:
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

  // The line carries one thing at a time: nothing overtakes what is already queued.
  void enqueue(Outgoing o) {
    if (!out.empty() && o.due < out.back().due) o.due = out.back().due;
    out.push_back(std::move(o));
  }

  // ---- Output.
  // Writes every answer that is due in one write() (the line carries them back to back),
  // then records each one.
  void flush_due() {
    auto now = Clock::now();
    std::size_t n = 0;
    while (n < out.size() && out[n].due <= now) ++n;
    if (n == 0) return;
    if (!pty.open()) {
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
    std::optional<Clock::time_point> first_request;
    for (std::size_t i = 0; i < n; ++i) {
      Outgoing& o = out[i];
      if (o.timed && (!first_request || o.request_time < *first_request)) first_request = o.request_time;
      FrameRecord r;
      r.direction = FrameRecord::Direction::Sent;
      r.time = sent;
      r.host_baud = host_baud;
      r.valid = frame_is_valid(o.bytes);
      if (r.valid) {
        r.id = o.bytes[2];
        r.code = o.bytes[4];
      }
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

  // ---- The thread.
  void run() {
    velkor::ask_for_short_time_slices();
    std::unique_lock lk(m);
    std::vector<std::uint8_t> buffer(4096);
    bool skip_master_until_timeout = false;
    while (!stop) {
      while (!tasks.empty()) {
        auto pending = std::move(tasks);
        tasks.clear();
        for (auto& t : pending) t();
        cv.notify_all();
      }
      auto now = Clock::now();
      flush_due();
      expire_partial(now);
      check_settle(now);
      cv.notify_all();

      // Sleep until input, a task, the next answer due, or a partial frame's expiry.
      auto deadline = Clock::time_point::max();
      if (!out.empty()) deadline = std::min(deadline, out.front().due);
      if (!rx.empty()) deadline = std::min(deadline, rx_time + kPartialFrameTimeout);
      if (settle_requested > settle_served) deadline = std::min(deadline, now + kSettleQuiet);
      if (skip_master_until_timeout) deadline = std::min(deadline, now + std::chrono::milliseconds{10});
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {pty.master, POLLIN, 0}};
      nfds_t nfds = (pty.open() && !skip_master_until_timeout) ? 2 : 1;
      timespec ts{};
      timespec* tsp = nullptr;
      if (deadline != Clock::time_point::max()) {
        auto wait = std::max(Clock::duration::zero(), deadline - now);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        tsp = &ts;
      }
      lk.unlock();
      int ready = ::ppoll(fds, nfds, tsp, nullptr);
      lk.lock();
      skip_master_until_timeout = false;
      if (ready <= 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
      }
      if (nfds == 2 && pty.open() && fds[1].revents) {
        bool got = false;
        for (;;) {
          ssize_t k = ::read(pty.master, buffer.data(), buffer.size());
          if (k > 0) {
            auto t = Clock::now();
            host_baud = read_host_baud(pty.master);
            last_input = t;
            on_bytes(buffer.data(), static_cast<std::size_t>(k), host_baud, t);
            flush_due();  // answer at once, before reading on
            got = true;
            continue;
          }
          if (k < 0 && errno == EINTR) continue;
          break;
        }
        // A hang-up without data would wake us at once again; look away for a moment.
        if (!got && (fds[1].revents & (POLLHUP | POLLERR))) skip_master_until_timeout = true;
      }
    }
  }

  void check_settle(Clock::time_point now) {
    if (settle_requested == settle_served) return;
    if (now - last_input < kSettleQuiet || now - settle_since < kSettleQuiet || !rx.empty()) return;
    // A zero-time poll also pulls in bytes the kernel has not yet handed on; any there
    // means the host's input is not all read yet.
    if (pty.open()) {
      pollfd p{pty.master, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return;
    }
    settle_served = settle_requested;
  }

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

// ---------------------------------------------------------------------------------------

std::unique_ptr<VirtualBus> VirtualBus::start_arm(int baud_index, BusOptions options) {
  std::vector<ServoSpec> servos;
  for (int id = 1; id <= 6; ++id) {
    ServoSpec s;
    s.id = id;
    s.baud_index = baud_index;
    s.position = 2048;
    servos.push_back(s);
  }
  return std::make_unique<VirtualBus>(std::move(servos), std::move(options));
}

VirtualBus::VirtualBus(std::vector<ServoSpec> servos, BusOptions options)
    : impl_(std::make_unique<Impl>(std::move(servos), std::move(options))) {}

VirtualBus::~VirtualBus() = default;

std::string VirtualBus::port_path() const {
  std::lock_guard lk(impl_->m);
  return impl_->pty.open() ? impl_->pty.path : std::string{};
}

std::vector<int> VirtualBus::ids() const {
  std::lock_guard lk(impl_->m);
  std::vector<int> out;
  for (const auto& s : impl_->servos) out.push_back(s.id());
  return out;
}

void VirtualBus::move_by_hand(int id, int steps) {
  std::lock_guard lk(impl_->m);
  auto now = Clock::now();
  for (Servo* s : impl_->at_id(id)) s->move_by_hand(steps, now);
}

int VirtualBus::read_register(int id, std::string_view name) const {
  auto r = find_register(name);
  if (!r) throw std::out_of_range("virtual bus: no register named " + std::string(name));
  return read_register(id, r->address, r->width);
}

int VirtualBus::read_register(int id, int address, int width) const {
  if (address < 0 || width < 1 || width > 4 || address + width > kMemorySize)
    throw std::out_of_range("virtual bus: register address out of the memory");
  std::lock_guard lk(impl_->m);
  return impl_->at_id(id).front()->value(address, width, Clock::now());
}

void VirtualBus::write_register(int id, std::string_view name, int value) {
  auto r = find_register(name);
  if (!r) throw std::out_of_range("virtual bus: no register named " + std::string(name));
  std::uint8_t bytes[4];
  for (int i = 0; i < r->width; ++i) bytes[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
  std::lock_guard lk(impl_->m);
  auto now = Clock::now();
  for (Servo* s : impl_->at_id(id)) s->write(r->address, bytes, r->width, now);
}

void VirtualBus::set_voltage(int id, int decivolts) {
  std::lock_guard lk(impl_->m);
  for (Servo* s : impl_->at_id(id)) s->set_voltage(decivolts);
}

void VirtualBus::set_temperature(int id, int celsius) {
  std::lock_guard lk(impl_->m);
  auto now = Clock::now();
  for (Servo* s : impl_->at_id(id)) s->set_temperature(celsius, now);
}

void VirtualBus::set_blocked(int id, bool blocked) {
  std::lock_guard lk(impl_->m);
  auto now = Clock::now();
  for (Servo* s : impl_->at_id(id)) s->set_blocked(blocked, now);
}

void VirtualBus::set_speed(int id, double steps_per_second) {
  std::lock_guard lk(impl_->m);
  auto now = Clock::now();
  for (Servo* s : impl_->at_id(id)) {
    s->advance(now);
    s->set_speed(steps_per_second);
  }
}

void VirtualBus::add_servo(const ServoSpec& servo) {
  std::lock_guard lk(impl_->m);
  impl_->servos.emplace_back(servo, Clock::now());
}

void VirtualBus::remove_servo(int id) {
  std::lock_guard lk(impl_->m);
  impl_->at_id(id);  // throws when there is none
  std::erase_if(impl_->servos, [id](const Servo& s) { return s.id() == id; });
}

void VirtualBus::power_cycle() {
  std::unique_lock lk(impl_->m);
  impl_->run_on_thread(lk, [this] {
    auto now = Clock::now();
    for (auto& s : impl_->servos) s.power_cycle(now);
    impl_->out.clear();  // answers not yet sent die with the power
    impl_->rx.clear();
  });
}

void VirtualBus::set_fault(int id, Fault fault, std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->m);
  for (Servo* s : impl_->at_id(id)) {
    s->fault = fault;
    s->fault_delay = delay;
  }
  impl_->wake();
}

void VirtualBus::clear_faults() {
  std::lock_guard lk(impl_->m);
  for (auto& s : impl_->servos) s.fault = Fault::None;
  impl_->wake();
}

void VirtualBus::inject_noise(const std::vector<std::uint8_t>& bytes) {
  std::unique_lock lk(impl_->m);
  impl_->run_on_thread(lk, [this, bytes] {
    auto now = Clock::now();
    impl_->enqueue(Outgoing{now, bytes, now, false});
    impl_->flush_due();
  });
}

void VirtualBus::unplug() {
  std::unique_lock lk(impl_->m);
  impl_->run_on_thread(lk, [this] {
    if (!impl_->pty.open()) return;
    close_pty(impl_->pty);
    impl_->out.clear();
    impl_->rx.clear();
    impl_->host_baud = 0;
    impl_->update_link();
  });
}

std::string VirtualBus::plug() {
  std::unique_lock lk(impl_->m);
  impl_->run_on_thread(lk, [this] {
    if (impl_->pty.open()) return;
    impl_->pty = open_pty(impl_->last_path);
    impl_->last_path = impl_->pty.path;
    impl_->update_link();
  });
  return impl_->pty.path;
}

std::chrono::steady_clock::time_point VirtualBus::started() const {
  std::lock_guard lk(impl_->m);
  return impl_->started;
}

bool VirtualBus::plugged() const {
  std::lock_guard lk(impl_->m);
  return impl_->pty.open();
}

int VirtualBus::host_baud() const {
  std::lock_guard lk(impl_->m);
  return impl_->pty.open() ? read_host_baud(impl_->pty.master) : 0;
}

std::vector<FrameRecord> VirtualBus::frames() const {
  std::lock_guard lk(impl_->m);
  return impl_->record;
}

void VirtualBus::clear_record() {
  std::lock_guard lk(impl_->m);
  impl_->record.clear();
}

std::vector<int> VirtualBus::goals_written(int id) const {
  std::lock_guard lk(impl_->m);
  std::vector<int> goals;
  const int lo = reg::kGoalPosition, hi = reg::kGoalPosition + 1;
  for (const auto& r : impl_->record) {
    if (r.direction != FrameRecord::Direction::Received || !r.valid || !r.heard) continue;
    auto p = r.params();
    if (r.code == instr::kWrite && (r.id == id || r.id == kBroadcastId) && p.size() >= 2) {
      int address = p[0], count = static_cast<int>(p.size()) - 1;
      if (address <= lo && address + count > hi) goals.push_back(p[1 + lo - address] | (p[1 + hi - address] << 8));
    } else if (r.code == instr::kSyncWrite && r.id == kBroadcastId && p.size() >= 2) {
      int address = p[0], count = p[1];
      std::size_t group = static_cast<std::size_t>(count) + 1;
      if (address > lo || address + count <= hi || (p.size() - 2) % group != 0) continue;
      for (std::size_t g = 2; g < p.size(); g += group)
        if (p[g] == id) goals.push_back(p[g + 1 + lo - address] | (p[g + 1 + hi - address] << 8));
    }
  }
  return goals;
}

bool VirtualBus::wait_for(const std::function<bool(const std::vector<FrameRecord>&)>& predicate,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, timeout, [&] { return predicate(impl_->record); });
}

bool VirtualBus::settle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  auto target = ++impl_->settle_requested;
  impl_->settle_since = Clock::now();
  impl_->wake();
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->settle_served >= target; });
}

VirtualBus::AnswerStats VirtualBus::answer_stats() const {
  std::lock_guard lk(impl_->m);
  return impl_->stats;
}

}  // namespace velkor::sim
