#pragma once
// The one event loop of the process, as the rest of the program sees it (no Asio types).
// Thread: `post` and `on_loop_thread` from any thread; the rest from the loop thread.
#include <chrono>
#include <functional>
#include <memory>

namespace velkor::server {

class RepeatingTask {
public:
    virtual ~RepeatingTask() = default;
    virtual void cancel() = 0;  // the body does not run again once this returns
};

class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual bool on_loop_thread() const = 0;
    virtual void post(std::function<void()> work) = 0;
    // Runs `body` after `first_delay`, then again `pause` after each run ends (a pause,
    // not a schedule). An exception from `body` is printed and the loop goes on.
    virtual std::shared_ptr<RepeatingTask> repeat(std::chrono::milliseconds first_delay,
                                                  std::chrono::milliseconds pause,
                                                  std::function<void()> body) = 0;
};

}  // namespace velkor::server
