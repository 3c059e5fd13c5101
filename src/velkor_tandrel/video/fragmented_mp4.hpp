#pragma once
// One video track in a fragmented MP4 written through our own file descriptor: the header
// (an empty sample table) goes out when the file is opened, and each fragment carries its
// own sample table. Ending a fragment and syncing the file makes every frame written so far
// readable for good, so a file whose trailer was never written (the program stopped) still
// plays and decodes to the last finished fragment; the trailer only adds a random-access index.
// Thread: the encoding thread alone.
#include "velkor_tandrel/video/av_support.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace velkor::video {

class FragmentedMp4 {
public:
    // Creates (truncates) the file and writes the header for a track with the encoder's
    // parameters. Throws OSError (the file) or VideoError (the muxer).
    FragmentedMp4(const std::filesystem::path& path, const AVCodecContext& encoder);
    ~FragmentedMp4();
    FragmentedMp4(const FragmentedMp4&) = delete;
    FragmentedMp4& operator=(const FragmentedMp4&) = delete;

    // Writes one packet whose times are in `encoder_time_base`. Throws VideoError.
    void write(AVPacket& packet, AVRational encoder_time_base);
    // Closes the current fragment and flushes the file to the disk. Throws VideoError/OSError.
    void end_fragment();
    // Writes the trailer and closes the file. Throws VideoError/OSError.
    void finish();

    std::string_view stream_header() const;
    AVRational time_base() const;
    std::int64_t bytes_written() const { return size_; }

private:
    static int write_callback(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek_callback(void* opaque, std::int64_t offset, int whence);
    void sync();

    std::filesystem::path path_;
    int fd_ = -1;
    std::int64_t position_ = 0;
    std::int64_t size_ = 0;
    int write_errno_ = 0;
    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    AVStream* stream_ = nullptr;
    bool finished_ = false;
};

}  // namespace velkor::video
