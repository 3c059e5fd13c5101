/*
 * Appends episodes to one MP4 by driving three parts for each logged JPEG: the picture converter,
 * an encoder and the fragmented file, which receives packets through a callback. A running frame
 * count carries over between episodes and places each one after the last. An episode ends by
 * draining its encoder and then closing and syncing the fragment, in that order. The rest is a
 * helper that lowers the priority of the thread doing this work.
 */
#include "velkor_tandrel/video/episode_video_writer.hpp"

#include "velkor_tandrel/video/fragmented_mp4.hpp"
#include "velkor_tandrel/video/jpeg_to_yuv.hpp"
#include "velkor_tandrel/video/video_encoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velkor::video {

EpisodeVideoWriter::EpisodeVideoWriter(const std::filesystem::path& path, const VideoSettings& settings)
    : path_(path), settings_(settings) {
    check_settings(settings);
    // The encoder comes first because the file's header is made from its context. A throw up to
    // here also leaves an existing file at `path` untouched, as opening it truncates it.
    spare_encoder_ = std::make_unique<VideoEncoder>(settings);
    file_ = std::make_unique<FragmentedMp4>(path, spare_encoder_->context());
}

EpisodeVideoWriter::~EpisodeVideoWriter() {
    try {
        close();
    } catch (...) {
        // The episodes written so far are already on the disk; the index is only a speed-up.
    }
}

std::int64_t EpisodeVideoWriter::bytes_written() const { return file_->bytes_written(); }

std::unique_ptr<VideoEncoder> EpisodeVideoWriter::take_encoder() {
    // The encoder that shaped the header serves the first episode; the move leaves the pointer
    // null, so later episodes build their own.
    if (spare_encoder_) return std::move(spare_encoder_);
    auto encoder = std::make_unique<VideoEncoder>(settings_);
    // The file describes its track once, in its header; a new encoder must produce the same
    // stream header for the frames after it to decode.
    if (encoder->stream_header() != file_->stream_header())
        throw VideoError("The encoder's stream header changed between episodes of '" + path_.string() +
                         "'; start a new video file");
    return encoder;
}

EpisodeSpan EpisodeVideoWriter::add_episode(JpegFrameSequence& frames, const VideoProgress& progress) {
    if (closed_) throw VideoError("The video file '" + path_.string() + "' is closed; start a new one");
    if (failed_)
        throw VideoError("An earlier episode of '" + path_.string() + "' failed to encode; start a new video file");
    failed_ = true;  // until this episode is whole on the disk
    EpisodeSpan span;
    span.first_frame = frames_;
    const std::int64_t total = frames.frames();
    std::unique_ptr<VideoEncoder> encoder;
    JpegToYuv pictures(settings_.width, settings_.height);
    const AVRational time_base = AVRational{1, settings_.fps};
    const auto write = [&](AVPacket& packet) { file_->write(packet, time_base); };
    while (auto frame = frames.next()) {
        // Created on the first frame, so an empty episode uses up no encoder, writes nothing and
        // returns a span whose two timestamps are equal.
        if (!encoder) encoder = take_encoder();
        if (!pictures.convert(frame->jpeg)) ++span.repeated_frames;
        AVFrame* picture = pictures.picture();
        // Times count on from the earlier episodes in units of 1/fps: with 90 frames before it,
        // the sixth frame gets 95, which at 30 fps is about 3.17 s.
        picture->pts = frames_ + span.frames;
        encoder->encode(picture, write);
        ++span.frames;
        // The announced total may be too low; the maximum keeps progress from passing 100 percent.
        if (progress) progress(span.frames, std::max(total, span.frames));
    }
    if (encoder) {
        // A null picture drains the packets the encoder still holds; they must reach the file
        // before its fragment is closed.
        encoder->encode(nullptr, write);
        file_->end_fragment();
    }
    frames_ += span.frames;
    span.from_timestamp = static_cast<double>(span.first_frame) / settings_.fps;
    span.to_timestamp = static_cast<double>(frames_) / settings_.fps;
    failed_ = false;
    return span;
}

void EpisodeVideoWriter::close() {
    if (closed_) return;
    // Set before finishing, so the destructor does not try again after `finish` has thrown.
    closed_ = true;
    file_->finish();
}

std::optional<std::string> lower_thread_priority(int nice_value) {
    nice_value = std::clamp(nice_value, 0, 19);
    // On Linux a thread id given with PRIO_PROCESS affects that one thread, not the whole process.
    const auto thread_id = static_cast<id_t>(::syscall(SYS_gettid));
    // -1 is also a valid nice value, so a cleared errno is what tells it from a failure.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread_id);
    if (current == -1 && errno != 0) return std::string("Cannot read the thread's priority: ") + std::strerror(errno);
    // A higher nice value means lower priority: a thread already at 15 stays there when 10 is
    // asked for.
    if (current >= nice_value) return std::nullopt;
    if (::setpriority(PRIO_PROCESS, thread_id, nice_value) != 0)
        return "Cannot lower the thread's priority to nice " + std::to_string(nice_value) + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace velkor::video
