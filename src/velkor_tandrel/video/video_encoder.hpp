#pragma once
// One encoder instance (libsvtav1 or libx264) set up from VideoSettings: yuv420p in, a
// constant frame rate, time base 1/fps, stream headers kept apart for the MP4's sample
// description. Frames go in with `encode`; every packet that comes out goes to the sink
// with a duration of one frame. Thread: the encoding thread alone.
#include "velkor_tandrel/video/av_support.hpp"

#include <functional>
#include <string_view>

namespace velkor::video {

class VideoEncoder {
public:
    using PacketSink = std::function<void(AVPacket& packet)>;

    // Throws VideoError when the encoder is missing from this FFmpeg or refuses the settings.
    explicit VideoEncoder(const VideoSettings& settings);

    // Sends one frame (nullptr: the end, which drains everything the encoder holds back) and
    // hands each packet ready now to `sink`. Throws VideoError.
    void encode(const AVFrame* frame, const PacketSink& sink);

    const AVCodecContext& context() const { return *context_; }
    // The stream header (H.264 SPS/PPS, AV1 sequence header) the MP4 describes the track with.
    std::string_view stream_header() const;

private:
    void drain(const PacketSink& sink);

    VideoSettings settings_;
    CodecContextPtr context_;
    PacketPtr packet_;
};

}  // namespace velkor::video
