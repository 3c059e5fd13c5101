/*
 * Drives one camera through the V4L2 streaming cycle. Starting resolves the identity, opens the
 * node, fixes format and rate, maps and queues the buffers and turns the stream on, in that order
 * because the buffer sizes follow from the format. Each read waits for a filled buffer, copies its
 * picture out and queues the buffer again. Stopping undoes whatever part of the start was reached,
 * so it also serves as cleanup after a failed start and on destruction. Trouble while starting is
 * thrown as CameraError, while a device that fails during a read is reported as a Lost result.
 */
#include "velkor_tandrel/cameras/v4l2_source.hpp"

#include "velkor_tandrel/cameras/v4l2_discovery.hpp"
#include "velkor_tandrel/cameras/v4l2_formats.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

namespace velkor::cameras {
namespace {

constexpr std::uint32_t buffer_count = 4;

std::string errno_text(int error) { return std::generic_category().message(error); }

// A whole JPEG starts with SOI (FF D8) and ends with EOI (FF D9); some cameras pad the
// buffer with zeros after EOI.
bool is_whole_jpeg(const unsigned char* data, std::size_t size) {
    // The trim stops at two bytes so that the look at data[size - 2] stays inside the buffer. FF
    // D8 00 00 trims down to FF D8, which is not EOI, and is refused.
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    while (size > 2 && data[size - 1] == 0x00) --size;
    return data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

// CLOCK_MONOTONIC, which V4L2 stamps monotonic buffers with, is steady_clock's clock on Linux.
Clock::time_point monotonic_time(const timeval& stamp) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::microseconds(stamp.tv_usec)));
}

// The two clocks share no epoch, so the picture's age on the steady clock is taken off the present
// wall time: a picture 40 ms old is stamped 40 ms before now.
std::int64_t wall_time_us(Clock::time_point capture_time) {
    const auto age = Clock::now() - capture_time;
    const auto wall = std::chrono::system_clock::now() - age;
    return std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
}

// A negative timeout would make poll wait forever, and one above INT_MAX would not survive the
// narrowing, so both are clamped.
int poll_timeout_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

}  // namespace

V4l2Source::V4l2Source(VideoDeviceIo& io, std::string identity, std::filesystem::path dev_root)
    : io(io), identity(std::move(identity)), dev_root(std::move(dev_root)) {}

V4l2Source::~V4l2Source() { stop(); }

void V4l2Source::start(const CaptureMode& requested) {
    // Releases a stream that is still running; otherwise its descriptor would be overwritten and
    // its mappings would mix with the new ones.
    stop();
    mode = requested;
    try {
        open_node();
        set_format();
        set_frame_rate();
        map_buffers();
        stream_on();
    } catch (...) {
        stop();  // unmaps and closes whatever was taken before the failure
        throw;
    }
}

void V4l2Source::fail(const std::string& message, int error) const {
    throw CameraError(error == 0 ? message : message + ": " + errno_text(error));
}

std::string V4l2Source::describe_mode() const {
    return format_name(mode.format) + " " + std::to_string(mode.width) + "x" + std::to_string(mode.height) +
           " at " + std::to_string(mode.fps) + " fps";
}

void V4l2Source::open_node() {
    // Looked up afresh at each start, because a replugged camera may come back under another node
    // number.
    const auto resolved = resolve_identity(identity, dev_root);
    if (!resolved) throw CameraError("Camera " + identity + " is not connected");
    node = *resolved;
    fd = io.open(node);
    if (fd >= 0) return;
    // Saved at once, since building the message strings may change errno.
    const int error = errno;
    if (error == EACCES || error == EPERM) throw CameraError("Camera " + identity + ": " + video_permission_message());
    // The node can vanish between the lookup and the open, so these errors read the same as a
    // failed lookup.
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
        throw CameraError("Camera " + identity + " is not connected");
    }
    fail("Cannot open camera " + identity + " (" + node.string() + ")", error);
}

