#pragma once
// A picture as a camera delivered it, and the capture modes a device offers.
// Thread: plain values; a published `Frame` is immutable and shared between threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::cameras {

using Clock = std::chrono::steady_clock;

enum class PixelFormat { Mjpeg, Yuyv };

// "MJPEG" and "YUYV", as the page and cameras.json spell them.
std::string format_name(PixelFormat format);
std::optional<PixelFormat> parse_format(std::string_view name);

struct CaptureMode {
    PixelFormat format = PixelFormat::Mjpeg;
    int width = 640;
    int height = 480;
    int fps = 30;
};

struct FrameSize {
    int width = 0;
    int height = 0;
    std::vector<int> fps;  // whole frame rates the device offers at this size, highest first
};

struct FormatOffer {
    PixelFormat format = PixelFormat::Mjpeg;
    std::vector<FrameSize> sizes;
};

// True when `offers` holds the mode's format, size and frame rate.
bool offers_mode(const std::vector<FormatOffer>& offers, const CaptureMode& mode);

// One captured picture.
struct Frame {
    PixelFormat format = PixelFormat::Mjpeg;
    int width = 0;
    int height = 0;
    std::shared_ptr<const std::string> bytes;  // JPEG data, or packed YUYV rows
    std::uint32_t sequence = 0;  // the driver's sequence number: a gap is a dropped frame
    Clock::time_point capture_time{};  // monotonic: when the picture was taken
    std::int64_t capture_wall_us = 0;  // the same instant on the real-time clock, microseconds
};

}  // namespace velkor::cameras
