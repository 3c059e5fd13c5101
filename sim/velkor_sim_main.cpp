// velkor-sim: a virtual servo bus on a pseudo-terminal, driven by text commands.
// Prints "PORT /dev/pts/N" as its first line, then answers one line per command read from
// standard input or from the control socket (--control PATH).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "sim/commands.hpp"
#include "sim/virtual_bus.hpp"

using namespace velkor::sim;

namespace {

// The handler writes to one end and the main loop polls the other, so a signal arrives as ordinary
// input and cannot fall between a check and the poll.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  // write is async-signal-safe. The pipe is non-blocking, so a full one drops the byte, which does
  // not matter because the pipe is readable already.
  char c = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &c, 1);
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: velkor-sim [--bench]\n"
               "                  [--servo id=N,baud=RATE[,pos=STEPS][,volt=DV][,speed=S][,lock=L][,torque=T]]...\n"
               "                  [--baud RATE] [--speed STEPS_PER_S] [--control SOCKET_PATH]\n"
               "                  [--link PATH] [--wire-time]\n"
               "Default: a six-joint arm, ids 1..6 at 1000000 baud, joints at 2048.\n"
               "--bench: only the --servo servos (one factory-fresh servo when none is given).\n"
               "Commands (stdin or the control socket), one per line:\n  %s\n",
               command_help().c_str());
}

// Repeats until the whole line is out, as write may take only part of it. Other errors end it
// silently; with SIGPIPE ignored, a client that has gone shows up as EPIPE here.
void write_line(int fd, const std::string& line) {
  std::string s = line + "\n";
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t k = ::write(fd, s.data() + done, s.size() - done);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return;  // a client that does not read loses its answer
    } else {
      return;
    }
  }
}

int open_control_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has to hold the terminating zero too, hence >=; the strcpy below relies on this
  // check.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());
  // bind fails on an existing path, which is why a socket file left by an earlier run is removed
  // first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

// Exits with 2 for bad arguments and 1 when the signal pipe, the bus or the control socket cannot
// be set up. After that, one thread serves standard input and all clients in turn, so their
// commands do not overlap.
int main(int argc, char** argv) {
  bool bench = false;
  std::vector<ServoSpec> servos;
  int arm_baud = 1000000;
  double speed = 0;
  std::string control_path;
  BusOptions options;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--bench") bench = true;
      else if (a == "--servo") servos.push_back(parse_servo_spec(value()));
      else if (a == "--baud") arm_baud = std::stoi(value());
      else if (a == "--speed") speed = std::stod(value());
      else if (a == "--control") control_path = value();
      else if (a == "--link") options.link_path = value();
      else if (a == "--wire-time") options.wire_time = true;
      else if (a == "--help" || a == "-h") {
        usage(stdout);
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
    if (baud_index_of(arm_baud) < 0) throw std::invalid_argument("--baud not in the baud-rate table");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor-sim: %s\n", e.what());
    usage(stderr);
    return 2;
  }
  // One --servo is enough to replace the default arm, with or without --bench.
  if (servos.empty()) {
    if (bench) {
      servos.push_back(ServoSpec::factory());
    } else {
      for (int id = 1; id <= 6; ++id) {
        ServoSpec s;
        s.id = id;
        s.baud_index = baud_index_of(arm_baud);
        servos.push_back(s);
      }
    }
  }
  // Applied last, so --speed overrides a speed= given with --servo; 0 or less changes nothing.
  if (speed > 0)
    for (auto& s : servos) s.speed = speed;

  // The pipe has to exist before the handlers that write to it.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<VirtualBus> bus;
  try {
    bus = std::make_unique<VirtualBus>(servos, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor-sim: %s\n", e.what());
    return 1;
  }
  int listen_fd = -1;
  if (!control_path.empty()) {
    listen_fd = open_control_socket(control_path);
    if (listen_fd < 0) {
      std::fprintf(stderr, "velkor-sim: control socket %s: %s\n", control_path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // Printed once the control socket listens, so whoever waits for this line can connect at once.
  write_line(STDOUT_FILENO, "PORT " + bus->port_path());

  std::string stdin_buffer;
  bool stdin_open = true;
  std::map<int, std::string> clients;  // control connections and their partial lines
  bool quit = false;
  while (!quit) {
    std::vector<pollfd> fds;
    fds.push_back({signal_pipe[0], POLLIN, 0});
    if (stdin_open) fds.push_back({STDIN_FILENO, POLLIN, 0});
    if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
    for (auto& [fd, _] : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      // After SIGINT or SIGTERM the byte is in the pipe by now, so the next poll returns at once.
      if (errno == EINTR) continue;
      break;
    }
    std::vector<int> closed;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == signal_pipe[0]) {
        // The rest of the round still runs, but the line loop below takes no more commands.
        quit = true;
        continue;
      }
      if (p.fd == listen_fd) {
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients[c] = {};
        continue;
      }
      // One read per wake-up: poll has reported this descriptor, so there is something to collect,
      // and a source with much input does not keep the others from their turn.
      char buf[4096];
      ssize_t k = ::read(p.fd, buf, sizeof buf);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::string& pending = p.fd == STDIN_FILENO ? stdin_buffer : clients[p.fd];
      // End of input or a failed read; a last line without a newline is dropped.
      if (k <= 0) {
        if (p.fd == STDIN_FILENO) {
          stdin_open = false;
          // Without a control socket, the end of standard input ends the tool.
          if (listen_fd < 0) quit = true;
        } else {
          // Closed after the pass, so that no number in fds gets a new owner while the pass goes
          // on.
          closed.push_back(p.fd);
        }
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(k));
      // Input holding one and a half lines runs the first and keeps the half for the next read.
      // After a quit, the remaining lines are not run.
      for (std::size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines get no answer, so a client must not wait for one.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        auto result = run_command(*bus, line);
        write_line(p.fd == STDIN_FILENO ? STDOUT_FILENO : p.fd, result.answer);
        // Set after the answer has been written, so the one who asked still gets it.
        if (result.quit) quit = true;
      }
    }
    for (int fd : closed) {
      ::close(fd);
      clients.erase(fd);
    }
  }
  for (auto& [fd, _] : clients) ::close(fd);
  if (listen_fd >= 0) {
    ::close(listen_fd);
    ::unlink(control_path.c_str());
  }
  // Stops the bus thread and removes the --link symlink before the process ends.
  bus.reset();
  return 0;
}
