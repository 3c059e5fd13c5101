// The capture thread over a scripted source: frames reach the cache and the listeners,
// drops and corrupt frames are counted, and stalls, losses and missing devices show.
#include "velkor_tandrel/cameras/camera.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace velkor::cameras {
namespace {

using namespace std::chrono_literals;

// A source that plays a queue of results, then times out. Thread-safe: the test feeds it
// while the capture thread reads.
class ScriptedSource : public FrameSource {
public:
    void start(const CaptureMode& mode) override {
        std::lock_guard lock(mutex);
        // Attempts are counted before the plugged check, so failed ones count too.
        ++starts;
        if (!plugged) throw CameraError("Camera is not connected");
        format = mode.format;
    }
    ReadResult read(std::chrono::milliseconds timeout) override {
        {
            // The lock covers only the queue. Sleeping while holding it would block the test from
            // feeding new results.
            std::lock_guard lock(mutex);
            if (!script.empty()) {
                ReadResult result = std::move(script.front());
                script.pop_front();
                return result;
            }
        }
        // The wait is capped at 20 ms whatever timeout is asked for, so a result pushed meanwhile
        // is picked up soon.
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(20)));
        return {};
    }
    void stop() override {}
    TimestampSource timestamp_source() const override { return TimestampSource::Driver; }
    bool present() const override {
        std::lock_guard lock(mutex);
        return plugged;
    }

    void frame(std::uint32_t sequence) {
        Frame frame;
        frame.format = format;
        frame.width = 4;
        frame.height = 2;
        // YUYV takes two bytes per pixel, so a 4 by 2 picture needs 16. The MJPEG case carries
        // just a placeholder text, not a real picture.
        frame.bytes = std::make_shared<const std::string>(format == PixelFormat::Yuyv ? std::string(16, '\x80') : "jpeg");
        frame.sequence = sequence;
        frame.capture_time = Clock::now();
        push({ReadResult::Kind::Frame, frame, sequence, ""});
    }
    void push(ReadResult result) {
        std::lock_guard lock(mutex);
        script.push_back(std::move(result));
    }
    void set_plugged(bool value) {
        std::lock_guard lock(mutex);
        plugged = value;
    }

    // Mutable so that the const present() can lock it.
    mutable std::mutex mutex;
    std::deque<ReadResult> script;
    bool plugged = true;
    int starts = 0;
    PixelFormat format = PixelFormat::Mjpeg;
};

// Polls every 5 ms until the predicate holds. The last call after the limit still counts a
// condition that came true during the final sleep.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 3000ms) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

struct CameraUnderTest {
    explicit CameraUnderTest(PixelFormat format = PixelFormat::Mjpeg) {
        auto owned = std::make_unique<ScriptedSource>();
        owned->format = format;
        // The camera takes ownership on the next line, so this plain pointer is valid only while
        // the camera lives.
        source = owned.get();
        camera = std::make_unique<Camera>(CameraSettings{"front", "virtual", {format, 4, 2, 30}}, std::move(owned));
    }
    ScriptedSource* source;
    std::unique_ptr<Camera> camera;
};

TEST(Camera, PublishesFramesAndCountsSequenceGapsAsDrops) {
    CameraUnderTest test;
    // Atomic because the listener may run on the capture thread while the test reads the count.
    std::atomic<int> heard{0};
    test.camera->subscribe([&](const CachedFrame&) { ++heard; }, false);
    // From 11 to 14 the numbers 12 and 13 are missing, which makes two drops. Starting at 10
    // counts as none, since there is no earlier frame to compare with.
    for (std::uint32_t sequence : {10u, 11u, 14u, 15u}) test.source->frame(sequence);
    ASSERT_TRUE(eventually([&] { return test.camera->status().frames == 4; }));
    const auto status = test.camera->status();
    EXPECT_EQ(status.state, "streaming");
    EXPECT_EQ(status.dropped, 2u);
    EXPECT_EQ(status.timestamp_source, "driver");
    EXPECT_EQ(heard.load(), 4);
    ASSERT_TRUE(test.camera->latest());
    // The cache numbers published frames from 1, so the fourth has number 4 although the source
    // calls it 15.
    EXPECT_EQ(test.camera->latest()->number, 4u);
    EXPECT_EQ(test.camera->latest()->frame->sequence, 15u);
}

