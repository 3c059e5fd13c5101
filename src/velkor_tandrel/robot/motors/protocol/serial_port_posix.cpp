// Serial port on Linux and macOS. Linux configures the line through the kernel's termios2
// (any rate, 1,000,000 and 250,000 baud included, set as BOTHER); macOS through termios,
// with IOSSIOSPEED for rates that have no B-constant.
#if !defined(_WIN32)

#include "velkor_tandrel/robot/motors/protocol/serial_port.hpp"

#if defined(__linux__)
#include <asm/termbits.h>  // termios2; clashes with <termios.h>, so only this one
#include <linux/serial.h>  // serial_struct, ASYNC_LOW_LATENCY
#include <sys/ioctl.h>
#else
#include <IOKit/serial/ioss.h>
#include <sys/ioctl.h>
#include <termios.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velkor::protocol {

struct SerialPort::Native {
    int fd = -1;
};

namespace {

enum class Readiness { Ready, TimedOut, Failed };

#if defined(__APPLE__)

// macOS poll() does not support devices (its manual says so), so serial ports wait in
// select(). A hang-up shows as readable with nothing to read, which the reader handles.
Readiness wait_ready(int fd, short events, SerialPort::Clock::time_point deadline) {
    if (fd >= FD_SETSIZE) return Readiness::Failed;
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        const auto left = std::max(deadline - SerialPort::Clock::now(), SerialPort::Clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timeval timeout{static_cast<time_t>(seconds.count()),
                        static_cast<suseconds_t>(std::chrono::ceil<std::chrono::microseconds>(left - seconds).count())};
        const int ready = ::select(fd + 1, (events & POLLIN) ? &set : nullptr, (events & POLLOUT) ? &set : nullptr,
                                   nullptr, &timeout);
        if (ready > 0) return Readiness::Ready;
        if (ready == 0) return Readiness::TimedOut;
        if (errno != EINTR) return Readiness::Failed;
    }
}

#else

// poll() with the time left until `deadline`, to the microsecond where the system allows.
int poll_until(pollfd& entry, SerialPort::Clock::time_point deadline) {
    const auto left = std::max(deadline - SerialPort::Clock::now(), SerialPort::Clock::duration::zero());
#if defined(__linux__)
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    return ::ppoll(&entry, 1, &timeout, nullptr);
#else
    return ::poll(&entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
#endif
}

// Waits until `fd` is ready for `events` or the deadline passes. A hang-up or device error
// counts as failed, so a pulled cable ends the wait at once.
Readiness wait_ready(int fd, short events, SerialPort::Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll_until(entry, deadline);
        if (ready > 0) {
            if (entry.revents & events) return Readiness::Ready;
            return Readiness::Failed;  // POLLHUP, POLLERR or POLLNVAL only
        }
        if (ready == 0) return Readiness::TimedOut;
        if (errno != EINTR) return Readiness::Failed;
    }
}

#endif

#if defined(__linux__)

bool configure_raw(int fd, int baud) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL | BOTHER;
    tio.c_ispeed = tio.c_ospeed = static_cast<speed_t>(baud);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

bool apply_baud(int fd, int baud) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_cflag = (tio.c_cflag & ~CBAUD) | BOTHER;
    tio.c_ispeed = tio.c_ospeed = static_cast<speed_t>(baud);
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

int read_baud(int fd) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return static_cast<int>(tio.c_ospeed);
}

void flush_input(int fd) { ::ioctl(fd, TCFLSH, TCIFLUSH); }

// Some USB adapters hold received bytes until a latency timer runs out, 16 ms by default on
// FTDI chips: longer than the few milliseconds a servo's answer is waited for. Asked for low
// latency, their driver sets the timer to 1 ms. Ports without the setting (pseudo-terminals,
// most other adapters) refuse or ignore the request, which changes nothing.
void ask_for_low_latency(int fd) {
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
    serial.flags |= ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &serial);
}

#else  // macOS and other termios systems

bool apply_baud(int fd, int baud) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    if (::cfsetspeed(&tio, static_cast<speed_t>(baud)) == 0 && ::tcsetattr(fd, TCSANOW, &tio) == 0) return true;
    speed_t speed = static_cast<speed_t>(baud);  // a rate without a B-constant
    return ::ioctl(fd, IOSSIOSPEED, &speed) == 0;
}

bool configure_raw(int fd, int baud) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    return apply_baud(fd, baud);
}

int read_baud(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return 0;
    return static_cast<int>(::cfgetospeed(&tio));
}

void flush_input(int fd) { ::tcflush(fd, TCIFLUSH); }

void ask_for_low_latency(int) {}

#endif

}  // namespace

SerialPort::SerialPort() : native(std::make_unique<Native>()) {}
SerialPort::~SerialPort() { close(); }

bool SerialPort::open(const std::string& name, int baud) {
    close();
    failure.clear();
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure = std::strerror(errno);
        // The usual first-run trouble on Linux: serial devices belong to a group the user
        // is not in yet.
        if (errno == EACCES) failure += " (the user needs access to the device, on Linux usually the 'dialout' group)";
        return false;
    }
    if (!configure_raw(fd, baud)) {
        failure = errno == ENOTTY ? "not a serial port" : std::strerror(errno);
        ::close(fd);
        return false;
    }
    ask_for_low_latency(fd);
    flush_input(fd);
    native->fd = fd;
    return true;
}

void SerialPort::close() {
    if (native->fd >= 0) ::close(native->fd);
    native->fd = -1;
}

bool SerialPort::is_open() const { return native->fd >= 0; }

bool SerialPort::set_baud_rate(int baud) { return is_open() && apply_baud(native->fd, baud); }

int SerialPort::baud_rate() const { return is_open() ? read_baud(native->fd) : 0; }

void SerialPort::discard_input() {
    if (is_open()) flush_input(native->fd);
}

bool SerialPort::write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    if (!is_open()) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::write(native->fd, bytes.data() + sent, bytes.size() - sent);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_ready(native->fd, POLLOUT, deadline) != Readiness::Ready) return false;
        } else {
            return false;
        }
    }
    return true;
}

// With VMIN = VTIME = 0 a read without data gives 0 (or EAGAIN): poll tells waiting for
// bytes apart from a device that went away.
long SerialPort::read_some(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    if (!is_open()) return -1;
    bool polled_ready = false;
    for (;;) {
        const ssize_t count = ::read(native->fd, buffer.data(), buffer.size());
        if (count > 0) return static_cast<long>(count);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // Readable by poll yet nothing to read: the other end hung up (a pulled cable
        // reports POLLIN with POLLHUP), which must not spin until someone notices.
        if (count == 0 && polled_ready) return -1;
        if (Clock::now() >= deadline) return 0;
        switch (wait_ready(native->fd, POLLIN, deadline)) {
        case Readiness::Ready: polled_ready = true; continue;
        case Readiness::TimedOut: return 0;
        case Readiness::Failed: return -1;
        }
    }
}

}  // namespace velkor::protocol

#endif  // !_WIN32
