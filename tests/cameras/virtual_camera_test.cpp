/*
 * Runs VirtualCameraSource against the real clock and checks its modes, frame timing, queue and
 * simulated faults. Most tests start the camera and take frames through read_frame, which turns
 * any other result into a failure. luma_of then brings either pixel format to a gray image, so the
 * time code drawn in the picture can be compared with the stamp and sequence the frame carries.
 * Because time is real, limits on waiting leave some margin, while the spacing of capture times is
 * checked to the nanosecond. A camera must be started before it is read, and a lost stream needs a
 * new start.
 */
#include "velkor_tandrel/cameras/jpeg.hpp"
#include "velkor_tandrel/cameras/time_code.hpp"
#include "velkor_tandrel/cameras/virtual_camera.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace velkor::cameras {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 1000ms;  // far longer than any frame period offered

Frame read_frame(VirtualCameraSource& camera) {
    ReadResult result = camera.read(kWait);
    EXPECT_EQ(result.kind, ReadResult::Kind::Frame) << result.message;
    // EXPECT_EQ above records a failure but carries on, so without this throw the next line would
    // dereference an empty frame. The exception also ends the calling test.
    if (!result.frame) throw std::runtime_error("no frame");
    return *result.frame;
}

GrayImage luma_of(const Frame& frame) {
    // YUYV frames are encoded to JPEG first, so both formats take the same decoding path and the
    // time code has to survive JPEG compression in either case.
    return decode_jpeg_gray(frame.format == PixelFormat::Mjpeg
                                ? *frame.bytes
                                : encode_yuyv_as_jpeg(*frame.bytes, frame.width, frame.height));
}

class VirtualCameraModes : public ::testing::TestWithParam<CaptureMode> {};

TEST_P(VirtualCameraModes, FramesCarryTheirCaptureTimeAndSequenceInTheTimeCode) {
    const CaptureMode mode = GetParam();
    VirtualCameraSource camera;
    camera.start(mode);
    // Two frames show that the sequence starts at 0 and that the picture changes with it; a single
    // frame could not tell a fixed time code from a live one.
    for (std::uint32_t expected = 0; expected < 2; ++expected) {
        const Frame frame = read_frame(camera);
        EXPECT_EQ(frame.format, mode.format);
        EXPECT_EQ(frame.width, mode.width);
        EXPECT_EQ(frame.height, mode.height);
        EXPECT_EQ(frame.sequence, expected);
        // YUYV takes two bytes per pixel, so 320x240 gives 153,600 bytes. MJPEG has no fixed size
        // to check.
        if (mode.format == PixelFormat::Yuyv)
            EXPECT_EQ(frame.bytes->size(), static_cast<std::size_t>(mode.width) * mode.height * 2);
        // The microsecond stamp must match exactly, since picture and frame describe the same
        // instant.
        EXPECT_EQ(read_time_code(luma_of(frame)), std::optional<TimeCode>({frame.capture_wall_us, frame.sequence}));
    }
    camera.stop();
}

INSTANTIATE_TEST_SUITE_P(Offered, VirtualCameraModes,
                         ::testing::Values(CaptureMode{PixelFormat::Mjpeg, 320, 240, 60},
                                           CaptureMode{PixelFormat::Mjpeg, 640, 480, 30},
                                           CaptureMode{PixelFormat::Yuyv, 320, 240, 60},
                                           CaptureMode{PixelFormat::Yuyv, 640, 480, 30},
                                           CaptureMode{PixelFormat::Mjpeg, 1280, 720, 60}),
                         [](const auto& info) {
                             const CaptureMode& m = info.param;
                             // The rate is not part of the name. Two modes that differ only in fps
                             // would get the same name, which GoogleTest rejects, so adding such a
                             // pair means adding the rate here.
                             return format_name(m.format) + std::to_string(m.width) + "x" + std::to_string(m.height);
                         });

TEST(VirtualCamera, FramesComeOneOverFpsApartOnTheMonotonicClock) {
    VirtualCameraSource camera;
    // The timestamp source can be asked for before the camera is started.
    EXPECT_EQ(camera.timestamp_source(), TimestampSource::Driver);
    camera.start({PixelFormat::Mjpeg, 320, 240, 30});
    const Frame first = read_frame(camera);
    const Frame second = read_frame(camera);
    const Frame third = read_frame(camera);
    EXPECT_EQ(first.sequence, 0u);
    EXPECT_EQ(second.sequence, 1u);
    EXPECT_EQ(third.sequence, 2u);
    // Due instants on a grid of whole nanoseconds: n × 1e9 / 30.
    EXPECT_EQ(second.capture_time - first.capture_time, 33'333'333ns);
    // Two periods are 66,666,666.67 ns, cut to whole nanoseconds.
    EXPECT_EQ(third.capture_time - first.capture_time, 66'666'666ns);
    // A frame is not handed out before the instant it is stamped with.
    EXPECT_LE(third.capture_time, Clock::now());
    // The real-time stamps follow the same instants (two clock reads apart).
    EXPECT_NEAR(third.capture_wall_us - first.capture_wall_us, 66'667, 1'000);
    const auto wall_now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // The difference checked above would also hold for a wrong epoch, so this compares the stamp
    // with the wall clock, to within one second.
    EXPECT_NEAR(third.capture_wall_us, wall_now, 1'000'000);
}

