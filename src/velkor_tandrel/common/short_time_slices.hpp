#pragma once
// Asks the scheduler to treat the calling thread as one that runs in short bursts. On Linux
// 6.12 and later a thread with a short time slice, once woken, takes the processor from a
// thread with a long one instead of waiting for it to use up its slice, which can take a
// whole timer tick (4 ms at 250 Hz). The threads that pass a command on to the servos and
// their answers back want exactly that: each wake-up otherwise may add milliseconds to a
// key press. Gives no extra processor time (the thread's weight stays its nice value's).
// Elsewhere, or on older kernels, nothing changes. Header-only so that the virtual servo
// bus, which links no program library, can use it too. Threads: the calling one.
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace velkor {

// The slice the kernel accepts at its shortest; longer than one servo transaction's work.
inline constexpr unsigned long short_time_slice_ns = 100'000;

// True when the kernel took the request.
inline bool ask_for_short_time_slices() {
#if defined(__linux__) && defined(SYS_sched_setattr)
    // The kernel's `struct sched_attr`, as of its first version (48 bytes).
    struct {
        std::uint32_t size;
        std::uint32_t sched_policy;
        std::uint64_t sched_flags;
        std::int32_t sched_nice;
        std::uint32_t sched_priority;
        std::uint64_t sched_runtime;
        std::uint64_t sched_deadline;
        std::uint64_t sched_period;
    } attributes{};
    attributes.size = sizeof(attributes);
    attributes.sched_policy = 0;  // SCHED_OTHER, the default policy
    attributes.sched_nice = static_cast<std::int32_t>(::getpriority(PRIO_PROCESS, 0));
    attributes.sched_runtime = short_time_slice_ns;
    return ::syscall(SYS_sched_setattr, 0, &attributes, 0) == 0;
#else
    return false;
#endif
}

}  // namespace velkor
