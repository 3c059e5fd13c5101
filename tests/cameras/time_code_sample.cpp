// Prints one virtual camera picture with a known time code, after a JPEG round trip at
// quality 75, as a PAM image (RGB_ALPHA) on standard output, for the JavaScript reader's test.
//   velkor_time_code_sample WIDTH HEIGHT WALL_US NUMBER
#include "velkor_tandrel/cameras/jpeg.hpp"
#include "velkor_tandrel/cameras/virtual_picture.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

using namespace velkor::cameras;

namespace {

std::uint8_t clamp_byte(double value) { return static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0)); }

// The JPEG's luma with the picture's own chroma, converted as JFIF does (BT.601, full range).
std::string to_rgba(const GrayImage& luma, const YuvPlanes& planes) {
    std::string out;
    out.reserve(static_cast<std::size_t>(luma.width) * luma.height * 4);
    for (int y = 0; y < luma.height; ++y)
        for (int x = 0; x < luma.width; ++x) {
            const double l = luma.pixels[static_cast<std::size_t>(y) * luma.width + x];
            const std::size_t c = static_cast<std::size_t>(y / 2) * planes.chroma_width() + x / 2;
            const double u = planes.u[c] - 128.0, v = planes.v[c] - 128.0;
            out += static_cast<char>(clamp_byte(l + 1.402 * v));
            out += static_cast<char>(clamp_byte(l - 0.344136 * u - 0.714136 * v));
            out += static_cast<char>(clamp_byte(l + 1.772 * u));
            out += static_cast<char>(255);
        }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT WALL_US NUMBER\n", argv[0]);
        return 2;
    }
    try {
        const int width = std::stoi(argv[1]), height = std::stoi(argv[2]);
        VirtualPicture picture(width, height, "SAMPLE");
        const YuvPlanes& planes = picture.draw(std::stoll(argv[3]), static_cast<std::uint32_t>(std::stoul(argv[4])), 1.0);
        const std::string rgba = to_rgba(decode_jpeg_gray(encode_planes_as_jpeg(planes, 75)), planes);
        std::printf("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", width, height);
        std::fwrite(rgba.data(), 1, rgba.size(), stdout);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velkor_time_code_sample: %s\n", error.what());
        return 1;
    }
}