void V4l2Source::set_format() {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<std::uint32_t>(mode.width);
    format.fmt.pix.height = static_cast<std::uint32_t>(mode.height);
    format.fmt.pix.pixelformat = v4l2_pixel_format(mode.format);
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (io.ioctl(fd, VIDIOC_S_FMT, &format) != 0) {
        const int error = errno;
        if (error == EBUSY) fail("Camera " + identity + " is in use by another program", error);
        fail("Camera " + identity + " refused " + describe_mode(), error);
    }
    // VIDIOC_S_FMT may succeed yet write back a different mode, so the answer is compared with the
    // request. A driver that turns 1280x720 into 640x480 is refused here; take_picture relies on
    // the size in `mode` being the real one.
    const v4l2_pix_format& given = format.fmt.pix;
    if (given.pixelformat != v4l2_pixel_format(mode.format) || static_cast<int>(given.width) != mode.width ||
        static_cast<int>(given.height) != mode.height) {
        throw CameraError("Camera " + identity + " cannot capture " + format_name(mode.format) + " " +
                          std::to_string(mode.width) + "x" + std::to_string(mode.height) + ": it offered " +
                          fourcc_text(given.pixelformat) + " " + std::to_string(given.width) + "x" +
                          std::to_string(given.height) + " instead");
    }
    bytes_per_line = given.bytesperline;
}

void V4l2Source::set_frame_rate() {
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The driver wants the time per frame, the inverse of the rate: 30 fps is 1/30 s.
    parameters.parm.capture.timeperframe = {1, static_cast<std::uint32_t>(mode.fps)};
    // A driver without frame-rate control (ENOTTY) captures at its one rate.
    if (io.ioctl(fd, VIDIOC_S_PARM, &parameters) == 0) return;
    const int error = errno;
    if (error != ENOTTY) fail("Camera " + identity + " refused " + std::to_string(mode.fps) + " fps", error);
}

void V4l2Source::map_buffers() {
    v4l2_requestbuffers request{};
    request.count = buffer_count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (io.ioctl(fd, VIDIOC_REQBUFS, &request) != 0) fail("Camera " + identity + " gave no capture buffers", errno);
    // The driver may grant another number of buffers than asked for, so the loops below follow the
    // returned count. Zero is a failure that sets no errno, hence the 0.
    if (request.count == 0) fail("Camera " + identity + " gave no capture buffers", 0);
    for (std::uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (io.ioctl(fd, VIDIOC_QUERYBUF, &buffer) != 0) fail("Camera " + identity + " hid a capture buffer", errno);
        void* start = io.mmap(buffer.length, fd, static_cast<off_t>(buffer.m.offset));
        if (start == MAP_FAILED) fail("Cannot map a capture buffer of camera " + identity, errno);
        // Recorded as soon as it is mapped, so stop() can unmap it if a later buffer fails. The
        // position in `mappings` equals the driver's buffer index, which take_picture uses to find
        // the memory.
        mappings.push_back({start, buffer.length});
    }
    // The driver fills only buffers that are queued, so each one is handed over before the stream
    // is turned on.
    for (std::uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (io.ioctl(fd, VIDIOC_QBUF, &buffer) != 0) fail("Camera " + identity + " refused a capture buffer", errno);
    }
}

void V4l2Source::stream_on() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io.ioctl(fd, VIDIOC_STREAMON, &type) == 0) {
        // Set only on success: read() refuses to run without it, and stop() sends STREAMOFF only
        // when it is set.
        streaming = true;
        return;
    }
    const int error = errno;
    if (error == ENOSPC) {
        throw CameraError("The USB bus cannot carry another camera at this size and format: choose MJPEG "
                          "or a smaller size, or plug the camera into another USB port");
    }
    fail("Camera " + identity + " did not start streaming " + describe_mode(), error);
}

ReadResult V4l2Source::lost(const std::string& what, int error) const {
    ReadResult result;
    result.kind = ReadResult::Kind::Lost;
    // A 0 stands for an error flagged by poll, which brings no errno; it is reported as an
    // unplugged camera, like ENODEV and ENXIO.
    if (error == 0 || error == ENODEV || error == ENXIO) {
        result.message = "Camera " + identity + " was unplugged";
    } else {
        result.message = "Camera " + identity + " stopped: " + what + ": " + errno_text(error);
    }
    return result;
}

