// velkor-sim as a process: the PORT line, commands on standard input and on the control
// socket, and the bus it serves.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_port.hpp"

namespace velkor::sim::test {
namespace {

// One running velkor-sim with pipes on its standard input and output.
class Tool {
 public:
  // Forks the tool with one pipe for each direction; the parent keeps the write end of the tool's
  // input and the read end of its output. The child closes its own copies after dup2: if it still
  // held in[1], its standard input would not reach end of file when the parent closes to_.
  explicit Tool(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      // These pointers reach into bin and args, which must stay alive until execv; the null entry
      // ends the list.
      std::vector<char*> argv;
      std::string bin = VELKOR_SIM_BIN;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the input first gives the tool a reason to end by itself. After 2 s it is killed, and
  // waitpid collects it so that no zombie stays behind.
  ~Tool() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0 && !exited(2000ms)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }

  // The next line of output, or "" after `timeout`.
  std::string line(std::chrono::milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the clock is looked at, so a line that has already come is
      // returned at once. Bytes after the newline stay for the next call: "ok\n[30" gives "ok" and
      // keeps "[30".
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t k = ::read(from_, buf, sizeof buf);
      // End of file gives "" as well, so a caller can't tell it from a time-out or an empty line.
      if (k <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(k));
    }
  }
  // Takes the next output line as the answer, so the PORT line must have been read before the
  // first command.
  std::string command(const std::string& text) {
    std::string l = text + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return line();
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  void close_input() {
    ::close(to_);
    // Keeps the destructor from closing the same number again.
    to_ = -1;
  }
  // True when the process ended within `timeout`.
  bool exited(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // waitpid has collected the process, so its number may be given to another; clearing it
        // keeps the destructor from signalling that one.
        pid_ = -1;
        return true;
      }
      ::usleep(5000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

std::string port_of(const std::string& first_line) {
  // rfind at position 0 tests for the prefix; "PORT /dev/pts/3" loses its first 5 characters and
  // gives "/dev/pts/3".
  return first_line.rfind("PORT /dev/pts/", 0) == 0 ? first_line.substr(5) : "";
}

TEST(VelkorSimTool, ServesAnArmAndAnswersCommands) {
  Tool tool({});
  std::string port = port_of(tool.line());
  ASSERT_FALSE(port.empty());
  HostPort host(port);
  // PING id 6: FF FF 06 02 01 F6 -> FF FF 06 02 00 F7
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x06, 0x02, 0x01, 0xF6}, 6), (Bytes{0xFF, 0xFF, 0x06, 0x02, 0x00, 0xF7}));
  // SYNC WRITE Goal_Position id 1 = 3048, id 2 = 1000.
  host.send({0xFF, 0xFF, 0xFE, 0x0A, 0x83, 0x2A, 0x02, 0x01, 0xE8, 0x0B, 0x02, 0xE8, 0x03, 0x67});
  // The bus and standard input are separate channels, so this pause gives the frame time to be
  // taken before "goals" asks about it.
  host.drain(30ms);
  EXPECT_EQ(tool.command("goals 1"), "[3048]");
  EXPECT_EQ(tool.command("goals 4"), "[]");
  EXPECT_EQ(tool.command("move 2 1000"), "ok");
  EXPECT_EQ(tool.command("reg 2 Present_Position"), "1000");
  EXPECT_NE(tool.command("regs 3").find("\"Lock\":1"), std::string::npos);
  EXPECT_EQ(tool.command("move 9 10").rfind("error ", 0), 0u);
  EXPECT_EQ(tool.command("quit"), "ok");
  EXPECT_TRUE(tool.exited(2000ms));
}

TEST(VelkorSimTool, BenchWithAServoAtAGivenRateAndAControlSocket) {
  // The process id keeps test runs going on at the same time from sharing a socket file.
  std::string socket_path = ::testing::TempDir() + "velkor-sim-" + std::to_string(::getpid()) + ".sock";
  Tool tool({"--bench", "--servo", "id=3,baud=500000", "--control", socket_path});
  std::string port = port_of(tool.line());
  ASSERT_FALSE(port.empty());
  HostPort host(port, 500000);
  // PING id 3: FF FF 03 02 01 F9 -> FF FF 03 02 00 FA
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x03, 0x02, 0x01, 0xF9}, 6), (Bytes{0xFF, 0xFF, 0x03, 0x02, 0x00, 0xFA}));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and its last byte is left alone, so the path stays terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "fault 3 silent\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char answer[64] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  // One byte is held back, so the zeroed buffer still ends the string for EXPECT_STREQ.
  EXPECT_GT(::read(fd, answer, sizeof answer - 1), 0);
  EXPECT_STREQ(answer, "ok\n");
  ::close(fd);
  // The same PING was answered above, so silence now comes from the fault.
  host.send({0xFF, 0xFF, 0x03, 0x02, 0x01, 0xF9});
  EXPECT_TRUE(host.drain(50ms).empty());

  // With a control socket, the end of standard input does not end the tool; SIGTERM does.
  EXPECT_NE(tool.command("servos").find("\"baud\":500000"), std::string::npos);
  tool.close_input();
  EXPECT_FALSE(tool.exited(100ms));
  tool.terminate();
  EXPECT_TRUE(tool.exited(2000ms));
  EXPECT_NE(::access(socket_path.c_str(), F_OK), 0) << "the socket file is removed";
}

}  // namespace
}  // namespace velkor::sim::test
