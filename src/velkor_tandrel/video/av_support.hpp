#pragma once
// Small owners and error text for FFmpeg's C objects, shared by the encoder, the picture
// converter and the MP4 file. Thread: whichever thread owns the object.
#include "velkor_tandrel/video/video_settings.hpp"

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace velkor::video {

// FFmpeg's words for an error code ("Invalid argument").
std::string av_error_text(int code);

// Throws VideoError("<what>: <FFmpeg's words>") when `code` is negative; returns it otherwise.
int check_av(int code, const std::string& what);

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

}  // namespace velkor::video
