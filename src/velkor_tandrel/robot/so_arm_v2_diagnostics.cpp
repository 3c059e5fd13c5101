// SOArm100AdapterV2: the health report of the servos and the bus, the state rate, the lowest
// voltage each servo showed lately, and the connection's lost-arm state.
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <algorithm>

namespace velkor {
namespace {

using Clock = std::chrono::steady_clock;
// refresh_status trims status_times_ with its own constant of the same length; a longer window
// here would find the older times already dropped.
constexpr auto kRateWindow = std::chrono::seconds(2);

nlohmann::ordered_json bus_json(const BusCounters& counters, double state_rate) {
    return {{"reads", counters.reads},
            {"failed_reads", counters.failed_reads},
            {"retries", counters.retries},
            {"timeouts", counters.timeouts},
            {"bad_checksums", counters.bad_checksums},
            {"last_error", counters.last_error},
            {"state_rate_hz", state_rate},
            {"read_p50_ms", counters.read_p50_ms},
            {"read_p99_ms", counters.read_p99_ms}};
}

}  // namespace

// Status reads per second over the latest 2 s up to now: reads that stop let it fall to 0
// instead of keeping the rate they had.
double SOArm100AdapterV2::state_rate() const {
    const auto now = Clock::now();
    // The times are stored oldest first, so the first match starts the window. Trimming happens
    // only on a successful read, so old entries can remain here once reads stop.
    const auto first = std::find_if(status_times_.begin(), status_times_.end(),
                                    [&](const Clock::time_point& at) { return now - at <= kRateWindow; });
    const auto count = std::distance(first, status_times_.end());
    // This also keeps first from being dereferenced when no time lies in the window.
    if (count < 2) return 0.0;
    // The span ends at now, not at the last read. Reads at 0, 0.5 and 1.0 s give 2 / 1.0 = 2 Hz
    // when asked at 1.0 s, but 2 / 2.0 = 1 Hz when asked at 2.0 s.
    const double span = std::chrono::duration<double>(now - *first).count();
    return span > 0 ? static_cast<double>(count - 1) / span : 0.0;
}

// Keeps each answering servo's voltage readings of the last VOLTAGE_WINDOW: their lowest shows
// a supply that sags under load, which a reading at rest hides. mutex_ held by the caller.
void SOArm100AdapterV2::note_voltages(const std::vector<ServoHealth>& servos, Clock::time_point now) {
    for (std::size_t i = 0; i < servos.size() && i < voltages_seen_.size(); ++i) {
        auto& seen = voltages_seen_[i];
        // A silent servo adds no reading, yet its older ones still age out below.
        if (servos[i].answered) seen.emplace_back(now, servos[i].voltage);
        while (!seen.empty() && now - seen.front().first > VOLTAGE_WINDOW) seen.pop_front();
    }
}

// Takes no lock itself: the caller holds mutex_ and passes an index within health_.
SOArm100AdapterV2::Json SOArm100AdapterV2::servo_json(std::size_t i) const {
    const auto& h = health_[i];
    // A silent servo's figures become null, so a leftover number is not taken for a reading.
    const auto known = [&](Json value) { return h.answered ? value : Json(nullptr); };
    Json lowest = nullptr;
    // The empty check matters because min_element would return end(), which must not be
    // dereferenced.
    if (h.answered && i < voltages_seen_.size() && !voltages_seen_[i].empty())
        lowest = std::min_element(voltages_seen_[i].begin(), voltages_seen_[i].end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; })
                     ->second;
    return Json{{"id", h.id},
                {"name", h.name},
                {"answering", h.answered},
                {"voltage", known(h.voltage)},
                {"voltage_min", lowest},
                {"temperature", known(h.temperature)},
                {"load", known(h.load_percent)},
                {"current_ma", known(h.current_ma)},
                {"speed", known(h.speed)},
                {"moving", known(h.moving)},
                {"torque", h.answered && i < torque_.size() && torque_[i] ? Json(*torque_[i]) : Json(nullptr)},
                {"status", known(status_bit_names(h.status))}};
}

SOArm100AdapterV2::Json SOArm100AdapterV2::diagnostics() const {
    const auto bus = motors_bus();
    const BusCounters counters = bus ? bus->counters() : BusCounters{};
    // One lock covers all that follows, so the sections describe the same moment. The helpers
    // called under it must not lock mutex_ again.
    std::lock_guard lock(mutex_);
    auto servos = Json::array();
    // mark_lost leaves health_ filled, so connected_ decides whether its readings are shown. After
    // a new connection the list stays empty until the first status read.
    if (connected_)
        for (std::size_t i = 0; i < health_.size(); ++i) servos.push_back(servo_json(i));
    Json supply = nullptr;
    // Supply stays null when the class could not be read or has no band.
    if (connected_ && protection_.supply())
        if (const auto band = supply_band(*protection_.supply()))
            supply = Json{{"nominal", band->nominal}, {"low", band->low}, {"high", band->high}};
    auto in_force = Json::array();
    if (connected_)
        for (const auto& action : protection_.active()) in_force.push_back(action.to_json());
    // The settings are reported even without an arm; only the active list depends on the
    // connection.
    auto protection = protection_.settings().to_json();
    protection["active"] = in_force;
    return Json{{"servos", servos},
                {"bus", bus_json(counters, connected_ ? state_rate() : 0.0)},
                {"supply", supply},
                {"protection", protection},
                {"connection", connection_json()}};
}

SOArm100AdapterV2::Json SOArm100AdapterV2::connection_health() const {
    std::lock_guard lock(mutex_);
    return connection_json();
}

// Expects mutex_ to be held, which lets diagnostics call it inside its own lock. The lost entry is
// null after a fresh connection and an object with port, reason and kind after a loss.
SOArm100AdapterV2::Json SOArm100AdapterV2::connection_json() const {
    return Json{{"connected", connected_}, {"port", port_ ? Json(*port_) : Json(nullptr)}, {"lost", lost_}};
}

}  // namespace velkor
