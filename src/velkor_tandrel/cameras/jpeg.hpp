#pragma once
// JPEG through libjpeg-turbo: a camera's YUYV frames and the virtual camera's pictures to
// JPEG, and a JPEG's luma back for tests and benchmarks that read the time code.
// Thread: free functions, safe from any thread (each call holds its own TurboJPEG handle).
#include "velkor_tandrel/cameras/image.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velkor::cameras {

// Packed YUYV 4:2:2 rows (Y0 U Y1 V per pixel pair) as a 4:2:2 JPEG, with no colour
// conversion. Throws CameraError on an odd width, a byte count that is not width×height×2,
// a quality outside 1..100, or an encoder failure.
std::string encode_yuyv_as_jpeg(std::string_view yuyv, int width, int height, int quality = 80);

// A 4:2:0 picture as a JPEG. Throws CameraError on planes smaller than their size says or
// an encoder failure.
std::string encode_planes_as_jpeg(const YuvPlanes& planes, int quality);

// The JPEG's luma (width, height, 8-bit samples). Throws CameraError on a corrupt JPEG.
GrayImage decode_jpeg_gray(std::string_view jpeg);

// An 8-bit RGB picture, three bytes a pixel, rows packed.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// The JPEG as RGB, scaled down by the decoder itself to 1/`scale_denominator` of its size
// (1, 2, 4 or 8; sizes round up), which costs far less than decoding it whole. Throws
// CameraError on a corrupt JPEG or another denominator.
RgbImage decode_jpeg_rgb(std::string_view jpeg, int scale_denominator = 1);

}  // namespace velkor::cameras
