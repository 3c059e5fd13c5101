/*
 * Lists the machine's serial ports and picks the one most likely to lead to the arm. Linux and
 * macOS scans filter the entry names of the device directory, while the Windows scan relies on the
 * port enumeration. Detection looks for a matching USB product id in the enumeration first, then
 * falls back to names and finally to the first scanned port. The overloads without arguments pass
 * the real machine's sources to those taking a `PortSources`, so the choosing itself depends just
 * on the callbacks it is handed.
 */
#include "velkor_tandrel/robot/usb_scanner.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/errors.hpp"

#include <fmt/format.h>
#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velkor {
namespace {

namespace fs = std::filesystem;

// Compared with the start of an entry name: "ttyUSB0" passes, "tty0" does not.
constexpr std::string_view kLinuxPrefixes[] = {"ttyUSB", "ttyACM", "ttyS"};
// ttyS is a built-in UART (a PC's COM port, a board's console), not a USB device.
constexpr std::string_view kLinuxBuiltInPrefix = "ttyS";
// The macOS device patterns "/dev/cu.usbserial*" etc. reduced to the fragment that an entry
// name must contain.
constexpr std::string_view kMacFragments[] = {"cu.usbserial",      "cu.usbmodem",
                                              "tty.usbserial",     "tty.usbmodem",
                                              "cu.SLAB_USBtoUART", "tty.SLAB_USBtoUART"};
// Whole entry names, tested for existence one by one, so they can be found even when listing the
// directory throws.
constexpr std::string_view kMacFixedNames[] = {"cu.usbserial", "cu.usbmodem", "tty.usbserial",
                                               "tty.usbmodem"};
// Must stay lower case, because `has_name_keyword` lowers the text before it compares.
constexpr std::string_view kNameKeywords[] = {"usb", "ch340", "cu.usbmodem", "tty.usbserial"};
// Gives COM1 to COM20 when Windows has no enumeration to ask.
constexpr int kWindowsFallbackCount = 20;

std::string lower(std::string text) {
    // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
    // which a plain `char` may hold for bytes beyond ASCII.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string device_path(const PortSources& sources, std::string_view name) {
    return sources.device_dir + "/" + std::string(name);
}

std::vector<PortInfo> scan_linux(const PortSources& sources) {
    std::vector<PortInfo> ports;
    // A missing device directory means no ports, not an error.
    if (!sources.path_exists(sources.device_dir)) return ports;
    // A listing failure reaches the caller: on Linux "/dev" should always be readable.
    sources.list_directory(sources.device_dir, [&](const std::string& name) {
        const bool serial = std::any_of(std::begin(kLinuxPrefixes), std::end(kLinuxPrefixes),
                                        [&](std::string_view prefix) { return name.starts_with(prefix); });
        const std::string path = device_path(sources, name);
        // The description matters to later stages: "/dev/ttyACM0" holds no name keyword itself and
        // is matched through "USB Serial Port", while "/dev/ttyS0" with "Serial Port" matches
        // none.
        const bool built_in = name.starts_with(kLinuxBuiltInPrefix);
        // The entry may have vanished since it was listed, or be a link whose target is gone.
        if (serial && sources.path_exists(path)) ports.push_back({path, built_in ? "Serial Port" : "USB Serial Port"});
    });
    return ports;
}

std::vector<PortInfo> scan_macos(const PortSources& sources) {
    std::vector<PortInfo> ports;
    if (sources.path_exists(sources.device_dir)) {
        try {
            sources.list_directory(sources.device_dir, [&](const std::string& name) {
                const bool wanted = std::any_of(std::begin(kMacFragments), std::end(kMacFragments),
                                                [&](std::string_view fragment) { return contains(name, fragment); });
                const std::string path = device_path(sources, name);
                if (wanted && sources.path_exists(path)) ports.push_back({path, "USB Serial Device"});
            });
        } catch (const std::exception&) {
            // A partly listed directory still gives the ports found so far.
        }
    }
    for (std::string_view name : kMacFixedNames) {
        const std::string path = device_path(sources, name);
        if (sources.path_exists(path)) ports.push_back({path, "USB Serial Port"});
    }
    return ports;
}

std::vector<PortInfo> scan_windows(const PortSources& sources) {
    std::vector<PortInfo> ports;
    // An absent enumeration and an empty one differ: absent yields guessed COM names that nobody
    // has checked, empty yields no ports.
    const auto enumerated = sources.enumerate();
    if (!enumerated) {
        for (int i = 1; i <= kWindowsFallbackCount; ++i) ports.push_back({fmt::format("COM{}", i), "Serial Port"});
        return ports;
    }
    for (const auto& port : *enumerated) ports.push_back({port.device, port.description});
    return ports;
}

// False for a port without a product id, so ports that are not USB never match.
bool is_arm_pid(const std::optional<int>& pid) {
    return pid && std::find(std::begin(SO100_PIDS), std::end(SO100_PIDS), *pid) != std::end(SO100_PIDS);
}

bool has_name_keyword(const PortInfo& port) {
    const std::string name = lower(port.port);
    const std::string description = lower(port.description);
    return std::any_of(std::begin(kNameKeywords), std::end(kNameKeywords), [&](std::string_view keyword) {
        return contains(name, keyword) || contains(description, keyword);
    });
}

// Fixed when the program is built. `scan_serial_ports` compares these exact strings, and "Unknown"
// gives an empty scan there.
std::string os_family() {
#if defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "Darwin";
#elif defined(__linux__)
    return "Linux";
#else
    return "Unknown";
#endif
}

std::optional<std::vector<EnumeratedPort>> enumerate_with_libserialport() {
    sp_port** list = nullptr;
    const sp_return result = sp_list_ports(&list);
    // No support on this platform is an ordinary answer that lets callers fall back to a scan;
    // other failures throw.
    if (result == SP_ERR_SUPP) return std::nullopt;
    if (result != SP_OK) {
        char* text = sp_last_error_message();
        // Copied before the library's text is released on the next line.
        const std::string message = text ? text : "unknown error";
        sp_free_error_message(text);
        throw OSError("Serial port enumeration failed: " + message);
    }
    std::vector<EnumeratedPort> ports;
    // The list ends with a null pointer instead of carrying a count.
    for (sp_port** it = list; *it != nullptr; ++it) {
        EnumeratedPort port;
        const char* name = sp_get_port_name(*it);
        const char* description = sp_get_port_description(*it);
        // The names belong to the list and die with it, so they are copied; a null pointer must
        // not reach `std::string`.
        port.device = name ? name : "";
        port.description = description ? description : "";
        int vid = 0;
        int pid = 0;
        // The call yields both ids, but just the product id is kept. `usb_pid` stays empty when
        // the port is not USB or its ids cannot be read.
        if (sp_get_port_transport(*it) == SP_TRANSPORT_USB && sp_get_port_usb_vid_pid(*it, &vid, &pid) == SP_OK)
            port.usb_pid = pid;
        ports.push_back(std::move(port));
    }
    sp_free_port_list(list);
    return ports;
}

void list_directory(const std::string& dir, const std::function<void(const std::string&)>& visit) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    // Stepping with an error code turns the iterator into the end iterator on failure, so the loop
    // stops either way and the error has to be tested afterwards. Names visited before the failure
    // have already been handed over.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) visit(it->path().filename().string());
    if (error) throw OSError(fmt::format("Cannot list '{}': {}", dir, error.message()));
}

