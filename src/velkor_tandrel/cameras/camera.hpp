#pragma once
// One configured camera: its capture thread, the latest-frame cache and its status.
// Thread: the capture thread is the camera's own and the only one that touches its
// source; every public method may be called from any thread and never waits on the
// device (the destructor waits for the capture thread, bounded by one read's time-out).
#include "velkor_tandrel/cameras/frame.hpp"
#include "velkor_tandrel/cameras/frame_source.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::cameras {

struct CameraSettings {
    std::string key;     // the camera's name in recordings: "front", "wrist"
    std::string device;  // the device's stable identity, or "virtual"
    CaptureMode mode;
};

// A published frame with its preview picture. `jpeg` is the camera's own JPEG for MJPEG,
// and for raw formats a JPEG made once per frame while someone watches (else null).
struct CachedFrame {
    std::shared_ptr<const Frame> frame;
    std::shared_ptr<const std::string> jpeg;
    std::uint64_t number = 0;  // counts the frames this camera published, from 1
};

struct CameraStatus {
    std::string state;    // "starting", "streaming", "stalled", "lost", "missing", "failed", "stopped"
    std::string message;  // what the user reads about the state; empty while streaming
    double fps = 0.0;     // frames published in the last second
    std::uint64_t frames = 0;
    std::uint64_t dropped = 0;  // gaps in the driver's sequence numbers
    std::uint64_t corrupt = 0;  // frames flagged or cut, skipped
    std::optional<double> last_frame_age_ms;
    std::string timestamp_source;  // "driver" or "dequeue"
    int viewers = 0;
};

class Camera {
public:
    using Listener = std::function<void(const CachedFrame&)>;

    // Starts the capture thread. `source` is started (and restarted after a loss) there.
    Camera(CameraSettings settings, std::unique_ptr<FrameSource> source);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const CameraSettings& settings() const { return settings_; }
    CameraStatus status() const;
    std::optional<CachedFrame> latest() const;

    // `listener` runs on the capture thread after every published frame and must return
    // at once (post the work elsewhere). A viewer makes raw frames get their JPEG.
    std::uint64_t subscribe(Listener listener, bool viewer);
    void unsubscribe(std::uint64_t id);

    // Asks the capture thread to end without waiting for it.
    void request_stop();

    // A frame's preview picture: the cached one, or a JPEG encoded now (the caller's time).
    static std::shared_ptr<const std::string> preview_jpeg(const CachedFrame& frame);

    static constexpr auto kStallAfter = std::chrono::seconds(1);
    static constexpr auto kRetryPeriod = std::chrono::seconds(1);

private:
    struct Subscription {
        std::uint64_t id;
        Listener listener;
        bool viewer;
    };

    void run();
    bool start_source();
    void publish(Frame frame);
    void count_sequence(std::uint32_t sequence);
    void set_state(std::string state, std::string message);
    void wait_before_retry();
    void stop_source();

    const CameraSettings settings_;
    std::unique_ptr<FrameSource> source_;  // capture thread only
    bool streaming_ = false;               // capture thread only
    std::optional<std::uint32_t> last_sequence_;  // capture thread only
    Clock::time_point waiting_since_{};    // capture thread only

    mutable std::mutex mutex_;  // guards everything below; never held across a source call
    std::condition_variable stop_signal_;
    bool stop_requested_ = false;
    std::string state_ = "starting";
    std::string message_;
    std::uint64_t published_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t corrupt_ = 0;
    std::string timestamp_source_;
    std::deque<Clock::time_point> recent_;  // capture times of the last second's frames
    std::optional<CachedFrame> latest_;
    std::shared_ptr<const std::vector<Subscription>> subscriptions_ = std::make_shared<std::vector<Subscription>>();
    std::uint64_t next_subscription_ = 1;
    std::atomic<int> viewers_{0};

    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace velkor::cameras