TEST(Camera, CorruptFramesAreCountedAndSkippedWithoutCountingADrop) {
    CameraUnderTest test;
    test.source->frame(1);
    // The corrupt result carries sequence 2, which closes the gap between 1 and 3. Ignoring that
    // number would report a drop.
    test.source->push({ReadResult::Kind::Corrupt, std::nullopt, 2, ""});
    test.source->frame(3);
    ASSERT_TRUE(eventually([&] { return test.camera->status().frames == 2; }));
    EXPECT_EQ(test.camera->status().corrupt, 1u);
    EXPECT_EQ(test.camera->status().dropped, 0u);
}

TEST(Camera, NoFrameForASecondIsStalledAndFramesAfterItStream) {
    CameraUnderTest test;
    test.source->frame(1);
    ASSERT_TRUE(eventually([&] { return test.camera->status().frames == 1; }));
    // The script is empty now, so the source only times out. The limit leaves room beyond the one
    // second after which a camera counts as stalled.
    ASSERT_TRUE(eventually([&] { return test.camera->status().state == "stalled"; }, 2500ms));
    EXPECT_EQ(test.camera->status().fps, 0.0);
    test.source->frame(2);
    EXPECT_TRUE(eventually([&] { return test.camera->status().state == "streaming"; }));
}

TEST(Camera, AnUnpluggedCameraIsLostUntilItComesBackByItself) {
    CameraUnderTest test;
    test.source->frame(1);
    ASSERT_TRUE(eventually([&] { return test.camera->status().frames == 1; }));
    // Unplugging comes before the loss is reported, so that a restart straight after the loss
    // already finds no device.
    test.source->set_plugged(false);
    test.source->push({ReadResult::Kind::Lost, std::nullopt, 0, "Camera front was unplugged"});
    ASSERT_TRUE(eventually([&] { return test.camera->status().state == "lost"; }));
    EXPECT_EQ(test.camera->status().message, "Camera front was unplugged");
    // While it is away, retries keep it lost rather than failed.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(test.camera->status().state, "lost");
    test.source->set_plugged(true);
    // The source counts from 1 again after its return, as a restarted device would.
    test.source->frame(1);
    EXPECT_TRUE(eventually([&] { return test.camera->status().state == "streaming"; }, 3000ms));
}

TEST(Camera, ACameraThatIsNotThereAtStartIsMissing) {
    auto owned = std::make_unique<ScriptedSource>();
    // Must be set before the camera takes the source over. A camera that has never delivered a
    // frame becomes missing, not lost, and its message is the text that start() threw.
    owned->plugged = false;
    Camera camera({"wrist", "/dev/v4l/by-id/usb-gone", {PixelFormat::Mjpeg, 4, 2, 30}}, std::move(owned));
    ASSERT_TRUE(eventually([&] { return camera.status().state == "missing"; }));
    EXPECT_EQ(camera.status().message, "Camera is not connected");
}

TEST(Camera, RawFramesGetAPreviewJpegOnlyWhileSomeoneWatches) {
    CameraUnderTest test(PixelFormat::Yuyv);
    test.source->frame(1);
    ASSERT_TRUE(eventually([&] { return test.camera->status().frames == 1; }));
    EXPECT_EQ(test.camera->latest()->jpeg, nullptr);
    // Asked for without a viewer, the picture is encoded there and then.
    EXPECT_EQ(Camera::preview_jpeg(*test.camera->latest())->substr(0, 2), "\xFF\xD8");

    // The second argument marks the listener as a viewer, which is what makes the capture side
    // encode raw frames in advance.
    const auto viewer = test.camera->subscribe([](const CachedFrame&) {}, true);
    EXPECT_EQ(test.camera->status().viewers, 1);
    test.source->frame(2);
    ASSERT_TRUE(eventually([&] { return test.camera->status().frames == 2; }));
    ASSERT_NE(test.camera->latest()->jpeg, nullptr);
    test.camera->unsubscribe(viewer);
    EXPECT_EQ(test.camera->status().viewers, 0);
}

}  // namespace
}  // namespace velkor::cameras