ReadResult V4l2Source::read(std::chrono::milliseconds timeout) {
    if (!streaming) throw CameraError("Camera " + identity + " is not started");
    // The value stays set until stop() clears it, so further reads also answer Lost until the
    // source is started again.
    if (requeue_error != 0) return lost("handing a buffer back failed", requeue_error);
    short revents = 0;
    const int ready = io.poll(fd, poll_timeout_ms(timeout), &revents);
    if (ready < 0 && errno != EINTR) return lost("waiting for a picture failed", errno);
    if (ready <= 0) return {};  // the wait passed (or a signal cut it short): Timeout
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return lost("the device reported an error", 0);

    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (io.ioctl(fd, VIDIOC_DQBUF, &buffer) != 0) {
        // The node is opened non-blocking, so a wake-up with no filled buffer ends here and counts
        // as a timeout.
        if (errno == EAGAIN) return {};
        return lost("taking a picture failed", errno);
    }
    // The copy must be finished before the buffer is queued again, because from then on the driver
    // may overwrite it.
    ReadResult result = take_picture(buffer);
    // The buffer goes back to the driver on every path, or capture runs dry after four
    // pictures. When it cannot, the picture in hand is still good: the next read reports why.
    if (io.ioctl(fd, VIDIOC_QBUF, &buffer) != 0) requeue_error = errno;
    return result;
}

ReadResult V4l2Source::take_picture(const v4l2_buffer& buffer) {
    const Clock::time_point dequeued = Clock::now();
    ReadResult result;
    result.sequence = buffer.sequence;
    // Corrupt is the answer until the picture has passed every check; the early returns below keep
    // it, along with the sequence number.
    result.kind = ReadResult::Kind::Corrupt;
    if (buffer.index >= mappings.size() || (buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) return result;

    const auto* data = static_cast<const unsigned char*>(mappings[buffer.index].start);
    // Capped at the mapped length, so a byte count that is too large cannot lead the copy past the
    // mapping.
    const std::size_t used = std::min<std::size_t>(buffer.bytesused, mappings[buffer.index].length);
    const std::size_t row = static_cast<std::size_t>(mode.width) * 2;
    // Covers a driver that reports no line length. At 640 pixels a row is 1280 bytes: a reported 0
    // gives a stride of 1280, while 1344 means 64 bytes of padding to skip after each row.
    const std::size_t stride = std::max<std::size_t>(bytes_per_line, row);
    std::string bytes;
    if (mode.format == PixelFormat::Mjpeg) {
        if (!is_whole_jpeg(data, used)) return result;
        bytes.assign(reinterpret_cast<const char*>(data), used);
    } else {
        // The last row may come without its padding: 640x480 with a stride of 1344 needs 479 *
        // 1344 + 1280 = 645056 bytes.
        if (used < stride * static_cast<std::size_t>(mode.height - 1) + row) return result;  // cut short
        bytes.reserve(row * static_cast<std::size_t>(mode.height));
        for (int y = 0; y < mode.height; ++y) {  // drops the driver's row padding, if any
            bytes.append(reinterpret_cast<const char*>(data) + stride * static_cast<std::size_t>(y), row);
        }
    }

    // Other timestamp kinds cannot be compared with the steady clock, so those pictures take the
    // time noted on entry, before the copying.
    const bool driver_clock = (buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    last_timestamp_source = driver_clock ? TimestampSource::Driver : TimestampSource::Dequeue;
    Frame frame;
    frame.format = mode.format;
    frame.width = mode.width;
    frame.height = mode.height;
    frame.bytes = std::make_shared<const std::string>(std::move(bytes));
    frame.sequence = buffer.sequence;
    frame.capture_time = driver_clock ? monotonic_time(buffer.timestamp) : dequeued;
    frame.capture_wall_us = wall_time_us(frame.capture_time);
    result.kind = ReadResult::Kind::Frame;
    result.frame = std::move(frame);
    return result;
}

// Each part checks its own state, so this works after a partial start and when called twice. The
// stream ends first, so the driver is done with the buffers before they are unmapped and the node
// is closed.
void V4l2Source::stop() {
    requeue_error = 0;
    if (streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        io.ioctl(fd, VIDIOC_STREAMOFF, &type);  // fails only when the device is already gone
        streaming = false;
    }
    for (const Mapping& mapping : mappings) io.munmap(mapping.start, mapping.length);
    mappings.clear();
    if (fd >= 0) {
        io.close(fd);
        fd = -1;
    }
}

bool V4l2Source::present() const {
    // Only looks the identity up and opens nothing, so it tells neither whether the node may be
    // opened nor whether it is busy.
    return resolve_identity(identity, dev_root).has_value();
}

}  // namespace velkor::cameras
