#include "velkor_tandrel/cameras/camera.hpp"

#include "velkor_tandrel/cameras/jpeg.hpp"

#include <algorithm>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velkor::cameras {
namespace {

constexpr auto kReadTimeout = std::chrono::milliseconds(200);
constexpr int kPreviewQuality = 80;
// Capture threads give way to the follower loop when the cores are busy: a picture's time
// comes from the driver's stamp (or the virtual camera's schedule), not from when this
// thread runs, so waiting a little costs a preview some latency and the arm nothing.
constexpr int kCaptureNice = 5;

// Best effort: lowers the calling thread's priority only (Linux keeps a nice value per thread).
void give_way_to_the_arm() {
    const auto thread_id = static_cast<id_t>(::syscall(SYS_gettid));
    const int current = ::getpriority(PRIO_PROCESS, thread_id);
    if (current < kCaptureNice) ::setpriority(PRIO_PROCESS, thread_id, kCaptureNice);
}

}  // namespace

Camera::Camera(CameraSettings settings, std::unique_ptr<FrameSource> source)
    : settings_(std::move(settings)), source_(std::move(source)), thread_([this] { run(); }) {}

Camera::~Camera() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

void Camera::request_stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    stop_signal_.notify_all();
}

void Camera::run() {
    give_way_to_the_arm();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_requested_) break;
        }
        if (!streaming_ && !start_source()) {
            wait_before_retry();
            continue;
        }
        ReadResult result = source_->read(kReadTimeout);
        switch (result.kind) {
            case ReadResult::Kind::Frame:
                publish(std::move(*result.frame));
                break;
            case ReadResult::Kind::Corrupt: {
                count_sequence(result.sequence);
                std::lock_guard lock(mutex_);
                ++corrupt_;
                break;
            }
            case ReadResult::Kind::Timeout:
                if (Clock::now() - waiting_since_ >= kStallAfter)
                    set_state("stalled", "No frame from the camera for over a second");
                break;
            case ReadResult::Kind::Lost:
                stop_source();
                set_state("lost", result.message.empty() ? "The camera was unplugged" : result.message);
                wait_before_retry();
                break;
        }
    }
    stop_source();
    set_state("stopped", "");
}

bool Camera::start_source() {
    try {
        source_->start(settings_.mode);
    } catch (const CameraError& error) {
        source_->stop();
        std::lock_guard lock(mutex_);
        // A camera that went away keeps saying so until it is back; one that is not
        // there at all is missing, never replaced by another device.
        if (state_ == "lost" && !source_->present()) return false;
        state_ = source_->present() ? "failed" : "missing";
        message_ = error.what();
        return false;
    }
    streaming_ = true;
    last_sequence_.reset();
    waiting_since_ = Clock::now();
    std::lock_guard lock(mutex_);
    timestamp_source_ = timestamp_source_name(source_->timestamp_source());
    if (state_ != "streaming") {
        state_ = "starting";
        message_.clear();
    }
    return true;
}

void Camera::stop_source() {
    if (!streaming_) return;
    source_->stop();
    streaming_ = false;
}

void Camera::wait_before_retry() {
    std::unique_lock lock(mutex_);
    stop_signal_.wait_for(lock, kRetryPeriod, [this] { return stop_requested_; });
}

void Camera::count_sequence(std::uint32_t sequence) {
    // A sequence that goes back means the stream restarted; only forward gaps are drops.
    if (last_sequence_ && sequence > *last_sequence_ + 1) {
        std::lock_guard lock(mutex_);
        dropped_ += sequence - *last_sequence_ - 1;
    }
    last_sequence_ = sequence;
}

void Camera::publish(Frame frame) {
    count_sequence(frame.sequence);
    waiting_since_ = Clock::now();
    auto shared = std::make_shared<const Frame>(std::move(frame));
    CachedFrame cached{shared, nullptr, 0};
    if (shared->format == PixelFormat::Mjpeg) {
        cached.jpeg = shared->bytes;
    } else if (viewers_.load() > 0) {
        try {
            cached.jpeg = std::make_shared<const std::string>(
                encode_yuyv_as_jpeg(*shared->bytes, shared->width, shared->height, kPreviewQuality));
        } catch (const CameraError&) {
            std::lock_guard lock(mutex_);
            ++corrupt_;
            return;
        }
    }
    std::shared_ptr<const std::vector<Subscription>> listeners;
    {
        std::lock_guard lock(mutex_);
        cached.number = ++published_;
        latest_ = cached;
        state_ = "streaming";
        message_.clear();
        timestamp_source_ = timestamp_source_name(source_->timestamp_source());
        recent_.push_back(shared->capture_time);
        while (!recent_.empty() && shared->capture_time - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
        listeners = subscriptions_;
    }
    for (const auto& subscription : *listeners) subscription.listener(cached);
}

void Camera::set_state(std::string state, std::string message) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    message_ = std::move(message);
}

CameraStatus Camera::status() const {
    std::lock_guard lock(mutex_);
    CameraStatus status;
    status.state = state_;
    status.message = message_;
    status.frames = published_;
    status.dropped = dropped_;
    status.corrupt = corrupt_;
    status.timestamp_source = timestamp_source_;
    status.viewers = viewers_.load();
    const auto now = Clock::now();
    if (latest_) {
        status.last_frame_age_ms =
            std::chrono::duration<double, std::milli>(now - latest_->frame->capture_time).count();
    }
    status.fps = static_cast<double>(std::count_if(recent_.begin(), recent_.end(), [&](Clock::time_point t) {
        return now - t < std::chrono::seconds(1);
    }));
    return status;
}

std::optional<CachedFrame> Camera::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::uint64_t Camera::subscribe(Listener listener, bool viewer) {
    std::lock_guard lock(mutex_);
    auto copy = std::make_shared<std::vector<Subscription>>(*subscriptions_);
    const std::uint64_t id = next_subscription_++;
    copy->push_back({id, std::move(listener), viewer});
    subscriptions_ = std::move(copy);
    if (viewer) ++viewers_;
    return id;
}

void Camera::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto copy = std::make_shared<std::vector<Subscription>>(*subscriptions_);
    const auto found = std::find_if(copy->begin(), copy->end(), [id](const Subscription& s) { return s.id == id; });
    if (found == copy->end()) return;
    if (found->viewer) --viewers_;
    copy->erase(found);
    subscriptions_ = std::move(copy);
}

std::shared_ptr<const std::string> Camera::preview_jpeg(const CachedFrame& frame) {
    if (frame.jpeg) return frame.jpeg;
    return std::make_shared<const std::string>(
        encode_yuyv_as_jpeg(*frame.frame->bytes, frame.frame->width, frame.frame->height, kPreviewQuality));
}

}  // namespace velkor::cameras
