// V4L2 capture against a scripted device at the system-call seam.
#include "fake_video_device.hpp"
#include "velkor_tandrel/cameras/v4l2_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velkor::cameras {
namespace {

using testing::FakeDevice;
using testing::FakeDevRoot;
using testing::FakeScript;
using testing::FakeVideoDeviceIo;
using ::testing::HasSubstr;
using Kind = ReadResult::Kind;
using std::chrono::milliseconds;

// Matches the first format and size of OneCamera, so the fake grants it unchanged.
const CaptureMode small_mjpeg{PixelFormat::Mjpeg, 64, 48, 30};

// A /dev tree holding one camera (MJPEG and YUYV at 64x48) known by its by-id link.
struct OneCamera {
    explicit OneCamera(FakeScript script = {}) {
        FakeDevice camera{"Arm Camera", "usb-1", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, {}, script};
        // The empty braces at the end of each format leave the size and interval ranges unset, so
        // the fake lists these discrete modes.
        camera.formats = {{V4L2_PIX_FMT_MJPEG, {{64, 48, {{1, 30}, {1, 15}}}}, {}, {}},
                          {V4L2_PIX_FMT_YUYV, {{64, 48, {{1, 30}}}}, {}, {}}};
        // The fake stores the device under the node's resolved path. Opening the by-id link
        // resolves to the same path, so the link finds this device as long as it exists.
        io.add(root.node("video0"), camera);
        id = root.link("by-id", "usb-Arm_Camera-video-index0", "video0").string();
    }

    // Counts of zero show that all was given back; no bad calls shows it was given back once,
    // since a second close or munmap of the same thing is counted.
    void expect_everything_released() const {
        EXPECT_EQ(io.open_descriptors(), 0u);
        EXPECT_EQ(io.live_mappings(), 0u);
        EXPECT_EQ(io.bad_calls(), 0);
    }

    FakeDevRoot root;
    FakeVideoDeviceIo io;
    std::string id;
};

TEST(V4l2Source, FramesCarryTheDriversSequenceAndAWholeJpeg) {
    // Declared before the source, as in the other tests, so the fake is destroyed after the source
    // that was given it.
    OneCamera camera;
    V4l2Source source(camera.io, camera.id, camera.root.path());
    source.start(small_mjpeg);
    // The mode's 30 pictures a second must reach the driver as an interval of 1/30 s.
    EXPECT_EQ(camera.io.last_time_per_frame().numerator, 1u);
    EXPECT_EQ(camera.io.last_time_per_frame().denominator, 30u);
    for (std::uint32_t expected = 0; expected < 6; ++expected) {  // more pictures than buffers
        const ReadResult result = source.read(milliseconds(100));
        ASSERT_EQ(result.kind, Kind::Frame);
        const Frame& frame = *result.frame;
        EXPECT_EQ(frame.sequence, expected);
        EXPECT_EQ(frame.format, PixelFormat::Mjpeg);
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 48);
        ASSERT_EQ(frame.bytes->size(), 11u);  // the JPEG with its zero padding
        // Byte 4 is the first after the four header bytes and holds the fake's picture number, so
        // the bytes are shown to belong to this sequence.
        EXPECT_EQ(static_cast<unsigned char>((*frame.bytes)[4]), expected);
        // All four buffers are back in the queue when read returns, so the frame's bytes must not
        // depend on the driver's memory.
        EXPECT_EQ(camera.io.queued_buffers(), 4u);
    }
}

TEST(V4l2Source, YuyvFrameHoldsTheWholeImage) {
    OneCamera camera;
    V4l2Source source(camera.io, camera.id, camera.root.path());
    source.start({PixelFormat::Yuyv, 64, 48, 30});
    const ReadResult result = source.read(milliseconds(100));
    ASSERT_EQ(result.kind, Kind::Frame);
    EXPECT_EQ(result.frame->format, PixelFormat::Yuyv);
    // The fake fills the whole buffer for YUYV, two bytes a pixel, so 6144 bytes are expected.
    EXPECT_EQ(result.frame->bytes->size(), 64u * 48u * 2u);
}

