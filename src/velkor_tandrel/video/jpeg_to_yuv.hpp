#pragma once
// Turns camera JPEGs into the encoder's pictures: TurboJPEG decodes each into its own planes
// (4:2:0, 4:2:2, 4:4:4 or grey, full range as JPEG is), and swscale brings them to the
// video's size and to limited-range yuv420p. A JPEG that cannot be decoded whole leaves the
// picture as it was, so the caller repeats the previous frame.
// Thread: the encoding thread alone.
#include "velkor_tandrel/video/av_support.hpp"

#include <string_view>
#include <vector>

struct SwsContext;

namespace velkor::video {

class JpegToYuv {
public:
    // The picture starts black. Throws VideoError when memory or TurboJPEG are missing.
    JpegToYuv(int width, int height);
    ~JpegToYuv();
    JpegToYuv(const JpegToYuv&) = delete;
    JpegToYuv& operator=(const JpegToYuv&) = delete;

    // Decodes `jpeg` into the picture; false (picture unchanged) when it is cut or corrupt.
    bool convert(std::string_view jpeg);
    // The current picture, yuv420p; its pts is the caller's to set before encoding.
    AVFrame* picture() { return picture_.get(); }

private:
    int width_;
    int height_;
    void* decoder_ = nullptr;  // tjhandle
    FramePtr picture_;
    SwsContext* scaler_ = nullptr;
    std::vector<unsigned char> planes_;  // the JPEG's own planes, reused between frames
};

}  // namespace velkor::video
