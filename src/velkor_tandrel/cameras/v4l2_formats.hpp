#pragma once
// The V4L2 side of capture modes: pixel format codes and the enumeration of the formats,
// sizes and frame rates a node offers.
// Thread: plain functions, called from the thread that owns the open node.
#include "velkor_tandrel/cameras/frame.hpp"
#include "velkor_tandrel/cameras/video_device_io.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::cameras {

std::uint32_t v4l2_pixel_format(PixelFormat format);
std::optional<PixelFormat> from_v4l2_pixel_format(std::uint32_t code);
// The four characters of a pixel format code ("MJPG", "YUYV", "NV12").
std::string fourcc_text(std::uint32_t code);

// The MJPEG and YUYV modes an open capture node offers, in the driver's order; sizes with
// no usable frame rate are left out.
std::vector<FormatOffer> enumerate_format_offers(VideoDeviceIo& io, int fd);

}  // namespace velkor::cameras