TEST(V4l2Source, SequenceGapsShowTheDroppedPictures) {
    FakeScript script;
    script.dropped_sequences = {2, 3, 6};
    OneCamera camera(script);
    V4l2Source source(camera.io, camera.id, camera.root.path());
    source.start(small_mjpeg);
    std::vector<std::uint32_t> sequences;
    for (int i = 0; i < 4; ++i) sequences.push_back(source.read(milliseconds(100)).frame->sequence);
    // The four reads succeed without a break; the missing 2 and 3 show only as the jump from 1 to
    // 4.
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 4, 5}));
}

TEST(V4l2Source, CaptureTimeIsTheDriversMonotonicStampElseTheDequeueTime) {
    for (const bool monotonic : {true, false}) {
        SCOPED_TRACE(monotonic ? "monotonic stamps" : "stamps on another clock");
        FakeScript script;
        script.monotonic_stamps = monotonic;
        OneCamera camera(script);
        V4l2Source source(camera.io, camera.id, camera.root.path());
        source.start(small_mjpeg);

        // These two readings enclose the dequeue, and so bound the capture time when the driver's
        // stamp cannot be used.
        const auto before = Clock::now();
        const ReadResult result = source.read(milliseconds(100));
        const auto after = Clock::now();
        ASSERT_EQ(result.kind, Kind::Frame);
        const Frame& frame = *result.frame;
        if (monotonic) {
            EXPECT_EQ(source.timestamp_source(), TimestampSource::Driver);
            // The fake stamps 7 ms before the dequeue, so equality shows that the driver's stamp
            // was used and not the time of the read.
            EXPECT_EQ(frame.capture_time, camera.io.last_stamp());
        } else {
            EXPECT_EQ(source.timestamp_source(), TimestampSource::Dequeue);
            EXPECT_GE(frame.capture_time, before);
            EXPECT_LE(frame.capture_time, after);
        }
        // The same instant on the real-time clock: its age matches the monotonic one.
        const auto wall_age = std::chrono::system_clock::now().time_since_epoch() -
                              std::chrono::microseconds(frame.capture_wall_us);
        // The two clocks start from different points, so their readings cannot be compared, but
        // the ages can. One second leaves room for a slow test machine.
        const auto monotonic_age = Clock::now() - frame.capture_time;
        EXPECT_LT(std::chrono::abs(wall_age - monotonic_age), std::chrono::seconds(1));
    }
}

TEST(V4l2Source, AStalledCameraTimesOut) {
    FakeScript script;
    // Pictures 0 and 1 are delivered; after that the fake's poll returns 0 although buffers are
    // queued.
    script.pictures = 2;
    OneCamera camera(script);
    V4l2Source source(camera.io, camera.id, camera.root.path());
    source.start(small_mjpeg);
    EXPECT_EQ(source.read(milliseconds(50)).kind, Kind::Frame);
    EXPECT_EQ(source.read(milliseconds(50)).kind, Kind::Frame);
    EXPECT_EQ(source.read(milliseconds(50)).kind, Kind::Timeout);
    // A second timeout shows that a stall is not turned into a loss and that the source can still
    // be read.
    EXPECT_EQ(source.read(milliseconds(50)).kind, Kind::Timeout);
}

TEST(V4l2Source, AnUnpluggedCameraIsLost) {
    using Unplug = FakeScript::Unplug;
    for (const Unplug seen_by : {Unplug::Poll, Unplug::Dequeue, Unplug::Requeue}) {
        SCOPED_TRACE(seen_by == Unplug::Poll ? "POLLERR" : seen_by == Unplug::Dequeue ? "DQBUF" : "QBUF");
        FakeScript script;
        // Picture 0 is delivered and the device is gone from then on.
        script.unplug_after = 1;
        script.unplug_seen_by = seen_by;
        OneCamera camera(script);
        V4l2Source source(camera.io, camera.id, camera.root.path());
        source.start(small_mjpeg);

        // For the QBUF case the loss already strikes while this first read gives its buffer back.
        // The picture was good, so it must still be returned, and the loss reported by the next
        // read.
        EXPECT_EQ(source.read(milliseconds(50)).kind, Kind::Frame);
        const ReadResult lost = source.read(milliseconds(50));
        EXPECT_EQ(lost.kind, Kind::Lost);
        // The message names the camera by the id the source was given, not by the node behind the
        // link.
        EXPECT_EQ(lost.message, "Camera " + camera.id + " was unplugged");
        source.stop();
        camera.expect_everything_released();
    }
}

