#pragma once
// The `EventLoop` facade over the server's io_context. Thread: `post` and `on_loop_thread`
// from any thread; `repeat` from any thread (the task starts on the loop); `cancel` of a
// task from the loop thread for the exact guarantee, from elsewhere the body may run once
// more if it was already started.
#include "velkor_tandrel/server/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

namespace velkor::server {

class AsioEventLoop : public EventLoop {
public:
    explicit AsioEventLoop(boost::asio::io_context& context) : context_(context) {}

    void set_loop_thread(std::thread::id id) { loop_thread_ = id; }
    bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_.load(); }
    void post(std::function<void()> work) override;
    std::shared_ptr<RepeatingTask> repeat(std::chrono::milliseconds first_delay,
                                          std::chrono::milliseconds pause,
                                          std::function<void()> body) override;
    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context& context_;
    std::atomic<std::thread::id> loop_thread_{};
};

}  // namespace velkor::server
