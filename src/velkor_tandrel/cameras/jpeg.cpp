/*
 * Turns raw pictures into JPEG bytes, and JPEG bytes back into grey or RGB pixels, through
 * TurboJPEG. Both encoders check the quality and the buffer sizes, bring their input to three
 * separate planes and meet in one shared compress step. Both decoders read the header first,
 * because the output buffer is sized from it, then decode into packed rows. Handles and
 * library-allocated memory belong to small owner types, so a CameraError thrown midway still
 * releases them.
 */
#include "velkor_tandrel/cameras/jpeg.hpp"

#include "velkor_tandrel/cameras/frame_source.hpp"

#include <turbojpeg.h>

#include <cstddef>
#include <vector>

namespace velkor::cameras {
namespace {

// One TurboJPEG handle for the length of one call.
class TurboHandle {
public:
    // Throwing here leaves the object unconstructed, so its destructor does not run on a null
    // handle. With no handle to ask, the error text is fetched with a null one.
    explicit TurboHandle(tjhandle handle, const char* what) : handle_(handle) {
        if (!handle_) throw CameraError(std::string("Cannot start the JPEG ") + what + ": " + tjGetErrorStr2(nullptr));
    }
    ~TurboHandle() { tjDestroy(handle_); }
    TurboHandle(const TurboHandle&) = delete;
    TurboHandle& operator=(const TurboHandle&) = delete;
    tjhandle get() const { return handle_; }
    std::string error() const { return tjGetErrorStr2(handle_); }

private:
    tjhandle handle_;
};

// Memory TurboJPEG allocated for a compressed picture.
struct TurboBuffer {
    // Null and zero make TurboJPEG allocate the output itself, so no worst-case size has to be
    // worked out beforehand.
    unsigned char* data = nullptr;
    unsigned long size = 0;
    // tjFree accepts null, which covers an encoder that failed before it allocated anything.
    ~TurboBuffer() { tjFree(data); }
};

void check_quality(int quality) {
    if (quality < 1 || quality > 100)
        throw CameraError("JPEG quality must be between 1 and 100, not " + std::to_string(quality));
}

std::string compress(const unsigned char* planes[3], const int strides[3], int width, int height,
                     int subsampling, int quality) {
    TurboHandle compressor(tjInitCompress(), "encoder");
    TurboBuffer jpeg;
    // TurboJPEG derives the chroma plane sizes from the picture size and the subsampling and is
    // given no buffer lengths, so callers must have checked the planes already.
    if (tjCompressFromYUVPlanes(compressor.get(), planes, width, strides, height, subsampling, &jpeg.data,
                                &jpeg.size, quality, TJFLAG_FASTDCT) != 0)
        throw CameraError("Cannot encode a " + std::to_string(width) + "x" + std::to_string(height) +
                          " picture as JPEG: " + compressor.error());
    // Copied by length because JPEG data contains zero bytes, and copied before `jpeg` frees its
    // memory on return.
    return std::string(reinterpret_cast<const char*>(jpeg.data), jpeg.size);
}

}  // namespace

std::string encode_yuyv_as_jpeg(std::string_view yuyv, int width, int height, int quality) {
    check_quality(quality);
    // Two neighbouring pixels share one U and one V, so an odd width would leave half a pair at
    // the end of each row.
    if (width <= 0 || height <= 0 || width % 2 != 0)
        throw CameraError("A YUYV picture needs a positive, even width and a positive height, not " +
                          std::to_string(width) + "x" + std::to_string(height));
    const std::size_t expected = static_cast<std::size_t>(width) * height * 2;
    // An exact size is what lets the unpacking loop below read without bounds checks.
    if (yuyv.size() != expected)
        throw CameraError("A " + std::to_string(width) + "x" + std::to_string(height) + " YUYV picture has " +
                          std::to_string(expected) + " bytes, not " + std::to_string(yuyv.size()));
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::vector<unsigned char> y(pixels), u(pixels / 2), v(pixels / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(yuyv.data());
    // Four bytes make two pixels: a 4x2 picture has 16 bytes and four pairs, giving 8 Y, 4 U and 4
    // V samples.
    for (std::size_t pair = 0; pair < pixels / 2; ++pair, in += 4) {
        y[2 * pair] = in[0];
        u[pair] = in[1];
        y[2 * pair + 1] = in[2];
        v[pair] = in[3];
    }
    const unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    const int strides[3] = {width, width / 2, width / 2};
    return compress(planes, strides, width, height, TJSAMP_422, quality);
}

std::string encode_planes_as_jpeg(const YuvPlanes& planes, int quality) {
    check_quality(quality);
    // Chroma sizes round up, so a 5x3 picture needs 3x2 = 6 samples in both U and V.
    const std::size_t chroma = static_cast<std::size_t>(planes.chroma_width()) * planes.chroma_height();
    if (planes.width <= 0 || planes.height <= 0 ||
        planes.y.size() < static_cast<std::size_t>(planes.width) * planes.height || planes.u.size() < chroma ||
        planes.v.size() < chroma)
        throw CameraError("A " + std::to_string(planes.width) + "x" + std::to_string(planes.height) +
                          " picture's planes are missing samples");
    const unsigned char* data[3] = {planes.y.data(), planes.u.data(), planes.v.data()};
    const int strides[3] = {planes.width, planes.chroma_width(), planes.chroma_width()};
    return compress(data, strides, planes.width, planes.height, TJSAMP_420, quality);
}

GrayImage decode_jpeg_gray(std::string_view jpeg) {
    TurboHandle decompressor(tjInitDecompress(), "decoder");
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decompressor.get(), data, jpeg.size(), &width, &height, &subsampling, &colorspace) != 0)
        throw CameraError("Not a readable JPEG: " + decompressor.error());
    GrayImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
    // The flag ends decoding at the first warning, such as one for truncated data, instead of
    // carrying on with a partly damaged picture.
    if (tjDecompress2(decompressor.get(), data, jpeg.size(), image.pixels.data(), width, width, height, TJPF_GRAY,
                      TJFLAG_STOPONWARNING) != 0)
        throw CameraError("Cannot decode a " + std::to_string(width) + "x" + std::to_string(height) +
                          " JPEG: " + decompressor.error());
    return image;
}

