#pragma once
// Plain pictures the camera code draws into and reads back: an 8-bit grey image, a view of
// one plane, and the three planes of a YUV 4:2:0 picture.
// Thread: plain values; a view is used by the thread that owns the pixels behind it.
#include <cstdint>
#include <vector>

namespace velkor::cameras {

// A writable window on 8-bit samples (a luma plane, a grey image), `stride` bytes a row.
struct GrayView {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// An 8-bit grey picture, rows packed (stride = width).
struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    GrayView view() { return {pixels.data(), width, height, width}; }
};

// Y at full size, U and V at half size both ways (rounded up), rows packed.
struct YuvPlanes {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, u, v;

    YuvPlanes() = default;
    YuvPlanes(int width_, int height_)
        : width(width_), height(height_),
          y(static_cast<std::size_t>(width_) * height_),
          u(static_cast<std::size_t>(chroma_width()) * chroma_height()),
          v(u.size()) {}
    int chroma_width() const { return (width + 1) / 2; }
    int chroma_height() const { return (height + 1) / 2; }
    GrayView luma() { return {y.data(), width, height, width}; }
};

}  // namespace velkor::cameras
