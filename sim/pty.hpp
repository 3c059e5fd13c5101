// The pseudo-terminal the simulated bus lives on.
#pragma once

#include <string>

namespace velkor::sim {

struct Pty {
  int master = -1;      // the simulator's side, non-blocking
  int own_slave = -1;   // held open so the master never sees a hang-up between host opens
  std::string path;     // /dev/pts/N, what the host opens
  bool open() const { return master >= 0; }
};

// Opens a pseudo-terminal in raw mode at 1,000,000 baud. When `wanted_path` is given, tries
// (a bounded number of times) to get that same /dev/pts/N back. Throws std::runtime_error.
Pty open_pty(const std::string& wanted_path = {});
void close_pty(Pty& pty);

// The host's rate as set on the slave, read from the master side (the pty's termios is
// shared by both sides). Uses the termios2 form, so rates without a Bnnn constant
// (250000, 128000) set with BOTHER read back exactly. 0 when it cannot be read.
int read_host_baud(int master);

}  // namespace velkor::sim
