#pragma once
// Which serial ports lead to the program's own virtual arms, so that everything a user reads
// about those arms (the state's connection, console lines, an episode's sidecar) says they
// are virtual, and the calibration files in force are the virtual arms' own.
// Thread: any thread; one mutex guards the ports, held only to copy or compare them.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::virtual_mark {

inline constexpr const char* kConsolePrefix = "[Virtual] ";

namespace detail {
struct Marks {
    std::mutex mutex;
    std::vector<std::string> ports;
    std::string leader_port;
};
inline Marks& marks() {
    static Marks instance;
    return instance;
}
}  // namespace detail

// The virtual arms' ports from now on: the follower's and the leader's.
inline void set_ports(const std::string& follower_port, const std::string& leader_port) {
    auto& marks = detail::marks();
    std::lock_guard lock(marks.mutex);
    marks.ports = {follower_port, leader_port};
    marks.leader_port = leader_port;
}

// No virtual arm from now on.
inline void clear() {
    auto& marks = detail::marks();
    std::lock_guard lock(marks.mutex);
    marks.ports.clear();
    marks.leader_port.clear();
}

// The virtual leader's port, empty while no virtual arm is on.
inline std::string leader_port() {
    auto& marks = detail::marks();
    std::lock_guard lock(marks.mutex);
    return marks.leader_port;
}

inline bool on() {
    auto& marks = detail::marks();
    std::lock_guard lock(marks.mutex);
    return !marks.ports.empty();
}

inline bool is_virtual_port(const std::string& port) {
    auto& marks = detail::marks();
    std::lock_guard lock(marks.mutex);
    return !port.empty() && std::find(marks.ports.begin(), marks.ports.end(), port) != marks.ports.end();
}

// What every console and log line starts with while the virtual arms are on.
inline const char* console_prefix() { return on() ? kConsolePrefix : ""; }

}  // namespace velkor::virtual_mark
