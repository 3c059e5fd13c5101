/*
 * Walks three nested driver enumerations, pixel format, then frame size, then frame interval, and
 * gathers them into the offers a caller can choose from. Each level counts an index up from zero
 * until the ioctl fails, so an error ends that list quietly and the entries found so far stand.
 * Where the driver states a range, the common sizes or rates are tested against it instead.
 * Nothing is kept between calls, and the descriptor stays the caller's to close.
 */
#include "velkor_tandrel/cameras/v4l2_formats.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <linux/videodev2.h>

namespace velkor::cameras {
namespace {

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};

// Offered when a driver states a range of sizes or rates instead of a list.
constexpr std::array<Size, 8> common_sizes{{{320, 240}, {640, 360}, {640, 480}, {800, 600},
                                            {1024, 768}, {1280, 720}, {1280, 960}, {1920, 1080}}};
constexpr std::array<int, 7> common_rates{60, 30, 25, 20, 15, 10, 5};

// A step of 0 or 1 admits the whole range, which also keeps the modulo from dividing by zero. With
// min 160, max 1920 and step 32, 640 fits (480 is 15 steps) but 360 does not (200 leaves 8).
bool fits_step(std::uint32_t value, std::uint32_t min, std::uint32_t max, std::uint32_t step) {
    if (value < min || value > max) return false;
    return step <= 1 || (value - min) % step == 0;
}

std::vector<Size> enumerate_sizes(VideoDeviceIo& io, int fd, std::uint32_t code) {
    std::vector<Size> sizes;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = code;
        if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.push_back({size.discrete.width, size.discrete.height});
            continue;
        }
        const v4l2_frmsize_stepwise& range = size.stepwise;  // stepwise or continuous: one entry
        for (const Size& common : common_sizes) {
            if (fits_step(common.width, range.min_width, range.max_width, range.step_width) &&
                fits_step(common.height, range.min_height, range.max_height, range.step_height)) {
                sizes.push_back(common);
            }
        }
        break;
    }
    return sizes;
}

// Whole frames per second; a rate between two whole numbers is rounded to the nearer.
int rate_of(const v4l2_fract& interval) {
    // The interval is seconds per frame, so the rate is its inverse: 1001/30000 gives 29.97 and
    // rounds to 30. A zero numerator, or a rate that rounds to 0, comes back as 0 and the caller
    // drops it.
    if (interval.numerator == 0) return 0;
    return static_cast<int>(std::lround(static_cast<double>(interval.denominator) / interval.numerator));
}

bool within(int fps, const v4l2_fract& shortest, const v4l2_fract& longest) {
    // shortest <= 1/fps <= longest, in integers
    const auto rate = static_cast<std::uint64_t>(fps);
    // Both fractions are cross-multiplied, in 64 bits so the products cannot overflow. For 30 fps
    // between 1/60 and 1/5, 30 <= 60 and 30 >= 5 both hold, so the rate fits.
    return rate * shortest.numerator <= shortest.denominator && rate * longest.numerator >= longest.denominator;
}

std::vector<int> enumerate_rates(VideoDeviceIo& io, int fd, std::uint32_t code, Size size) {
    std::vector<int> rates;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = code;
        interval.width = size.width;
        interval.height = size.height;
        if (io.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) break;
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            if (const int fps = rate_of(interval.discrete); fps > 0) rates.push_back(fps);
            continue;
        }
        for (int fps : common_rates) {
            if (within(fps, interval.stepwise.min, interval.stepwise.max)) rates.push_back(fps);
        }
        break;
    }
    // Rounding can make two intervals equal, such as 1/30 and 1001/30000. std::unique removes only
    // neighbours, so the sort has to come first; it also puts the fastest rate at the front.
    std::sort(rates.begin(), rates.end(), std::greater<>());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return rates;
}

}  // namespace

std::uint32_t v4l2_pixel_format(PixelFormat format) {
    return format == PixelFormat::Mjpeg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;
}

std::optional<PixelFormat> from_v4l2_pixel_format(std::uint32_t code) {
    if (code == V4L2_PIX_FMT_MJPEG) return PixelFormat::Mjpeg;
    if (code == V4L2_PIX_FMT_YUYV) return PixelFormat::Yuyv;
    return std::nullopt;
}

std::string fourcc_text(std::uint32_t code) {
    std::string text;
    // The first character sits in the lowest byte, so 0x47504A4D reads "MJPG". Unprintable bytes
    // become '?' to keep the text fit for a message.
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((code >> shift) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

std::vector<FormatOffer> enumerate_format_offers(VideoDeviceIo& io, int fd) {
    std::vector<FormatOffer> offers;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc description{};
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io.ioctl(fd, VIDIOC_ENUM_FMT, &description) != 0) break;
        const auto format = from_v4l2_pixel_format(description.pixelformat);
        // Moves on rather than stopping, since a supported format may follow one that is not.
        if (!format) continue;
        FormatOffer offer{*format, {}};
        for (const Size& size : enumerate_sizes(io, fd, description.pixelformat)) {
            std::vector<int> rates = enumerate_rates(io, fd, description.pixelformat, size);
            if (!rates.empty()) {
                offer.sizes.push_back({static_cast<int>(size.width), static_cast<int>(size.height),
                                       std::move(rates)});
            }
        }
        if (!offer.sizes.empty()) offers.push_back(std::move(offer));
    }
    return offers;
}

}  // namespace velkor::cameras
