/*
 * Muxes one encoded video track into an MP4, with FFmpeg doing its output through callbacks onto a
 * descriptor owned here. Packets pass from `write` into the muxer, which emits bytes through the
 * I/O buffer to `write_callback`. Closing a fragment pushes out what the muxer holds, then empties
 * that buffer, then syncs the descriptor; data is durable only after all three. The callbacks
 * share a file position, a size and the first-hand errno of a failed write, which the calling
 * methods turn into a file error.
 */
#include "velkor_tandrel/video/fragmented_mp4.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace velkor::video {
namespace {

constexpr int kIoBufferBytes = 1 << 16;
// A fragment starts at a key frame once this much video has gone into the current one, so a
// long episode is not held in memory whole; the end of each episode closes one too.
constexpr const char* kMinFragmentMicroseconds = "2000000";

}  // namespace

FragmentedMp4::FragmentedMp4(const std::filesystem::path& path, const AVCodecContext& encoder) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw file_error(errno, path);
    try {
        const std::string what = "Cannot start the video file '" + path.string() + "'";
        check_av(avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr), what);
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
        // The context is for writing, so it has no read callback. It keeps `this` for the
        // callbacks, which ties the object to one address.
        io_ = buffer ? avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &write_callback, &seek_callback)
                     : nullptr;
        if (!io_) {
            av_free(buffer);
            throw VideoError(what + ": out of memory");
        }
        format_->pb = io_;
        // Tells FFmpeg that the I/O context belongs to the caller, so the muxer does not close it.
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        stream_ = avformat_new_stream(format_, nullptr);
        if (!stream_) throw VideoError(what + ": out of memory");
        check_av(avcodec_parameters_from_context(stream_->codecpar, &encoder), what);
        stream_->time_base = encoder.time_base;
        stream_->avg_frame_rate = encoder.framerate;

        AVDictionary* options = nullptr;
        // The empty moov lets the header go out before any frame exists, fragments are cut at key
        // frames, and each fragment's data offsets are relative to its own moof.
        av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        av_dict_set(&options, "min_frag_duration", kMinFragmentMicroseconds, 0);
        const int result = avformat_write_header(format_, &options);
        // Freed before the result is checked, because `check_av` may throw.
        av_dict_free(&options);
        check_av(result, what);
    } catch (...) {
        if (io_) avio_context_free(&io_);
        avformat_free_context(format_);
        ::close(fd_);
        throw;
    }
}

FragmentedMp4::~FragmentedMp4() {
    if (io_) {
        // FFmpeg may have replaced the buffer since it was allocated, so it is freed through the
        // context, whose own release leaves the buffer alone.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    avformat_free_context(format_);
    ::close(fd_);
}

int FragmentedMp4::write_callback(void* opaque, std::uint8_t* buffer, int size) {
    auto& self = *static_cast<FragmentedMp4*>(opaque);
    int done = 0;
    while (done < size) {
        // A short write goes on from where it stopped: if 40000 of 65536 bytes are taken, the next
        // call writes 25536 bytes at `position_` + 40000.
        const ssize_t n = ::pwrite(self.fd_, buffer + done, static_cast<std::size_t>(size - done),
                                   static_cast<off_t>(self.position_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            self.write_errno_ = errno;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    self.position_ += size;
    // Seeking back to rewrite earlier bytes must not shrink or inflate the size, so it follows the
    // furthest position written.
    self.size_ = std::max(self.size_, self.position_);
    return size;
}

std::int64_t FragmentedMp4::seek_callback(void* opaque, std::int64_t offset, int whence) {
    auto& self = *static_cast<FragmentedMp4*>(opaque);
    // FFmpeg may add the force bit to any mode, so it is masked off. AVSEEK_SIZE is a question
    // about the size and moves nothing.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return self.size_;
    case SEEK_SET: self.position_ = offset; break;
    case SEEK_CUR: self.position_ += offset; break;
    case SEEK_END: self.position_ = self.size_ + offset; break;
    default: return AVERROR(EINVAL);
    }
    return self.position_;
}

void FragmentedMp4::write(AVPacket& packet, AVRational encoder_time_base) {
    // The muxer may choose another time base when it writes the header, so the stream's current
    // one is used. With 1/15360 there, a time of 95 in units of 1/30 becomes 48640.
    av_packet_rescale_ts(&packet, encoder_time_base, stream_->time_base);
    packet.stream_index = stream_->index;
    const int result = av_write_frame(format_, &packet);
    // Checked before the muxer's result, so a full disk is reported as a file error. The errno is
    // never cleared, so later writes keep failing too.
    if (write_errno_ != 0) throw file_error(write_errno_, path_);
    check_av(result, "Cannot write to the video file '" + path_.string() + "'");
}

void FragmentedMp4::end_fragment() {
    // A null packet makes the muxer write out the fragment it is collecting.
    check_av(av_write_frame(format_, nullptr), "Cannot end a fragment of the video file '" + path_.string() + "'");
    sync();
}

void FragmentedMp4::finish() {
    if (finished_) return;
    finished_ = true;
    check_av(av_write_trailer(format_), "Cannot finish the video file '" + path_.string() + "'");
    sync();
}

void FragmentedMp4::sync() {
    // `avio_flush` returns nothing, so a failed write shows up only in `write_errno_`.
    avio_flush(io_);
    if (write_errno_ != 0) throw file_error(write_errno_, path_);
    if (::fdatasync(fd_) != 0) throw file_error(errno, path_);
}

std::string_view FragmentedMp4::stream_header() const {
    const AVCodecParameters& parameters = *stream_->codecpar;
    // The view points into the stream's parameters and is valid only while this object lives.
    return {reinterpret_cast<const char*>(parameters.extradata), static_cast<std::size_t>(parameters.extradata_size)};
}

AVRational FragmentedMp4::time_base() const { return stream_->time_base; }

}  // namespace velkor::video
