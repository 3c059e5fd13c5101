#pragma once
// Port discovery: the machine's serial ports as the page shows them, and the one port that
// most likely leads to the arm's USB bus adapter.
//
// Threads: free functions without state; safe from any thread. They block the caller for
// one directory listing or one port enumeration (never open a port).
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

// USB product ids of the arm's adapter chip (CH340 family); the vendor id is not tested.
inline constexpr int SO100_PIDS[] = {21971, 29987};

// One serial port as shown to the browser.
struct PortInfo {
    std::string port;         // name the port is opened with: "/dev/ttyUSB0", "COM3"
    std::string description;  // "USB Serial Device", "USB Serial Port", "Serial Port" (built in) or the OS text
    bool operator==(const PortInfo&) const = default;
};

// {"port": ..., "description": ...} per port, in list order.
nlohmann::ordered_json to_json(const std::vector<PortInfo>& ports);

// One port of the serial-port layer's enumeration.
struct EnumeratedPort {
    std::string device;
    std::string description;
    std::optional<int> usb_pid;  // absent for ports that are not USB
};

// Everything discovery reads from the machine, replaceable so that every operating-system
// branch can be exercised anywhere.
struct PortSources {
    std::string os_family;  // "Linux", "Darwin", "Windows" or anything else
    // The serial-port layer's ports in its order; absent when the layer has no enumeration
    // on this machine. Throws for any other failure.
    std::function<std::optional<std::vector<EnumeratedPort>>()> enumerate;
    std::string device_dir = "/dev";
    // Calls `visit` with each entry name of `dir` in listing order; throws `OSError` when the
    // listing fails (possibly after some entries were visited).
    std::function<void(const std::string& dir, const std::function<void(const std::string&)>& visit)>
        list_directory;
    std::function<bool(const std::string& path)> path_exists;
};

// This machine: its OS family, libserialport's enumeration, the real "/dev".
PortSources system_port_sources();

std::vector<PortInfo> scan_serial_ports();
std::vector<PortInfo> scan_serial_ports(const PortSources& sources);

// A candidate port for the arm (by USB product id, then by name, then the first port), or
// absent when the machine lists no serial port. Prints which stage picked it.
std::optional<std::string> detect_robot_port();
std::optional<std::string> detect_robot_port(const PortSources& sources);

// The port the automatic connection tries: `ROBOT_PORT` when set and not empty (users with
// several serial devices pin the arm's port that way), else `detect_robot_port()`.
// May throw what detection throws; the caller's periodic scan catches it and tries again.
std::optional<std::string> auto_connect_port();

// The ports that lead to a USB serial adapter, in enumeration order: the enumeration's
// ports with a USB product id, or without an enumeration the scanned ports whose name or
// description says USB. Never a built-in UART such as /dev/ttyS0. Throws what the
// enumeration throws.
std::vector<std::string> usb_serial_ports();
std::vector<std::string> usb_serial_ports(const PortSources& sources);

// Two names of one device, such as /dev/serial/by-id/... and the /dev/ttyUSB0 it links to,
// are the same port. (std::filesystem::equivalent refuses to compare two devices.)
bool same_serial_port(const std::string& a, const std::string& b);

}  // namespace velkor
