#include "velkor_tandrel/video/video_encoder.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <mutex>

namespace velkor::video {
namespace {

struct DictionaryFree {
    AVDictionary* entries = nullptr;
    ~DictionaryFree() { av_dict_free(&entries); }
};

// FFmpeg prints each encoder's statistics at the "info" level when it closes, once per
// episode per camera; keep warnings and errors only, unless the program chose a level itself.
void quiet_encoder_statistics() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_WARNING);
    });
}

}  // namespace

VideoEncoder::VideoEncoder(const VideoSettings& settings) : settings_(settings), packet_(av_packet_alloc()) {
    check_settings(settings);
    quiet_encoder_statistics();
    const char* name = settings.codec == VideoCodec::Av1 ? "libsvtav1" : "libx264";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) throw VideoError(std::string("This FFmpeg has no ") + name + " encoder for " + describe(settings));
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_ || !packet_) throw VideoError("Out of memory for the " + std::string(name) + " encoder");
    AVCodecContext& c = *context_;
    c.width = settings.width;
    c.height = settings.height;
    c.pix_fmt = AV_PIX_FMT_YUV420P;
    c.color_range = AVCOL_RANGE_MPEG;
    c.time_base = AVRational{1, settings.fps};
    c.framerate = AVRational{settings.fps, 1};
    c.gop_size = settings.gop;
    // No reordering: packets come out in presentation order, so decoding times equal
    // presentation times and an episode's frames never wait on a later one.
    c.max_b_frames = 0;
    c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    DictionaryFree options;
    const std::string crf = std::to_string(effective_crf(settings));
    const std::string preset = effective_preset(settings);
    av_dict_set(&options.entries, "crf", crf.c_str(), 0);
    av_dict_set(&options.entries, "preset", preset.c_str(), 0);
    if (settings.codec == VideoCodec::H264) av_dict_set(&options.entries, "bf", "0", 0);
    check_av(avcodec_open2(context_.get(), codec, &options.entries), "Cannot start the encoder for " + describe(settings));
}

std::string_view VideoEncoder::stream_header() const {
    return {reinterpret_cast<const char*>(context_->extradata), static_cast<std::size_t>(context_->extradata_size)};
}

void VideoEncoder::encode(const AVFrame* frame, const PacketSink& sink) {
    check_av(avcodec_send_frame(context_.get(), frame), "The encoder refused a frame (" + describe(settings_) + ")");
    drain(sink);
}

void VideoEncoder::drain(const PacketSink& sink) {
    for (;;) {
        const int result = avcodec_receive_packet(context_.get(), packet_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        check_av(result, "The encoder failed (" + describe(settings_) + ")");
        packet_->duration = 1;  // one frame in the 1/fps time base: the rate is constant
        sink(*packet_);
        av_packet_unref(packet_.get());
    }
}

}  // namespace velkor::video
