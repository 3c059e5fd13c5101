#pragma once
// Pictures from a V4L2 camera: streams four memory-mapped buffers and hands out a copy of
// each picture with the driver's sequence number and capture time.
// Thread: owned by its camera's capture thread, the only thread that calls it.
#include "velkor_tandrel/cameras/frame_source.hpp"
#include "velkor_tandrel/cameras/video_device_io.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct v4l2_buffer;

namespace velkor::cameras {

class V4l2Source : public FrameSource {
public:
    // `identity` is a DeviceInfo id: a by-id or by-path link, or a /dev/videoN node.
    V4l2Source(VideoDeviceIo& io, std::string identity, std::filesystem::path dev_root = "/dev");
    ~V4l2Source() override;
    V4l2Source(const V4l2Source&) = delete;
    V4l2Source& operator=(const V4l2Source&) = delete;

    // Throws CameraError: not connected, not openable, mode refused or changed, no USB bandwidth.
    void start(const CaptureMode& mode) override;
    ReadResult read(std::chrono::milliseconds timeout) override;
    void stop() override;
    TimestampSource timestamp_source() const override { return last_timestamp_source; }
    // The identity's link or node is there now.
    bool present() const override;

private:
    struct Mapping {
        void* start = nullptr;
        std::size_t length = 0;
    };

    void open_node();
    void set_format();
    void set_frame_rate();
    void map_buffers();
    void stream_on();
    ReadResult lost(const std::string& what, int error) const;
    ReadResult take_picture(const v4l2_buffer& buffer);
    std::string describe_mode() const;
    [[noreturn]] void fail(const std::string& message, int error) const;

    VideoDeviceIo& io;
    std::string identity;
    std::filesystem::path dev_root;
    CaptureMode mode;
    std::filesystem::path node;
    int fd = -1;
    std::uint32_t bytes_per_line = 0;
    std::vector<Mapping> mappings;
    bool streaming = false;
    int requeue_error = 0;  // errno of a buffer the driver did not take back, reported by the next read
    TimestampSource last_timestamp_source = TimestampSource::Dequeue;
};

}  // namespace velkor::cameras
