// The bus thread: reads what the host writes on the pseudo-terminal and hands it to the
// frame handling (bus_frames.cpp), writes the answers when due (bus_answers.cpp), and runs the
// tasks of the public operations below, which tests and the command tool call.
#include "sim/virtual_bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "sim/bus_impl.hpp"
#include "sim/control_table.hpp"
#include "sim/frame.hpp"
#include "velkor_tandrel/common/short_time_slices.hpp"

namespace velkor::sim {

using namespace bus_detail;

int baud_index_of(int baud) {
  for (int i = 0; i < kBaudRateCount; ++i)
    if (kBaudRates[i] == baud) return i;
  return -1;
}

std::vector<std::uint8_t> FrameRecord::params() const {
  if (!valid || bytes.size() < 6) return {};
  // Five bytes precede the parameters and the checksum follows: FF FF 01 04 02 38 02 BE gives 38
  // 02.
  return {bytes.begin() + 5, bytes.end() - 1};
}

// Acquires the eventfd, then the pseudo-terminal, then the thread, which uses both and so starts
// last. The destructor does not run when this throws, so the eventfd is closed by hand if the
// terminal cannot be opened.
VirtualBus::Impl::Impl(std::vector<ServoSpec> specs, BusOptions opts) : options(std::move(opts)) {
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

VirtualBus::Impl::~Impl() {
  {
    // The lock ends with this block: the thread needs m to see stop, so joining while holding it
    // would hang.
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

// Ends the thread's sleep. Several wakes add up in the eventfd and cost one round, and a wake sent
// while the thread is busy makes its next ppoll return at once, so none is lost.
void VirtualBus::Impl::wake() const {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

// Has the bus thread run `task` while the caller waits. The caller holds m through lk; the wait
// gives it up, and the task runs on the thread under m. An exception from the task is thrown again
// here. The flags are shared pointers because, after a timeout, the task may still run when this
// call is gone.
void VirtualBus::Impl::run_on_thread(std::unique_lock<std::mutex>& lk, std::function<void()> task) {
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

void VirtualBus::Impl::update_link() {
  if (options.link_path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(options.link_path, ec);
  if (pty.open()) std::filesystem::create_symlink(pty.path, options.link_path, ec);
}

// Several servos may share an id, and the operations that change a servo act on all of them. The
// result is never empty, so callers may take front(). Use the pointers only while m is held.
std::vector<Servo*> VirtualBus::Impl::at_id(int id) {
  std::vector<Servo*> out;
  for (auto& s : servos)
    if (s.id() == id) out.push_back(&s);
  if (out.empty()) throw std::out_of_range("virtual bus: no servo with id " + std::to_string(id));
  return out;
}

bool VirtualBus::Impl::anyone_listens(int baud) const {
  // 0 means an unreadable host rate as well as a servo whose index is outside the table; the two
  // must not match.
  return std::any_of(servos.begin(), servos.end(), [&](const Servo& s) { return baud != 0 && s.baud() == baud; });
}

void VirtualBus::Impl::add_record(FrameRecord r) {
  // Drops the oldest quarter at once, so that a full record is not shifted on every new frame.
  if (record.size() >= kRecordLimit) record.erase(record.begin(), record.begin() + kRecordLimit / 4);
  record.push_back(std::move(r));
}

void VirtualBus::Impl::record_garbage(std::vector<std::uint8_t>& bytes, int baud, Clock::time_point t) {
  if (bytes.empty()) return;
  FrameRecord r;
  r.direction = FrameRecord::Direction::Received;
  r.time = t;
  r.bytes = std::move(bytes);
  r.host_baud = baud;
  add_record(std::move(r));
  bytes.clear();
}

// Each round runs the queued tasks, sends what is due, expires a partial frame, checks for quiet,
// then sleeps and reads input. m is held except during ppoll, the one place in a round where
// public calls get in.
void VirtualBus::Impl::run() {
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
    // Waiters in wait_for and settle look again every round; they get m once ppoll is reached.
    cv.notify_all();

    // Sleep until input, a task, the next answer due, or a partial frame's expiry.
    auto deadline = Clock::time_point::max();
    if (!out.empty()) deadline = std::min(deadline, out.front().due);
    if (!rx.empty()) deadline = std::min(deadline, rx_time + kPartialFrameTimeout);
    // Nothing else wakes the thread when the host goes quiet, so a pending settle asks for another
    // look.
    if (settle_requested > settle_served) deadline = std::min(deadline, now + kSettleQuiet);
    if (skip_master_until_timeout) deadline = std::min(deadline, now + std::chrono::milliseconds{10});
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {pty.master, POLLIN, 0}};
    nfds_t nfds = (pty.open() && !skip_master_until_timeout) ? 2 : 1;
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != Clock::time_point::max()) {
      // An overdue deadline becomes 0, because ppoll rejects a negative time. A wait of 1.5 ms
      // becomes tv_sec 0 and tv_nsec 1500000.
      auto wait = std::max(Clock::duration::zero(), deadline - now);
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      tsp = &ts;
    }
    // While this thread runs, the terminal is opened and closed only by its own tasks, so the
    // descriptor given to ppoll stays valid during the sleep.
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

// Grants the outstanding settle requests once the host has been quiet for kSettleQuiet, as long
// has passed since the latest request, and no partial frame is left. The second condition covers
// bytes written just before the call that have not arrived yet. Answers still waiting in `out` do
// not hold it up.
void VirtualBus::Impl::check_settle(Clock::time_point now) {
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
  // At most 4 bytes, as the value is returned in an int. Raw addresses also reach bytes that have
  // no register name.
  if (address < 0 || width < 1 || width > 4 || address + width > kMemorySize)
    throw std::out_of_range("virtual bus: register address out of the memory");
  std::lock_guard lk(impl_->m);
  return impl_->at_id(id).front()->value(address, width, Clock::now());
}

void VirtualBus::write_register(int id, std::string_view name, int value) {
  auto r = find_register(name);
  if (!r) throw std::out_of_range("virtual bus: no register named " + std::string(name));
  std::uint8_t bytes[4];
  // Higher bits are cut off: 300 in a one-byte register becomes 44. The write then follows the
  // rules of a WRITE frame, so a read-only register stays as it is without an error.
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
    // The time up to now counts at the old speed.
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
  // `bytes` is captured by copy, since the task can outlive the caller's vector after a timeout.
  impl_->run_on_thread(lk, [this, bytes] {
    auto now = Clock::now();
    impl_->enqueue(Outgoing{now, bytes, now, false});
    impl_->flush_due();
  });
}

// Closes the terminal on the bus thread, which could otherwise be polling it. Queued answers and a
// partial frame are lost, while the servos keep their registers. Does nothing when already
// unplugged.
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
    // Asks for the former path but may get another if that one is taken, so callers should go by
    // the returned path.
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
  // Read afresh rather than from the cached rate, so a change shows before the host has sent a
  // byte.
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

// Rebuilds the goals sent to one servo from the recorded frames, oldest first. A frame counts only
// when it covers both bytes of Goal_Position, and the goals are as sent, before the angle limits.
// Frames already dropped from a full record are missing.
std::vector<int> VirtualBus::goals_written(int id) const {
  std::lock_guard lk(impl_->m);
  std::vector<int> goals;
  const int lo = reg::kGoalPosition, hi = reg::kGoalPosition + 1;
  for (const auto& r : impl_->record) {
    if (r.direction != FrameRecord::Direction::Received || !r.valid || !r.heard) continue;
    auto p = r.params();
    if (r.code == instr::kWrite && (r.id == id || r.id == kBroadcastId) && p.size() >= 2) {
      int address = p[0], count = static_cast<int>(p.size()) - 1;
      // The data starts at p[1]: 2A 00 08 is address 42 with 00 08, giving 0x0800 = 2048. A write
      // from address 41 has the low byte at p[2].
      if (address <= lo && address + count > hi) goals.push_back(p[1 + lo - address] | (p[1 + hi - address] << 8));
    } else if (r.code == instr::kSyncWrite && r.id == kBroadcastId && p.size() >= 2) {
      int address = p[0], count = p[1];
      // One id plus its data: in 2A 02 01 00 08 02 00 04 the groups are 3 bytes long, with 2048
      // for id 1 and 1024 for id 2.
      std::size_t group = static_cast<std::size_t>(count) + 1;
      // Whole groups only, which also keeps the indexes below inside p.
      if (address > lo || address + count <= hi || (p.size() - 2) % group != 0) continue;
      for (std::size_t g = 2; g < p.size(); g += group)
        if (p[g] == id) goals.push_back(p[g + 1 + lo - address] | (p[g + 1 + hi - address] << 8));
    }
  }
  return goals;
}

// The predicate runs under m, so it must not call back into the bus, which would deadlock. It is
// tried at once, so frames recorded before the call count too; false means the time ran out.
bool VirtualBus::wait_for(const std::function<bool(const std::vector<FrameRecord>&)>& predicate,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, timeout, [&] { return predicate(impl_->record); });
}

bool VirtualBus::settle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  // A ticket number: being served up to it or beyond satisfies this call, so several callers can
  // wait together.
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
