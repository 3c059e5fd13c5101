#pragma once
// One camera's MP4 that episodes are appended to, back to back, at a constant frame rate:
// frame k of the file is presented at k / fps. Each episode is encoded by a fresh encoder
// (so it starts on a key frame and never refers to the one before) and ends with a fragment
// that is synced to the disk, so the file plays up to the last whole episode even when the
// program stops before `close`. Frames whose JPEG cannot be decoded repeat the frame before
// them, so the video keeps one frame per logged frame; the count is reported.
// Thread: the encoding worker alone (see lower_thread_priority); encoding runs on the
// caller's thread, plus the encoder's own threads, which inherit the caller's priority.
#include "velkor_tandrel/video/jpeg_frame_log.hpp"
#include "velkor_tandrel/video/video_settings.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velkor::video {

class FragmentedMp4;
class VideoEncoder;

// Where an episode lies in the file, in seconds and frames from its start.
struct EpisodeSpan {
    double from_timestamp = 0;  // first_frame / fps
    double to_timestamp = 0;    // (first_frame + frames) / fps: the next episode's from
    std::int64_t first_frame = 0;
    std::int64_t frames = 0;
    std::int64_t repeated_frames = 0;  // frames whose JPEG could not be decoded
};

// Frames done and frames in the episode, after each frame.
using VideoProgress = std::function<void(std::int64_t done, std::int64_t total)>;

class EpisodeVideoWriter {
public:
    // Creates (replaces) the MP4 and writes its header. Throws ValueError for bad settings,
    // OSError for the file and VideoError for the encoder or muxer.
    EpisodeVideoWriter(const std::filesystem::path& path, const VideoSettings& settings);
    // Closes the file if `close` was not called, without throwing.
    ~EpisodeVideoWriter();
    EpisodeVideoWriter(const EpisodeVideoWriter&) = delete;
    EpisodeVideoWriter& operator=(const EpisodeVideoWriter&) = delete;

    // Encodes every frame of `frames` as the next episode and makes it durable. After a
    // failure (thrown as OSError or VideoError) the file keeps the episodes before, the
    // writer refuses more, and the caller starts a new file.
    EpisodeSpan add_episode(JpegFrameSequence& frames, const VideoProgress& progress = {});

    std::int64_t frames() const { return frames_; }
    // Bytes in the file so far, to start a new file past a size budget.
    std::int64_t bytes_written() const;
    const VideoSettings& settings() const { return settings_; }
    // Writes the trailer (an index for quick seeking). Further episodes are refused.
    void close();

private:
    std::unique_ptr<VideoEncoder> take_encoder();

    std::filesystem::path path_;
    VideoSettings settings_;
    std::unique_ptr<FragmentedMp4> file_;
    std::unique_ptr<VideoEncoder> spare_encoder_;  // the one that set up the file's header
    std::int64_t frames_ = 0;
    bool failed_ = false;
    bool closed_ = false;
};

// Lowers the calling thread's CPU priority to at least `nice_value` (0..19, higher is
// gentler), as `nice` does for a process; threads it starts afterwards inherit it. Never
// raises the priority. Returns the reason when the system refused, else nothing.
std::optional<std::string> lower_thread_priority(int nice_value = 10);

}  // namespace velkor::video
