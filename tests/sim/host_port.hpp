// The host's side of a virtual bus in tests: the pseudo-terminal's slave opened and set up
// with plain termios, literal bytes written and read with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::sim::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class HostPort {
 public:
  // Opens `path` raw, 8N1, at `baud`; throws std::runtime_error on failure.
  explicit HostPort(const std::string& path, int baud = 1000000);
  ~HostPort();
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;

  void set_baud(int baud);
  // Writes all of `bytes`; false when the write fails (errno tells why).
  bool send(const Bytes& bytes);
  // Reads until `count` bytes came or `timeout` passed; gives what came.
  Bytes receive(std::size_t count, std::chrono::milliseconds timeout = 1000ms);
  // Reads until nothing more comes for `quiet`; gives what came.
  Bytes drain(std::chrono::milliseconds quiet = 30ms);
  // Sends `request` and gives the `count` answer bytes.
  Bytes transact(const Bytes& request, std::size_t count, std::chrono::milliseconds timeout = 1000ms) {
    drain(0ms);
    send(request);
    return receive(count, timeout);
  }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// Sets a rate that has no Bnnn constant (250000, 128000) through the termios2 form.
bool set_custom_baud(int fd, int baud);

}  // namespace velkor::sim::test
