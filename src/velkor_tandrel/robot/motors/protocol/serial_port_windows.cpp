// Serial port on Windows through the Win32 communications API: overlapped-free, with
// per-call read time-outs taken from the caller's deadline.
#if defined(_WIN32)

#include "velkor_tandrel/robot/motors/protocol/serial_port.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace velkor::protocol {

struct SerialPort::Native {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

DWORD remaining_ms(SerialPort::Clock::time_point deadline) {
    // Rounding up keeps a wait from ending early: 0.3 ms left becomes 1 ms. A deadline already
    // passed gives 0, which set_timeouts() raises to 1.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SerialPort::Clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// Reads return what has arrived once `read_ms` passed, or at once when bytes are there;
// a write gives up after `write_ms`.
bool set_timeouts(HANDLE handle, DWORD read_ms, DWORD write_ms) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    // This read mode, with both fields above at MAXDWORD, needs a constant greater than zero, so
    // even an expired deadline allows a wait of about 1 ms.
    timeouts.ReadTotalTimeoutConstant = read_ms > 0 ? read_ms : 1;
    // With the multiplier left at zero, a zero here would mean no time-out at all, and a blocked
    // line could hold the write forever.
    timeouts.WriteTotalTimeoutConstant = write_ms > 0 ? write_ms : 1;
    return SetCommTimeouts(handle, &timeouts) != 0;
}

}  // namespace

SerialPort::SerialPort() : native(std::make_unique<Native>()) {}
SerialPort::~SerialPort() { close(); }

bool SerialPort::open(const std::string& name, int baud) {
    // Reopening drops the earlier port first, so a failed open leaves the object closed.
    close();
    failure.clear();
    // "COM10" and above need the device namespace prefix.
    const std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
    // Share mode 0 makes the port exclusive to this handle. Without the overlapped flag, reads and
    // writes block until they finish or time out.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        failure = error == ERROR_ACCESS_DENIED ? "in use by another program" : "Windows error " + std::to_string(error);
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Fails for a device that is not a serial port. On success it fills in the driver's current
    // settings, so fields not assigned below keep valid values.
    if (!GetCommState(handle, &dcb)) {
        failure = "not a serial port";
        CloseHandle(handle);
        return false;
    }
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Every setting the line depends on, not what the last program left: with
    // fAbortOnError a single framing error (a scan at the wrong rate) would stop all I/O.
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // These time-outs are only a starting point: write_all() and read_some() set their own before
    // each transfer.
    if (!SetCommState(handle, &dcb) || !set_timeouts(handle, 1, 1000)) {
        failure = "the driver refused the line settings";
        CloseHandle(handle);
        return false;
    }
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    // Stored only once every step has succeeded; the failure paths above close the local handle
    // themselves, so is_open() implies a configured port.
    native->handle = handle;
    return true;
}

void SerialPort::close() {
    if (native->handle != INVALID_HANDLE_VALUE) CloseHandle(native->handle);
    // Resetting the handle makes a second close() harmless, such as the destructor's after an
    // explicit one.
    native->handle = INVALID_HANDLE_VALUE;
}

bool SerialPort::is_open() const { return native->handle != INVALID_HANDLE_VALUE; }

bool SerialPort::set_baud_rate(int baud) {
    if (!is_open()) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Reads the current settings first so that only the rate changes and the framing and flow
    // control from open() stay.
    if (!GetCommState(native->handle, &dcb)) return false;
    dcb.BaudRate = static_cast<DWORD>(baud);
    return SetCommState(native->handle, &dcb) != 0;
}

int SerialPort::baud_rate() const {
    if (!is_open()) return 0;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    return GetCommState(native->handle, &dcb) ? static_cast<int>(dcb.BaudRate) : 0;
}

void SerialPort::discard_input() {
    // Clears the receive buffer only; output still waiting to be sent is kept.
    if (is_open()) PurgeComm(native->handle, PURGE_RXCLEAR);
}

bool SerialPort::write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    if (!is_open()) return false;
    // Time-outs belong to the handle, not to one call, so they are set again from this deadline
    // before writing.
    if (!set_timeouts(native->handle, 1, remaining_ms(deadline))) return false;
    DWORD written = 0;
    // A write that times out can end with only part of the bytes sent, so the count is checked as
    // well as the result.
    return WriteFile(native->handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

long SerialPort::read_some(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    if (!is_open()) return -1;
    if (!set_timeouts(native->handle, remaining_ms(deadline), 1000)) return -1;
    DWORD count = 0;
    // A read that times out still succeeds, with a count of 0, which keeps a passed deadline
    // distinct from the -1 of an I/O error.
    if (!ReadFile(native->handle, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) return -1;
    return static_cast<long>(count);
}

}  // namespace velkor::protocol

#endif  // _WIN32
