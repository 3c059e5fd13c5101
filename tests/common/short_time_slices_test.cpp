#include "velkor_tandrel/common/short_time_slices.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace velkor {
namespace {

#if defined(__linux__)
// The calling thread's time slice as the kernel shows it, in ns; absent on kernels that
// do not show it.
std::optional<unsigned long> own_time_slice_ns() {
    std::ifstream sched("/proc/thread-self/sched");
    for (std::string line; std::getline(sched, line);) {
        if (line.rfind("se.slice ", 0) != 0) continue;
        return std::stoul(line.substr(line.find(':') + 1));
    }
    return std::nullopt;
}

TEST(ShortTimeSlices, TheThreadGetsTheShortSliceAndKeepsItsNiceValue) {
    std::thread([] {
        // A user may start the program with nice: the request must not take it away.
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 3), 0);
        EXPECT_TRUE(ask_for_short_time_slices());
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 3);
        if (auto slice = own_time_slice_ns()) {
            EXPECT_EQ(*slice, short_time_slice_ns);
        }
    }).join();
}
#endif

}  // namespace
}  // namespace velkor
