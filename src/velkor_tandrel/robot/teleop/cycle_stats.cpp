/*
 * Keeps the period and work time of a loop's latest cycles and turns them into rate, percentile
 * and jitter figures. add_first and add feed two ring buffers under the mutex; figures copies them
 * out and computes after unlocking, so the loop does not wait for the arithmetic.
 */
#include "velkor_tandrel/robot/teleop/cycle_stats.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velkor::teleop {
namespace {

// next stays 0 while the ring fills, so the oldest value is overwritten first: with a window of 3,
// the fourth value lands in slot 0 and next becomes 1.
void put(std::vector<double>& ring, std::size_t& next, std::size_t window, double value) {
    if (ring.size() < window) {
        ring.push_back(value);
        return;
    }
    ring[next] = value;
    next = (next + 1) % window;
}

// The q-quantile (0..1) by the nearest rank; 0 for no values.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    // Five values at q = 0.5 give rank ceil(2.5) = 3, so index 2; the lower bound of 1 keeps q = 0
    // from wrapping below index 0.
    const std::size_t index = std::clamp<std::size_t>(rank, 1, values.size()) - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

}  // namespace

CycleStats::CycleStats(double asked_period_s, std::size_t window)
    : asked_period_s_(asked_period_s), window_(std::max<std::size_t>(window, 1)) {}

void CycleStats::add(double period_s, double work_s) {
    std::lock_guard lock(mutex_);
    put(periods_, next_period_, window_, period_s);
    put(works_, next_work_, window_, work_s);
    ++cycles_;
}

void CycleStats::add_first(double work_s) {
    std::lock_guard lock(mutex_);
    // Only works_ grows here, which is why each ring has its own next position.
    put(works_, next_work_, window_, work_s);
    ++cycles_;
}

CycleFigures CycleStats::figures() const {
    std::vector<double> periods;
    std::vector<double> works;
    CycleFigures out;
    {
        std::lock_guard lock(mutex_);
        periods = periods_;
        works = works_;
        out.cycles = cycles_;
    }
    std::vector<double> jitters;
    for (double period : periods) jitters.push_back(std::abs(period - asked_period_s_));
    const double total = std::accumulate(periods.begin(), periods.end(), 0.0);
    // Four periods of 0.02 s sum to 0.08 s and give 50 Hz.
    out.rate_hz = total > 0.0 ? static_cast<double>(periods.size()) / total : 0.0;
    out.period_p50_ms = quantile(periods, 0.50) * 1000.0;
    out.period_p99_ms = quantile(periods, 0.99) * 1000.0;
    out.jitter_p50_ms = quantile(jitters, 0.50) * 1000.0;
    out.jitter_p99_ms = quantile(jitters, 0.99) * 1000.0;
    out.work_p50_ms = quantile(works, 0.50) * 1000.0;
    out.work_p99_ms = quantile(works, 0.99) * 1000.0;
    return out;
}

}  // namespace velkor::teleop
