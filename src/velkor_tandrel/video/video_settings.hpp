#pragma once
// How one camera's MP4 is encoded. The defaults keep up with a 640×480 camera at 30 fps on a
// two-core machine: AV1 through SVT-AV1 at preset 12 encodes about 1.4 s of such video per
// second there, while presets 8 and 10 manage 0.4 and 0.6 s, so a take's video would fall
// ever further behind the recording. H.264 (x264 "veryfast", about 10 s a second) is the
// choice for several cameras or a slower machine.
// Thread: plain values.
#include "velkor_tandrel/common/errors.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velkor::video {

enum class VideoCodec { Av1, H264 };

// "av1" and "h264", as a dataset's info.json names them (video.codec).
std::string codec_name(VideoCodec codec);
std::optional<VideoCodec> parse_codec(std::string_view name);

struct VideoSettings {
    VideoCodec codec = VideoCodec::Av1;
    int fps = 30;
    int width = 640;
    int height = 480;
    std::optional<int> crf;  // quality, lower is better: AV1 0..63 (30 if unset), H.264 0..51 (23)
    std::string preset;      // AV1 "0".."13" ("12" if empty), H.264 "ultrafast".."veryslow" ("veryfast")
    int gop = 2;             // frames from one key frame to the next: short for quick seeking
};

int effective_crf(const VideoSettings& settings);
std::string effective_preset(const VideoSettings& settings);

// Throws ValueError saying which value is wrong (size, odd dimensions, fps, crf, preset, gop).
void check_settings(const VideoSettings& settings);

// The settings in words for logs and errors: "AV1 640x480 at 30 fps, crf 30, preset 12, gop 2".
std::string describe(const VideoSettings& settings);

class VideoError : public Error {
    using Error::Error;
};

}  // namespace velkor::video
