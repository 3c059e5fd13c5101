/*
 * Maps pixel formats and timestamp sources to fixed text names, reads format names back, and
 * checks a wanted capture mode against the modes a device offers.
 */
#include "velkor_tandrel/cameras/frame.hpp"
#include "velkor_tandrel/cameras/frame_source.hpp"

#include <algorithm>

namespace velkor::cameras {

std::string format_name(PixelFormat format) {
    return format == PixelFormat::Mjpeg ? "MJPEG" : "YUYV";
}

// The match is exact and case-sensitive, so "mjpeg" or an empty name gives nullopt.
std::optional<PixelFormat> parse_format(std::string_view name) {
    if (name == "MJPEG") return PixelFormat::Mjpeg;
    if (name == "YUYV") return PixelFormat::Yuyv;
    return std::nullopt;
}

// Format, size and rate must meet in one entry: 30 fps listed only under 640x480 does not admit
// 1280x720 at 30.
bool offers_mode(const std::vector<FormatOffer>& offers, const CaptureMode& mode) {
    return std::any_of(offers.begin(), offers.end(), [&](const FormatOffer& offer) {
        return offer.format == mode.format &&
               std::any_of(offer.sizes.begin(), offer.sizes.end(), [&](const FrameSize& size) {
                   return size.width == mode.width && size.height == mode.height &&
                          std::find(size.fps.begin(), size.fps.end(), mode.fps) != size.fps.end();
               });
    });
}

std::string timestamp_source_name(TimestampSource source) {
    return source == TimestampSource::Driver ? "driver" : "dequeue";
}

}  // namespace velkor::cameras