bool path_exists(const std::string& path) {
    std::error_code error;
    // An entry that cannot be examined counts as absent, since this overload returns false on an
    // error.
    return fs::exists(path, error);
}

}  // namespace

nlohmann::ordered_json to_json(const std::vector<PortInfo>& ports) {
    // Starts as an array so that no ports gives `[]` and not `null`.
    auto list = nlohmann::ordered_json::array();
    for (const auto& port : ports) list.push_back({{"port", port.port}, {"description", port.description}});
    return list;
}

PortSources system_port_sources() {
    return PortSources{os_family(), enumerate_with_libserialport, "/dev", list_directory, path_exists};
}

std::vector<PortInfo> scan_serial_ports() { return scan_serial_ports(system_port_sources()); }

std::vector<PortInfo> scan_serial_ports(const PortSources& sources) {
    if (sources.os_family == "Darwin") return scan_macos(sources);
    if (sources.os_family == "Linux") return scan_linux(sources);
    if (sources.os_family == "Windows") return scan_windows(sources);
    return {};
}

std::optional<std::string> detect_robot_port() { return detect_robot_port(system_port_sources()); }

std::optional<std::string> detect_robot_port(const PortSources& sources) {
    // An empty enumeration does not end the search: it skips the product id stage and goes on to
    // the scan.
    const auto enumerated = sources.enumerate();
    if (!enumerated) {
        // Without an enumeration the first scanned port is taken with no keyword test, so the scan
        // order decides.
        const auto ports = scan_serial_ports(sources);
        if (ports.empty()) return std::nullopt;
        return ports.front().port;
    }
    for (const auto& port : *enumerated) {
        if (is_arm_pid(port.usb_pid)) {
            print_line(fmt::format("SO-100 detected on {} (PID: {})", port.device, *port.usb_pid));
            return port.device;
        }
    }
    // Reached when no product id matched. On Windows this asks for the enumeration a second time.
    const auto ports = scan_serial_ports(sources);
    for (const auto& port : ports) {
        if (has_name_keyword(port)) {
            print_line(fmt::format("Possible SO-100 detected on {} (name-based detection)", port.port));
            return port.port;
        }
    }
    if (ports.empty()) return std::nullopt;
    print_line(fmt::format("No SO-100 detected, using first available port: {}", ports.front().port));
    return ports.front().port;
}

std::vector<std::string> usb_serial_ports() { return usb_serial_ports(system_port_sources()); }

std::vector<std::string> usb_serial_ports(const PortSources& sources) {
    std::vector<std::string> ports;
    // An enumeration is final even when it holds no USB port; names are consulted just when there
    // is none.
    if (const auto enumerated = sources.enumerate()) {
        for (const auto& port : *enumerated)
            if (port.usb_pid) ports.push_back(port.device);
        return ports;
    }
    for (const auto& port : scan_serial_ports(sources)) {
        // The guessed Windows names, such as "COM1" with "Serial Port", do not contain "usb" and
        // drop out here.
        if (contains(lower(port.port), "usb") || contains(lower(port.description), "usb")) ports.push_back(port.port);
    }
    return ports;
}

bool same_serial_port(const std::string& a, const std::string& b) {
    // Settles equal names without touching the file system, so "COM3" or an unplugged device still
    // equals itself.
    if (a == b) return true;
    std::error_code error_a;
    std::error_code error_b;
    // Resolves links and fails for a path that does not exist; one failure makes the ports
    // different.
    const auto canonical_a = fs::canonical(a, error_a);
    const auto canonical_b = fs::canonical(b, error_b);
    return !error_a && !error_b && canonical_a == canonical_b;
}

std::optional<std::string> auto_connect_port() {
    const char* pinned = std::getenv("ROBOT_PORT");
    // Returned as it stands, without a check that the port exists or answers.
    if (pinned != nullptr && *pinned != '\0') return std::string(pinned);
    return detect_robot_port();
}

}  // namespace velkor
