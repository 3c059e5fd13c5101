/*
 * Runs posted work and repeating tasks on a shared io_context, printing a std::exception instead
 * of letting it leave the handler. A repeating task arms a one-shot timer, runs its body when the
 * timer fires and arms it again, until it sees its cancelled flag.
 */
#include "velkor_tandrel/server/event_loop_impl.hpp"

#include "velkor_tandrel/common/console.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <string>

namespace velkor::server {
namespace asio = boost::asio;

namespace {

class TimerTask : public RepeatingTask, public std::enable_shared_from_this<TimerTask> {
public:
    TimerTask(asio::io_context& context, std::chrono::milliseconds pause, std::function<void()> body)
        : timer_(context), pause_(pause), body_(std::move(body)) {}

    void start(std::chrono::milliseconds delay) {
        timer_.expires_after(delay);
        // The pending wait owns the task, so it goes on repeating even if the caller drops the
        // handle it got from repeat.
        timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
            self->fire(error);
        });
    }

    void cancel() override {
        // The flag works at once; the timer is touched only on its executor, where cancelling ends
        // the wait early with an error and so releases the task.
        cancelled_ = true;
        asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    }

private:
    void fire(boost::system::error_code error) {
        if (error || cancelled_) return;
        try {
            body_();
        } catch (const std::exception& failure) {
            print_error_line(std::string("Background task error: ") + failure.what());
        } catch (...) {
            print_error_line("Background task error: unknown failure");
        }
        // Checked again because the body may have cancelled its own task. With a 200 ms body and a
        // 1000 ms pause, runs start about 1200 ms apart.
        if (!cancelled_) start(pause_);
    }

    asio::steady_timer timer_;
    std::chrono::milliseconds pause_;
    std::function<void()> body_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

void AsioEventLoop::post(std::function<void()> work) {
    asio::post(context_, [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& failure) {
            print_error_line(std::string("Event loop task error: ") + failure.what());
        }
    });
}

std::shared_ptr<RepeatingTask> AsioEventLoop::repeat(std::chrono::milliseconds first_delay,
                                                     std::chrono::milliseconds pause,
                                                     std::function<void()> body) {
    auto task = std::make_shared<TimerTask>(context_, pause, std::move(body));
    asio::post(context_, [task, first_delay] { task->start(first_delay); });
    return task;
}

}  // namespace velkor::server
