// Kept apart: the kernel's termios2 definitions clash with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace velkor::sim::test {

bool set_custom_baud(int fd, int baud) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~CBAUD;
  t.c_cflag |= BOTHER;
  t.c_ispeed = t.c_ospeed = static_cast<unsigned>(baud);
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace velkor::sim::test
