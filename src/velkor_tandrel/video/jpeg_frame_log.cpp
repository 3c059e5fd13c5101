/*
 * Stores JPEG frames in an append-only log: a file header, then records that each hold a
 * fixed-size head, a checksum and the JPEG bytes. The writer adds records at the end; the reader
 * scans the whole file once, builds an index of the records that check out and later fetches
 * payloads by position. Opening an existing log for writing runs that same scan first and cuts off
 * whatever follows the last whole record. So a write interrupted midway costs the unfinished
 * record, not the log. Integers are stored byte by byte, which keeps the format independent of the
 * machine.
 */
#include "velkor_tandrel/video/jpeg_frame_log.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor::video {
namespace {

constexpr char kMagic[8] = {'V', 'K', 'J', 'P', 'G', 'L', 'O', 'G'};
constexpr std::uint32_t kVersion = 1;

void put_u32(char* out, std::uint32_t value) {
    // Lowest byte first: 123456 (0x0001E240) is stored as 40 E2 01 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put_i64(char* out, std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}
std::uint32_t get_u32(const char* in) {
    std::uint32_t value = 0;
    // Without the cast to unsigned, a byte above 0x7F could be sign-extended and overwrite the
    // higher bits already gathered.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}
std::int64_t get_i64(const char* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return static_cast<std::int64_t>(value);
}

std::uint32_t record_crc(const char* head24, const char* payload, std::size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // The 24 bytes are the head's fields in front of the checksum, so a damaged length or
    // timestamp is caught as well as a damaged JPEG.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(head24), 24);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(payload), static_cast<uInt>(length));
    return static_cast<std::uint32_t>(crc);
}

std::string header_bytes() {
    // Bytes after the magic and the version stay zero.
    std::string header(kFrameLogHeaderBytes, '\0');
    std::memcpy(header.data(), kMagic, sizeof kMagic);
    put_u32(header.data() + 8, kVersion);
    return header;
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
bool read_at(int fd, const std::filesystem::path& path, std::int64_t offset, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // `pread` leaves the descriptor's position alone, so reads of different frames do not
        // affect each other.
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw file_error(errno, path);
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void write_all(int fd, const std::filesystem::path& path, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw file_error(errno, path);
        done += static_cast<std::size_t>(n);
    }
}

void check_header(int fd, const std::filesystem::path& path) {
    char header[kFrameLogHeaderBytes];
    // A file shorter than the header makes `read_at` return false and is refused like a wrong
    // magic.
    if (!read_at(fd, path, 0, header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        throw OSError("Not a frame log (its header is missing): '" + path.string() + "'");
    if (get_u32(header + 8) != kVersion)
        throw OSError("Frame log '" + path.string() + "' has version " + std::to_string(get_u32(header + 8)) +
                      "; this program reads version " + std::to_string(kVersion));
}

std::int64_t file_size(int fd, const std::filesystem::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw file_error(errno, path);
    return info.st_size;
}

}  // namespace

std::string encode_frame_record(const LoggedFrame& frame) {
    // The scan treats a longer length as damage, so such a record would hide itself and those
    // after it.
    if (frame.jpeg.size() > kMaxLoggedJpegBytes)
        throw ValueError("A JPEG of " + std::to_string(frame.jpeg.size()) + " bytes is too large for the frame log");
    std::string record(kFrameRecordHeaderBytes + frame.jpeg.size(), '\0');
    char* out = record.data();
    // Head layout: length at 0, sequence at 4, capture time at 8, wall time at 16, checksum at 24.
    put_u32(out, static_cast<std::uint32_t>(frame.jpeg.size()));
    put_u32(out + 4, frame.sequence);
    put_i64(out + 8, frame.capture_us);
    put_i64(out + 16, frame.capture_wall_us);
    // The checksum reads the fields back from `out`, so it has to follow the four puts above.
    put_u32(out + 24, record_crc(out, frame.jpeg.data(), frame.jpeg.size()));
    std::memcpy(out + kFrameRecordHeaderBytes, frame.jpeg.data(), frame.jpeg.size());
    return record;
}

JpegFrameLogWriter::JpegFrameLogWriter(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw file_error(errno, path);
    try {
        // An empty file is taken as a new log and gets its header; anything else must already be a
        // log, or the reader throws.
        if (file_size(fd_, path) == 0) {
            write_all(fd_, path, header_bytes());
        } else {
            const JpegFrameLogReader existing(path);  // finds where the whole records end
            // With 1000 bytes of which 60 are torn, the file is cut to 940 and the next record
            // starts there.
            const std::int64_t end = file_size(fd_, path) - existing.torn_tail_bytes();
            if (existing.torn_tail_bytes() > 0 && ::ftruncate(fd_, end) != 0) throw file_error(errno, path);
            frames_ = existing.frames();
            bytes_ = end;
        }
        // The scan used the reader's own descriptor and truncating moves no position, so this one
        // would still write at the start, over the header.
        if (::lseek(fd_, 0, SEEK_END) < 0) throw file_error(errno, path);
        // An existing log ends no earlier than its header, so zero here means the file was new.
        if (bytes_ == 0) bytes_ = static_cast<std::int64_t>(kFrameLogHeaderBytes);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

JpegFrameLogWriter::~JpegFrameLogWriter() { ::close(fd_); }

void JpegFrameLogWriter::append(const LoggedFrame& frame) {
    const std::string record = encode_frame_record(frame);
    write_all(fd_, path_, record);
    // The counters move only after the whole record is written, so a throw leaves them unchanged.
    ++frames_;
    bytes_ += static_cast<std::int64_t>(record.size());
}

void JpegFrameLogWriter::sync() {
    // `append` alone leaves the bytes in the system's cache; records are durable only after this
    // call.
    if (::fdatasync(fd_) != 0) throw file_error(errno, path_);
}

JpegFrameLogReader::JpegFrameLogReader(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw file_error(errno, path);
    try {
        check_header(fd_, path);
        // The size is taken once, so records appended afterwards are not visible to this reader.
        scan(file_size(fd_, path));
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

JpegFrameLogReader::~JpegFrameLogReader() { ::close(fd_); }

// Walks from record to record by their lengths and stops at the first that is cut short or fails
// its checksum. There is no marker to search for, so everything behind that point counts as torn,
// even whole records.
void JpegFrameLogReader::scan(std::int64_t size) {
    std::int64_t offset = kFrameLogHeaderBytes;
    std::string payload;
    char head[kFrameRecordHeaderBytes];
    while (offset < size) {
        if (!read_at(fd_, path_, offset, head, sizeof head)) break;
        const std::uint32_t length = get_u32(head);
        const std::int64_t payload_at = offset + static_cast<std::int64_t>(kFrameRecordHeaderBytes);
        // Checked before the resize, so a damaged length cannot ask for a huge allocation.
        if (length > kMaxLoggedJpegBytes || payload_at + length > size) break;
        payload.resize(length);
        if (!read_at(fd_, path_, payload_at, payload.data(), length)) break;
        if (record_crc(head, payload.data(), length) != get_u32(head + 24)) break;
        // Keeps only the position and the head's fields; the payload buffer is reused for the next
        // record.
        index_.push_back({payload_at, length, get_u32(head + 4), get_i64(head + 8), get_i64(head + 16)});
        offset = payload_at + length;
    }
    torn_tail_bytes_ = size - offset;
}

LoggedFrame JpegFrameLogReader::frame(std::int64_t i) const {
    if (i < 0 || i >= frames())
        throw std::out_of_range("Frame " + std::to_string(i) + " is not in the log of " + std::to_string(frames()) +
                                " frames: '" + path_.string() + "'");
    const Entry& entry = index_[static_cast<std::size_t>(i)];
    LoggedFrame frame{std::string(entry.length, '\0'), entry.capture_us, entry.capture_wall_us, entry.sequence};
    // The scan saw these bytes in place, so running out of file now means it was truncated since.
    // The checksum is not computed again.
    if (!read_at(fd_, path_, entry.offset, frame.jpeg.data(), entry.length))
        throw OSError("Frame log '" + path_.string() + "' became shorter while it was read");
    return frame;
}

std::optional<LoggedFrame> JpegFrameLogReader::next() {
    if (cursor_ >= frames()) return std::nullopt;
    // The cursor moves before the read, so after a throw the next call goes on with the following
    // frame.
    return frame(cursor_++);
}

}  // namespace velkor::video
