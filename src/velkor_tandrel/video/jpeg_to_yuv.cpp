/*
 * Turns one compressed camera image at a time into a reusable yuv420p picture of fixed size. The
 * constructor allocates that picture and fills it with black; each convert then reads the JPEG
 * header, decodes into the shared plane buffer, and scales from there into the picture. The
 * picture is written only in the last step, after decoding has succeeded, so an undecodable image
 * leaves the previous one in place. The decoder, plane buffer and scaler are kept between calls,
 * which suits a run of images with the same size and subsampling.
 */
#include "velkor_tandrel/video/jpeg_to_yuv.hpp"

#include <turbojpeg.h>

#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace velkor::video {
namespace {

// The scaler must be told the layout TurboJPEG will write. A subsampling without a match here
// gives AV_PIX_FMT_NONE, which convert treats as an undecodable image.
AVPixelFormat format_of(int subsampling) {
    switch (subsampling) {
    case TJSAMP_444: return AV_PIX_FMT_YUV444P;
    case TJSAMP_422: return AV_PIX_FMT_YUV422P;
    case TJSAMP_420: return AV_PIX_FMT_YUV420P;
    case TJSAMP_440: return AV_PIX_FMT_YUV440P;
    case TJSAMP_411: return AV_PIX_FMT_YUV411P;
    case TJSAMP_GRAY: return AV_PIX_FMT_GRAY8;
    default: return AV_PIX_FMT_NONE;
    }
}

}  // namespace

JpegToYuv::JpegToYuv(int width, int height) : width_(width), height_(height), picture_(av_frame_alloc()) {
    if (!picture_) throw VideoError("Out of memory for a video picture");
    decoder_ = tjInitDecompress();
    if (!decoder_) throw VideoError(std::string("Cannot start the JPEG decoder: ") + tjGetErrorStr2(nullptr));
    picture_->format = AV_PIX_FMT_YUV420P;
    picture_->width = width;
    picture_->height = height;
    picture_->color_range = AVCOL_RANGE_MPEG;
    check_av(av_frame_get_buffer(picture_.get(), 0), "Cannot allocate a " + std::to_string(width) + "x" +
                                                        std::to_string(height) + " video picture");
    // Black in limited-range YUV is luma 16 with both chroma planes at the neutral 128. Chroma has
    // half the rows, so 480 luma rows go with 240.
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? height : (height + 1) / 2;
        std::memset(picture_->data[plane], plane == 0 ? 16 : 128,
                    static_cast<std::size_t>(picture_->linesize[plane]) * rows);
    }
}

JpegToYuv::~JpegToYuv() {
    sws_freeContext(scaler_);
    tjDestroy(decoder_);
}

bool JpegToYuv::convert(std::string_view jpeg) {
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    const auto size = static_cast<unsigned long>(jpeg.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder_, data, size, &width, &height, &subsampling, &colorspace) != 0) return false;
    const AVPixelFormat format = format_of(subsampling);
    if (format == AV_PIX_FMT_NONE || width <= 0 || height <= 0) return false;

    const int planes = subsampling == TJSAMP_GRAY ? 1 : 3;
    unsigned char* source[3] = {};
    int strides[3] = {};
    std::size_t total = 0;
    std::size_t offsets[3] = {};
    // The planes lie back to back in one buffer. A 640x480 4:2:0 image has strides 640, 320 and
    // 320, offsets 0, 307200 and 384000, and 460800 bytes in total.
    for (int plane = 0; plane < planes; ++plane) {
        strides[plane] = tjPlaneWidth(plane, width, subsampling);
        offsets[plane] = total;
        total += static_cast<std::size_t>(tjPlaneSizeYUV(plane, width, strides[plane], height, subsampling));
    }
    planes_.resize(total);
    // Pointers are taken only after the resize, which may move the buffer. A grey image leaves the
    // second and third null.
    for (int plane = 0; plane < planes; ++plane) source[plane] = planes_.data() + offsets[plane];
    // Warnings (a cut file, a damaged segment) count as failures: a half-grey picture would
    // pass for a real frame.
    if (tjDecompressToYUVPlanes(decoder_, data, size, source, width, strides, height, TJFLAG_STOPONWARNING) != 0)
        return false;

    // Returns the same context while the parameters match, and otherwise frees it and builds a new
    // one, so the old pointer must not be used again.
    scaler_ = sws_getCachedContext(scaler_, width, height, format, width_, height_, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) return false;
    // JPEG samples use the full 0..255 range; the video uses the limited 16..235 range.
    const int* matrix = sws_getCoefficients(SWS_CS_ITU601);
    // The 1 marks the source as full range and the 0 the output as limited. 1 << 16 is 1.0 in
    // fixed point, leaving contrast and saturation unchanged.
    sws_setColorspaceDetails(scaler_, matrix, 1, matrix, 0, 0, 1 << 16, 1 << 16);
    // An encoder may still hold a reference to the last picture's buffer; this gives the picture a
    // buffer of its own before it is overwritten.
    check_av(av_frame_make_writable(picture_.get()), "Cannot write a video picture");
    const unsigned char* const input[3] = {source[0], source[1], source[2]};
    sws_scale(scaler_, input, strides, 0, height, picture_->data, picture_->linesize);
    return true;
}

}  // namespace velkor::video