TEST(V4l2Source, ACutOrFlaggedPictureIsCorruptAndCaptureGoesOn) {
    FakeScript cut;
    cut.cut_jpeg = {1};
    FakeScript flagged;
    flagged.flagged = {1};
    // Both scripts spoil only picture 1, so one loop body checks both causes.
    for (const FakeScript& script : {cut, flagged}) {
        SCOPED_TRACE(script.cut_jpeg.empty() ? "flagged by the driver" : "JPEG without its end");
        OneCamera camera(script);
        V4l2Source source(camera.io, camera.id, camera.root.path());
        source.start(small_mjpeg);

        EXPECT_EQ(source.read(milliseconds(50)).kind, Kind::Frame);
        const ReadResult corrupt = source.read(milliseconds(50));
        EXPECT_EQ(corrupt.kind, Kind::Corrupt);
        EXPECT_EQ(corrupt.sequence, 1u);
        // The buffer of a corrupt picture must go back to the driver too, or each bad picture
        // would leave one fewer to capture into.
        EXPECT_EQ(camera.io.queued_buffers(), 4u);
        // Five more pictures are more than the four buffers, so capture has to reuse the one that
        // held the bad picture.
        for (std::uint32_t expected = 2; expected < 7; ++expected) {
            const ReadResult result = source.read(milliseconds(50));
            ASSERT_EQ(result.kind, Kind::Frame);
            EXPECT_EQ(result.frame->sequence, expected);
        }
    }
}

// The cases fail at different depths: a missing link or a refused open comes before anything is
// taken, while a refused STREAMON comes after the buffers are set up and leaves the most to undo.
TEST(V4l2Source, AFailedStartSaysWhyAndReleasesEverything) {
    struct Case {
        std::string name;
        FakeScript script;
        CaptureMode mode;
        // Removes the by-id link before the start; the node and the fake's entry stay, but the id
        // no longer leads to them.
        bool unplugged;
        std::string message;
    };
    FakeScript no_bandwidth;
    // STREAMON is where the script refuses, and ENOSPC has to become advice the user can act on.
    no_bandwidth.streamon_errno = ENOSPC;
    FakeScript locked;
    locked.open_errno = EACCES;
    const std::vector<Case> cases{
        {"unplugged", {}, small_mjpeg, true, "is not connected"},
        {"no USB bandwidth", no_bandwidth, small_mjpeg, false,
         "The USB bus cannot carry another camera at this size and format: choose MJPEG or a smaller size, "
         "or plug the camera into another USB port"},
        {"size changed", {}, {PixelFormat::Mjpeg, 1280, 720, 30}, false,
         "cannot capture MJPEG 1280x720: it offered MJPG 64x48 instead"},
        {"no permission", locked, small_mjpeg, false, "sudo usermod -aG video $USER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneCamera camera(c.script);
        if (c.unplugged) std::filesystem::remove(camera.id);
        V4l2Source source(camera.io, camera.id, camera.root.path());
        try {
            source.start(c.mode);
            // Records the failure without leaving the test, so the release checks below still run
            // for this case.
            ADD_FAILURE() << "start succeeded";
        } catch (const CameraError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
        // Checked before stop is called, so a failed start must have released everything by
        // itself.
        camera.expect_everything_released();
        source.stop();  // safe after a failed start
    }
}

TEST(V4l2Source, StopReleasesEverythingIsSafeTwiceAndAllowsAnotherStart) {
    OneCamera camera;
    V4l2Source source(camera.io, camera.id, camera.root.path());
    // Reading before any start is an error of the caller and throws, unlike a timeout or a loss,
    // which come back as results.
    EXPECT_THROW(source.read(milliseconds(10)), CameraError);
    source.start(small_mjpeg);
    // One mapping for each of the four buffers, which shows that the zero after stop means
    // something.
    EXPECT_EQ(camera.io.live_mappings(), 4u);
    EXPECT_EQ(source.read(milliseconds(50)).kind, Kind::Frame);
    source.stop();
    camera.expect_everything_released();
    // The second stop has nothing left to release; closing or unmapping again would show up as a
    // bad call.
    source.stop();
    camera.expect_everything_released();

    // The second start uses another format, so nothing of the first session's format may linger in
    // the source.
    source.start({PixelFormat::Yuyv, 64, 48, 30});
    EXPECT_EQ(source.read(milliseconds(50)).kind, Kind::Frame);
    source.stop();
    camera.expect_everything_released();
}

}  // namespace
}  // namespace velkor::cameras
