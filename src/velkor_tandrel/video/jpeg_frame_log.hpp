#pragma once
// The working file a take writes while it records: one camera's JPEG frames with their
// capture times, appended as they arrive and encoded into video after the take. Appending
// is cheap (one write per frame, no encoding) and a crash costs at most the record being
// written: the reader keeps every whole record and skips a torn tail.
//
// Layout, all integers little-endian:
//   header (16 bytes): "VKJPGLOG", version u32 (1), reserved u32 (0)
//   record: payload length u32, sequence u32, capture time i64 (monotonic µs),
//           capture wall time i64 (µs since 1970), CRC-32 u32 of the 24 bytes before it
//           and the payload, then the JPEG bytes.
// Thread: a writer belongs to the thread that records; a reader to the thread that encodes.
#include "velkor_tandrel/common/errors.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkor::video {

inline constexpr std::size_t kFrameLogHeaderBytes = 16;
inline constexpr std::size_t kFrameRecordHeaderBytes = 28;
// A record claiming more than this is damage, not a picture.
inline constexpr std::uint32_t kMaxLoggedJpegBytes = 64u << 20;

// One logged frame's bytes and times.
struct LoggedFrame {
    std::string jpeg;
    std::int64_t capture_us = 0;       // monotonic clock
    std::int64_t capture_wall_us = 0;  // real-time clock
    std::uint32_t sequence = 0;        // the camera's frame number: a gap is a dropped frame
};

// Frames handed to the encoder in order, with their count known up front (for progress).
// Thread: the encoding thread alone.
class JpegFrameSequence {
public:
    virtual ~JpegFrameSequence() = default;
    virtual std::int64_t frames() const = 0;
    // The next frame, or nothing after the last.
    virtual std::optional<LoggedFrame> next() = 0;
};

// The record's bytes as the file holds them (header and payload), for the writer and tests.
std::string encode_frame_record(const LoggedFrame& frame);

class JpegFrameLogWriter {
public:
    // Creates the file, or opens an existing log to go on appending: a torn tail left by a
    // crash is cut off first so the new records follow the last whole one. Throws OSError
    // when the file cannot be opened or is not a frame log.
    explicit JpegFrameLogWriter(const std::filesystem::path& path);
    ~JpegFrameLogWriter();
    JpegFrameLogWriter(const JpegFrameLogWriter&) = delete;
    JpegFrameLogWriter& operator=(const JpegFrameLogWriter&) = delete;

    // Appends one record with a single write. Throws OSError (disk full, ...).
    void append(const LoggedFrame& frame);
    // Flushes what was appended to the disk (fdatasync); call at the end of a take.
    void sync();
    std::int64_t frames() const { return frames_; }
    std::int64_t bytes() const { return bytes_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::int64_t frames_ = 0;
    std::int64_t bytes_ = 0;
};

// Reads a log back. Opening checks every record once (lengths and checksums) and keeps a
// small index, so the frame count is known before any picture is read and a damaged tail
// is never handed out.
class JpegFrameLogReader : public JpegFrameSequence {
public:
    // Throws OSError when the file cannot be read or does not start with the log header.
    explicit JpegFrameLogReader(const std::filesystem::path& path);
    ~JpegFrameLogReader() override;
    JpegFrameLogReader(const JpegFrameLogReader&) = delete;
    JpegFrameLogReader& operator=(const JpegFrameLogReader&) = delete;

    std::int64_t frames() const override { return static_cast<std::int64_t>(index_.size()); }
    // Bytes after the last whole record that were skipped (0 for a log closed cleanly).
    std::int64_t torn_tail_bytes() const { return torn_tail_bytes_; }
    // Frame `i` (0-based). Throws std::out_of_range or OSError.
    LoggedFrame frame(std::int64_t i) const;
    // The next frame in order, or nothing after the last.
    std::optional<LoggedFrame> next() override;

private:
    struct Entry {
        std::int64_t offset = 0;  // of the payload
        std::uint32_t length = 0;
        std::uint32_t sequence = 0;
        std::int64_t capture_us = 0;
        std::int64_t capture_wall_us = 0;
    };
    void scan(std::int64_t file_size);

    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<Entry> index_;
    std::int64_t torn_tail_bytes_ = 0;
    std::int64_t cursor_ = 0;
};

}  // namespace velkor::video
