#pragma once
// The serial-port layer's enumeration as motor setup sees it: each port's device name,
// description and USB product id, in the order the operating system lists them.
// Thread: any; each call enumerates afresh and keeps no state.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

struct SerialPortListing {
    std::string device;               // the name a port is opened with ("/dev/ttyUSB0", "COM3")
    std::string description;          // may be empty
    std::optional<int> product_id;    // USB product id; absent for ports without USB information
};

using PortEnumeration = std::function<std::vector<SerialPortListing>()>;

// The machine's serial ports through libserialport. Throws OSError when the enumeration fails.
std::vector<SerialPortListing> enumerate_serial_ports();

}  // namespace velkor
