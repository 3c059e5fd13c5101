#pragma once
// The figures of a periodic loop over its latest cycles: the rate it reaches, its cycle
// period's median and 99th percentile, its jitter (how far a period strays from the one
// asked for) and how long each cycle's work took.
// Thread: one writer (the loop's thread) and any readers; one mutex, held for a copy.
#include <cstddef>
#include <mutex>
#include <vector>

namespace velkor::teleop {

struct CycleFigures {
    double rate_hz = 0.0;          // cycles per second over the window
    double period_p50_ms = 0.0;
    double period_p99_ms = 0.0;
    double jitter_p50_ms = 0.0;    // |period - asked period|
    double jitter_p99_ms = 0.0;
    double work_p50_ms = 0.0;      // time from a cycle's start to the end of its work
    double work_p99_ms = 0.0;
    std::size_t cycles = 0;        // cycles since the loop started
};

class CycleStats {
public:
    // `window` cycles are kept (at least one).
    CycleStats(double asked_period_s, std::size_t window = 1000);

    // One cycle: the time since the previous cycle's start (absent for the first) and the
    // time its work took.
    void add(double period_s, double work_s);
    void add_first(double work_s);
    CycleFigures figures() const;

private:
    const double asked_period_s_;
    const std::size_t window_;
    mutable std::mutex mutex_;
    std::vector<double> periods_;  // ring buffers of the latest `window_` cycles
    std::vector<double> works_;
    std::size_t next_period_ = 0;
    std::size_t next_work_ = 0;
    std::size_t cycles_ = 0;
};

}  // namespace velkor::teleop
