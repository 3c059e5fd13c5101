// Only the kernel's termios2 definitions are used here (they clash with <termios.h>).
#include "sim/pty.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velkor::sim {

namespace {

// Takes the message from errno, so errno must still be that of the failed call; cleanup before
// this has to save and restore it.
std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error("virtual bus: " + what + ": " + std::strerror(errno));
}

// Opens one master and unlocks its slave; returns its fd and fills `path`.
int open_master(std::string& path) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw sys_error("posix_openpt");
  char name[128];
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    throw sys_error("pseudo-terminal setup");
  }
  path = name;
  return fd;
}

int speed_of_cbaud(unsigned cbaud) {
  switch (cbaud) {
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B500000: return 500000;
    case B576000: return 576000;
    case B921600: return 921600;
    case B1000000: return 1000000;
    case B1152000: return 1152000;
    case B1500000: return 1500000;
    case B2000000: return 2000000;
    case B9600: return 9600;
    default: return 0;
  }
}

}  // namespace

// Gets a wanted number by opening masters until it comes up, keeping the misses open so that the
// same number is not handed out again. With 5 and 6 free below a wanted 7, it opens 5, 6 and 7,
// keeps 7 and closes the others.
Pty open_pty(const std::string& wanted_path) {
  Pty pty;
  std::vector<int> extra;  // masters opened while looking for the wanted number
  pty.master = open_master(pty.path);
  for (int attempt = 0; !wanted_path.empty() && pty.path != wanted_path && attempt < 64; ++attempt) {
    std::string next_path;
    int next = -1;
    try {
      next = open_master(next_path);
    } catch (const std::exception&) {
      // The master already in hand still works, so running out of terminals ends the search, not
      // the call.
      break;
    }
    extra.push_back(pty.master);
    pty.master = next;
    pty.path = next_path;
  }
  if (!wanted_path.empty() && pty.path != wanted_path && !extra.empty()) {
    // Not available: keep the first one (lowest number) and drop the rest.
    extra.push_back(pty.master);
    // The last master has joined the list and the first now leaves it, so the loop below closes
    // all but the first.
    pty.master = extra.front();
    extra.erase(extra.begin());
    char name[128];
    // pty.path still names the last master tried, so the name is asked for again.
    if (::ptsname_r(pty.master, name, sizeof name) == 0) pty.path = name;
  }
  for (int fd : extra) ::close(fd);

  pty.own_slave = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (pty.own_slave < 0) {
    int saved = errno;
    ::close(pty.master);
    errno = saved;
    throw sys_error("open " + pty.path);
  }
  termios2 t{};
  if (::ioctl(pty.own_slave, TCGETS2, &t) == 0) {
    // Raw 8N1 at 1,000,000 baud, as a serial adapter comes up.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~OPOST;
    // With ECHO left on, the simulator's answers would come back to it as host input; with ICANON,
    // the host would get bytes only after a line end.
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | CBAUD | CSTOPB);
    t.c_cflag |= CS8 | CREAD | CLOCAL | B1000000;
    t.c_ispeed = t.c_ospeed = 1000000;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::ioctl(pty.own_slave, TCSETS2, &t);
  }
  // The bus thread reads the master until nothing is left, which would hang on a blocking
  // descriptor.
  int flags = ::fcntl(pty.master, F_GETFL);
  ::fcntl(pty.master, F_SETFL, flags | O_NONBLOCK);
  return pty;
}

void close_pty(Pty& pty) {
  if (pty.master >= 0) ::close(pty.master);
  if (pty.own_slave >= 0) ::close(pty.own_slave);
  // With -1 in both, a second call closes nothing and open() turns false.
  pty.master = pty.own_slave = -1;
}

int read_host_baud(int master) {
  termios2 t{};
  if (::ioctl(master, TCGETS2, &t) != 0) return 0;
  unsigned cbaud = t.c_cflag & CBAUD;
  // The numeric speed is preferred; the table of constants serves only when that speed is 0.
  if (cbaud == BOTHER || t.c_ospeed != 0) return static_cast<int>(t.c_ospeed);
  return speed_of_cbaud(cbaud);
}

}  // namespace velkor::sim