RgbImage decode_jpeg_rgb(std::string_view jpeg, int scale_denominator) {
    // Checked before any scaling, since TJSCALED divides by the denominator and zero must not
    // reach it.
    if (scale_denominator != 1 && scale_denominator != 2 && scale_denominator != 4 && scale_denominator != 8)
        throw CameraError("A JPEG can be decoded at 1/1, 1/2, 1/4 or 1/8 of its size, not 1/" +
                          std::to_string(scale_denominator));
    TurboHandle decompressor(tjInitDecompress(), "decoder");
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decompressor.get(), data, jpeg.size(), &width, &height, &subsampling, &colorspace) != 0)
        throw CameraError("Not a readable JPEG: " + decompressor.error());
    const tjscalingfactor factor{1, scale_denominator};
    // TJSCALED rounds up: a width of 641 at 1/2 becomes 321. The pixel buffer is sized from these
    // results, not from the header's size.
    RgbImage image{TJSCALED(width, factor), TJSCALED(height, factor), {}};
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    // TurboJPEG picks its scaling from the requested width and height, so passing the scaled size
    // is what makes it shrink the picture. The pitch is in bytes, hence three per pixel.
    if (tjDecompress2(decompressor.get(), data, jpeg.size(), image.pixels.data(), image.width, image.width * 3,
                      image.height, TJPF_RGB, TJFLAG_STOPONWARNING) != 0)
        throw CameraError("Cannot decode a " + std::to_string(width) + "x" + std::to_string(height) +
                          " JPEG: " + decompressor.error());
    return image;
}

}  // namespace velkor::cameras
