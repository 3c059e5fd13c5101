/*
 * Plays a camera without hardware: pictures fall due on a fixed time grid laid out from the moment
 * of starting, and each read sleeps until the next one is due, draws it and returns it. One
 * counter walks the grid and another numbers the frames; a stall moves only the first, while
 * frames lost to a slow reader move both. Disconnection, stalling and damage are flags that the
 * read consults to imitate a failing device. A successful start must come before reading, and
 * stopping discards the picture generator.
 */
#include "velkor_tandrel/cameras/virtual_camera.hpp"

#include "velkor_tandrel/cameras/jpeg.hpp"
#include "velkor_tandrel/cameras/virtual_picture.hpp"

#include <algorithm>
#include <thread>

namespace velkor::cameras {
namespace {

constexpr int kJpegQuality = 80;
// Frames a reader may fall behind before the oldest are dropped, as a driver's queue of
// buffers would; the sequence number then shows the gap.
constexpr std::int64_t kQueuedFrames = 4;

std::string describe(const std::vector<FormatOffer>& offers) {
    std::string text;
    for (const FormatOffer& offer : offers) {
        for (const FrameSize& size : offer.sizes) {
            if (!text.empty()) text += ", ";
            text += format_name(offer.format) + " " + std::to_string(size.width) + "x" + std::to_string(size.height) + " at ";
            for (std::size_t i = 0; i < size.fps.size(); ++i) text += (i ? "/" : "") + std::to_string(size.fps[i]);
            text += " fps";
        }
    }
    return text;
}

std::string describe(const CaptureMode& mode) {
    return format_name(mode.format) + " " + std::to_string(mode.width) + "x" + std::to_string(mode.height) + " at " +
           std::to_string(mode.fps) + " fps";
}

}  // namespace

VirtualCameraSource::VirtualCameraSource(std::string name) : name_(std::move(name)) {}

VirtualCameraSource::~VirtualCameraSource() = default;

std::vector<FormatOffer> VirtualCameraSource::offers() {
    const std::vector<int> rates = {60, 30, 15, 10, 5};
    const std::vector<FrameSize> sizes = {{320, 240, rates}, {640, 480, rates}, {1280, 720, rates}};
    return {{PixelFormat::Mjpeg, sizes}, {PixelFormat::Yuyv, sizes}};
}

void VirtualCameraSource::start(const CaptureMode& mode) {
    if (!connected_) throw CameraError("Camera " + name_ + " is not connected");
    // Both refusals come before a member is changed, so a failed start leaves the earlier state as
    // it was.
    if (!offers_mode(offers(), mode))
        throw CameraError("Camera " + name_ + " does not offer " + describe(mode) + "; it offers " + describe(offers()));
    mode_ = mode;
    picture_ = std::make_unique<VirtualPicture>(
        mode.width, mode.height,
        "VIRTUAL " + std::to_string(mode.width) + "X" + std::to_string(mode.height) + " " + format_name(mode.format) +
            " " + std::to_string(mode.fps));
    // Taken after the picture generator is built, so that work does not make the first frames
    // late. Frame 0 is due at this very moment.
    start_ = Clock::now();
    next_index_ = 0;
    next_sequence_ = 0;
    was_stalled_ = false;
    lost_ = false;
    corrupt_next_ = false;
    streaming_ = true;
}

void VirtualCameraSource::stop() {
    // With this cleared, read() throws before it can reach the picture released below.
    streaming_ = false;
    picture_.reset();
}

Clock::time_point VirtualCameraSource::due(std::int64_t index) const {
    // Whole nanoseconds from the start, so the grid never drifts however long it runs.
    return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(index * 1'000'000'000LL / mode_.fps));
}

std::int64_t VirtualCameraSource::last_due_index(Clock::time_point now) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
    // Both this division and the one in due() round down, so the estimate can miss by one and the
    // loops below settle it. At 30 fps, 33,333,333 ns gives 0 here although frame 1 is due just
    // then.
    std::int64_t index = elapsed * mode_.fps / 1'000'000'000LL;
    while (due(index + 1) <= now) ++index;  // rounding of the division
    while (index > 0 && due(index) > now) --index;
    return index;
}

// After a stall the grid goes on from now with no gap in the sequence: no frame was taken.
// A reader that fell behind more than the queue loses the oldest frames: the sequence skips.
void VirtualCameraSource::skip_frames_missed(Clock::time_point now) {
    if (due(next_index_) > now) return;
    const std::int64_t latest = last_due_index(now);
    if (was_stalled_) {
        // With frame 40 the latest due, the next is 41 and the sequence number stays put.
        next_index_ = latest + 1;
        was_stalled_ = false;
        return;
    }
    // With frame 10 next and 20 the latest due, 17 to 20 are kept; 7 frames are lost and the
    // sequence number moves on by 7.
    const std::int64_t oldest_kept = latest - kQueuedFrames + 1;
    if (next_index_ < oldest_kept) {
        next_sequence_ += static_cast<std::uint32_t>(oldest_kept - next_index_);
        next_index_ = oldest_kept;
    }
}

// Once lost, the stream stays lost until the next start, as a device's would.
ReadResult VirtualCameraSource::lost() {
    lost_ = true;
    return {ReadResult::Kind::Lost, std::nullopt, 0, "Camera " + name_ + " was unplugged"};
}

ReadResult VirtualCameraSource::read(std::chrono::milliseconds timeout) {
    if (!streaming_) throw CameraError("Camera " + name_ + " is not streaming");
    const auto deadline = Clock::now() + timeout;
    if (lost_ || !connected_) return lost();
    if (stalled_) {
        // Remembered so that the first overdue frame after the stall makes skip_frames_missed pass
        // over the silent stretch instead of counting it as lost frames.
        was_stalled_ = true;
        std::this_thread::sleep_until(deadline);
        return {ReadResult::Kind::Timeout, std::nullopt, 0, {}};
    }
    skip_frames_missed(Clock::now());
    const Clock::time_point due_at = due(next_index_);
    // The frame is not used up: the index stays, so a later read can still deliver it. With 20 ms
    // to wait and the frame 33 ms away, this read times out.
    if (due_at > deadline) {
        std::this_thread::sleep_until(deadline);
        return {ReadResult::Kind::Timeout, std::nullopt, 0, {}};
    }
    std::this_thread::sleep_until(due_at);
    // Checked again because the camera may have been disconnected during the sleep.
    if (!connected_) return lost();
    ++next_index_;
    const std::uint32_t sequence = next_sequence_++;
    // Reads and clears the flag in one step, so one request damages one frame. The grid slot and
    // sequence number are already spent, so the next frame follows on normally.
    if (corrupt_next_.exchange(false))
        return {ReadResult::Kind::Corrupt, std::nullopt, sequence, "Camera " + name_ + " delivered a damaged frame"};
    Frame frame = make_frame(due_at, sequence);
    return {ReadResult::Kind::Frame, std::move(frame), sequence, {}};
}

Frame VirtualCameraSource::make_frame(Clock::time_point due_at, std::uint32_t sequence) {
    const auto steady_now = Clock::now();
    const auto wall_now = std::chrono::system_clock::now();
    // Takes the frame's lateness off the wall clock, so the stamp tells when it was due: a frame
    // made 5 ms late is stamped 5 ms before now.
    const std::int64_t wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(wall_now.time_since_epoch() - (steady_now - due_at)).count();
    const double seconds = std::chrono::duration<double>(due_at - start_).count();
    const YuvPlanes& planes = picture_->draw(wall_us, sequence, seconds);
    Frame frame;
    frame.format = mode_.format;
    frame.width = mode_.width;
    frame.height = mode_.height;
    // Either encoding works from the picture just drawn, so draw() has to run first.
    frame.bytes = std::make_shared<const std::string>(
        mode_.format == PixelFormat::Mjpeg ? encode_planes_as_jpeg(planes, kJpegQuality) : picture_->to_yuyv());
    frame.sequence = sequence;
    frame.capture_time = due_at;
    frame.capture_wall_us = wall_us;
    return frame;
}

}  // namespace velkor::cameras