TEST(VirtualCamera, ReadTimesOutWhenTheNextFrameIsNotDueWithinTheWait) {
    VirtualCameraSource camera;
    // At 5 fps the next frame is due 200 ms after the first, well past the 20 ms wait below.
    camera.start({PixelFormat::Mjpeg, 320, 240, 5});
    read_frame(camera);
    const auto before = Clock::now();
    EXPECT_EQ(camera.read(20ms).kind, ReadResult::Kind::Timeout);
    const auto waited = Clock::now() - before;
    EXPECT_GE(waited, 20ms);
    EXPECT_LT(waited, 180ms);  // not until the frame 200 ms later
    // The timeout used up no frame: the one that was pending still arrives as number 1.
    EXPECT_EQ(read_frame(camera).sequence, 1u);
}

TEST(VirtualCamera, AReaderThatFallsBehindLosesTheOldestFrames) {
    VirtualCameraSource camera;
    camera.start({PixelFormat::Mjpeg, 320, 240, 60});
    read_frame(camera);
    std::this_thread::sleep_for(250ms);  // 15 frames come due; the queue keeps the newest 4
    // Frames 1 to 15 came due, so the newest four are about 12 to 15. The check asks only for more
    // than 1, which leaves room for a sleep that runs long.
    const Frame late = read_frame(camera);
    EXPECT_GT(late.sequence, 1u);
    // The loss is a single gap at the old end of the queue; what remains is consecutive.
    EXPECT_EQ(read_frame(camera).sequence, late.sequence + 1);
}

TEST(VirtualCamera, UnofferedModeIsRefusedWithWhatIsOffered) {
    // The first mode has a size that is not offered. The second has an offered size and format,
    // and only its rate of 25 fps is wrong.
    const CaptureMode refused[] = {{PixelFormat::Mjpeg, 800, 600, 30}, {PixelFormat::Yuyv, 640, 480, 25}};
    for (const CaptureMode& mode : refused) {
        VirtualCameraSource camera;
        try {
            camera.start(mode);
            // Reached only if start accepts the mode; FAIL returns from the test at once.
            FAIL() << "started";
        } catch (const CameraError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("does not offer " + format_name(mode.format) + " " + std::to_string(mode.width) +
                                   "x" + std::to_string(mode.height) + " at " + std::to_string(mode.fps) + " fps"),
                      std::string::npos)
                << message;
            // The message lists sizes of both formats, whichever one was asked for.
            EXPECT_NE(message.find("MJPEG 320x240 at 60/30/15/10/5 fps"), std::string::npos) << message;
            EXPECT_NE(message.find("YUYV 1280x720 at 60/30/15/10/5 fps"), std::string::npos) << message;
        }
    }
}

class VirtualCameraFaults : public ::testing::Test {
protected:
    void SetUp() override {
        camera.start({PixelFormat::Mjpeg, 320, 240, 60});
        // Takes frame 0, so the next frame in each fault test is number 1.
        read_frame(camera);
    }
    VirtualCameraSource camera;
};

TEST_F(VirtualCameraFaults, StallGivesTimeoutsThenFramesWithoutASequenceGap) {
    camera.stall(true);
    // 50 ms spans about three frame periods at 60 fps, so a camera that was not stalled would have
    // delivered.
    EXPECT_EQ(camera.read(50ms).kind, ReadResult::Kind::Timeout);
    EXPECT_EQ(camera.read(50ms).kind, ReadResult::Kind::Timeout);
    camera.stall(false);
    const Frame resumed = read_frame(camera);
    // Frames that would have come due during the stall are not counted, so numbering goes on at 1.
    EXPECT_EQ(resumed.sequence, 1u);
    EXPECT_EQ(read_time_code(luma_of(resumed)), std::optional<TimeCode>({resumed.capture_wall_us, 1}));
}

TEST_F(VirtualCameraFaults, UnplugLosesTheStreamAndRefusesStartUntilReplug) {
    camera.unplug();
    // The loss is reported as its own result and not as a timeout, even with the long wait.
    const ReadResult lost = camera.read(kWait);
    EXPECT_EQ(lost.kind, ReadResult::Kind::Lost);
    EXPECT_EQ(lost.message, "Camera virtual was unplugged");
    camera.replug();
    EXPECT_EQ(camera.read(kWait).kind, ReadResult::Kind::Lost);  // a lost stream stays lost
    // Unplugged again, because the replug above would let the start below succeed.
    camera.unplug();
    camera.stop();
    try {
        camera.start({PixelFormat::Mjpeg, 320, 240, 60});
        FAIL() << "started";
    } catch (const CameraError& error) {
        EXPECT_STREQ(error.what(), "Camera virtual is not connected");
    }
    camera.replug();
    camera.start({PixelFormat::Mjpeg, 320, 240, 60});
    // A new start begins a new stream, numbered from 0 again.
    EXPECT_EQ(read_frame(camera).sequence, 0u);
}

TEST_F(VirtualCameraFaults, CorruptNextSkipsOneFrameThatStillCounts) {
    camera.corrupt_next();
    const ReadResult corrupt = camera.read(kWait);
    EXPECT_EQ(corrupt.kind, ReadResult::Kind::Corrupt);
    // The damaged frame keeps its number but carries no data. The next good one is therefore 2,
    // and a reader can see which frame is gone.
    EXPECT_EQ(corrupt.sequence, 1u);
    EXPECT_FALSE(corrupt.frame);
    EXPECT_EQ(read_frame(camera).sequence, 2u);
}

}  // namespace
}  // namespace velkor::cameras
