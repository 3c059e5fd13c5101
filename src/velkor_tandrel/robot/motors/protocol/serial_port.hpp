#pragma once
// A serial port opened and configured by the program itself: raw 8N1, no flow control,
// any baud rate the driver accepts (1,000,000 baud included). termios on Linux and macOS,
// the Win32 communications API on Windows, behind one interface.
//
// Threads: one thread at a time (the owning bus's worker). Every read is bounded by a
// deadline given by the caller; nothing here blocks without one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velkor::protocol {

class SerialPort {
public:
    using Clock = std::chrono::steady_clock;

    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `name` raw at `baud`. False when the device cannot be opened or configured;
    // `open_failure` then says why, in words for the user.
    bool open(const std::string& name, int baud);
    const std::string& open_failure() const { return failure; }
    void close();
    bool is_open() const;

    // Sets the line rate. False when the driver refuses it.
    bool set_baud_rate(int baud);
    // The rate the driver reports now (0 when closed).
    int baud_rate() const;

    // Drops bytes received but not yet read; answers still on their way are not affected.
    void discard_input();
    // Writes every byte; false on an I/O error or when the line stays blocked past `deadline`.
    bool write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
    // Reads what has arrived, waiting until `deadline` for at least one byte.
    // Returns the count read, 0 when the deadline passed, -1 on an I/O error.
    long read_some(std::span<std::uint8_t> buffer, Clock::time_point deadline);

private:
    struct Native;
    std::unique_ptr<Native> native;
    std::string failure;
};

}  // namespace velkor::protocol
