/*
 * Opens a serial line raw and non-blocking and moves bytes over it with bounded waits. The
 * constructor sets the line up and leaves the rate to set_baud, which uses a termios constant
 * where the switch has one and set_custom_baud elsewhere. receive and drain wait in poll and hand
 * back what came, so a short answer shows as a short result, not as an exception.
 */
#include "host_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velkor::sim::test {

namespace {
speed_t standard_speed(int baud) {
  switch (baud) {
    case 1000000: return B1000000;
    case 500000: return B500000;
    case 115200: return B115200;
    case 57600: return B57600;
    case 38400: return B38400;
    case 19200: return B19200;
    default: return 0;
  }
}
}  // namespace

HostPort::HostPort(const std::string& path, int baud) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  termios t{};
  ::tcgetattr(fd_, &t);
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd_, TCSANOW, &t);
  set_baud(baud);
  ::tcflush(fd_, TCIOFLUSH);
}

HostPort::~HostPort() { close(); }

void HostPort::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second close(), such as the destructor's after an explicit one, does
  // nothing.
  fd_ = -1;
}

void HostPort::set_baud(int baud) {
  speed_t s = standard_speed(baud);
  // 0 equals B0, which means hang up, so it can stand for "no constant": 250000 takes this branch.
  if (s == 0) {
    if (!set_custom_baud(fd_, baud)) throw std::runtime_error("cannot set rate " + std::to_string(baud));
    return;
  }
  termios t{};
  ::tcgetattr(fd_, &t);
  ::cfsetispeed(&t, s);
  ::cfsetospeed(&t, s);
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr failed");
}

bool HostPort::send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so a full output buffer (EAGAIN) also ends here, possibly
    // with part of the bytes already written.
    if (k <= 0) return false;
    done += static_cast<std::size_t>(k);
  }
  return true;
}

Bytes HostPort::receive(std::size_t count, std::chrono::milliseconds timeout) {
  Bytes out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    pollfd p{fd_, POLLIN, 0};
    // The cast drops fractions: 0.4 ms left becomes 0, and the added 1 keeps poll waiting instead
    // of spinning.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) break;
    std::uint8_t buf[256];
    ssize_t k = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
    if (k <= 0) {
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;  // end of file or error: the line is gone
    }
    out.insert(out.end(), buf, buf + k);
  }
  return out;
}

Bytes HostPort::drain(std::chrono::milliseconds quiet) {
  Bytes out;
  // Each chunk restarts the quiet time, so the round limit ends the loop on a line that keeps
  // talking.
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    std::uint8_t buf[256];
    ssize_t k = ::read(fd_, buf, sizeof buf);
    if (k <= 0) break;
    out.insert(out.end(), buf, buf + k);
  }
  return out;
}

}  // namespace velkor::sim::test
