/*
 * Checks the append-only log that holds camera JPEGs before they are encoded. JpegFrameLogWriter
 * writes one record per frame, a header with a checksum followed by the picture, and
 * JpegFrameLogReader gives the records back in order or by index. Damage at the end of the file,
 * such as a crash leaves, costs only the records it touches: the reader skips that tail, and a
 * reopened writer cuts it off before it appends.
 */
#include "velkor_tandrel/video/jpeg_frame_log.hpp"

#include "tests/support/case_names.hpp"
#include "tests/video/video_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velkor::video {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

LoggedFrame numbered_frame(int i) {
    // Size, letter, times and sequence all depend on i, so a frame read from a wrong offset or
    // index cannot pass for another one.
    return {std::string(100 + 37 * i, static_cast<char>('a' + i)), 1'000'000 + 33'333LL * i, 1'700'000'000'000'000 + i,
            static_cast<std::uint32_t>(i * 2)};
}

void write_frames(const fs::path& path, int count) {
    JpegFrameLogWriter log(path);
    for (int i = 0; i < count; ++i) log.append(numbered_frame(i));
    log.sync();
}

void expect_same(const LoggedFrame& actual, const LoggedFrame& expected) {
    EXPECT_EQ(actual.jpeg, expected.jpeg);
    EXPECT_EQ(actual.capture_us, expected.capture_us);
    EXPECT_EQ(actual.capture_wall_us, expected.capture_wall_us);
    EXPECT_EQ(actual.sequence, expected.sequence);
}

TEST(JpegFrameLog, RecordBytesAreLittleEndianWithAChecksumOverHeaderAndPayload) {
    // The literal is split around AB because A and B are hex digits and would otherwise be taken
    // into the escape before them.
    const std::string record = encode_frame_record({std::string("\xff\xd8" "AB" "\xff\xd9", 6), 1'000'001, -2, 7});
    // In order: length 6, sequence 7, capture time 1'000'001 (0xF4241), wall time -2, checksum,
    // picture. That is 4 + 4 + 8 + 8 + 4 + 6 = 34 bytes; the count is given because the zero bytes
    // would end a plain C string.
    const std::string expected("\x06\x00\x00\x00" "\x07\x00\x00\x00" "\x41\x42\x0f\x00\x00\x00\x00\x00"
                               "\xfe\xff\xff\xff\xff\xff\xff\xff" "\x6e\xea\xbb\x2e" "\xff\xd8\x41\x42\xff\xd9",
                               34);
    EXPECT_EQ(record, expected);
}

TEST(JpegFrameLog, ReadsBackEveryFrameInOrder) {
    TempDir dir;
    write_frames(dir.path / "take.log", 5);
    JpegFrameLogReader reader(dir.path / "take.log");
    ASSERT_EQ(reader.frames(), 5);
    EXPECT_EQ(reader.torn_tail_bytes(), 0);
    for (int i = 0; i < 5; ++i) {
        const auto frame = reader.next();
        ASSERT_TRUE(frame);
        expect_same(*frame, numbered_frame(i));
    }
    EXPECT_FALSE(reader.next());
    // Access by index still works after next has reached the end.
    expect_same(reader.frame(3), numbered_frame(3));
    EXPECT_THROW(reader.frame(5), std::out_of_range);
}

struct TailDamage {
    const char* what;
    std::function<void(std::string& bytes)> damage;
    int whole_frames;
};

class TornTail : public ::testing::TestWithParam<TailDamage> {};

TEST_P(TornTail, KeepsTheWholeRecordsAndSkipsTheRest) {
    TempDir dir;
    const fs::path path = dir.path / "take.log";
    write_frames(path, 4);
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t clean_size = bytes.size();
    GetParam().damage(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    JpegFrameLogReader reader(path);
    EXPECT_EQ(reader.frames(), GetParam().whole_frames);
    // Only the last record's size is taken off, 28 + 100 + 111 = 239 bytes, so this holds for
    // cases that keep 3 or 4 frames. With 50 bytes cut from the end, the torn tail is 239 - 50 =
    // 189 bytes.
    const std::size_t kept = clean_size - (4 - GetParam().whole_frames) * (kFrameRecordHeaderBytes + 100 + 37 * 3);
    EXPECT_EQ(reader.torn_tail_bytes(), static_cast<std::int64_t>(bytes.size() - kept));
    for (int i = 0; i < reader.frames(); ++i) expect_same(reader.frame(i), numbered_frame(i));
}

const std::size_t kLastRecord = kFrameRecordHeaderBytes + 100 + 37 * 3;

// Zeros must not be read as a run of empty records. The oversized length comes with a full 28-byte
// header, so only a comparison with the file's size can reject it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TornTail,
    ::testing::Values(
        TailDamage{"cut inside the last record's header", [](std::string& b) { b.resize(b.size() - kLastRecord + 10); }, 3},
        TailDamage{"cut inside the last picture", [](std::string& b) { b.resize(b.size() - 50); }, 3},
        TailDamage{"last byte missing", [](std::string& b) { b.pop_back(); }, 3},
        TailDamage{"last picture changed after its checksum", [](std::string& b) { b[b.size() - 5] ^= 0x40; }, 3},
        TailDamage{"zeros after the last record", [](std::string& b) { b.append(4096, '\0'); }, 4},
        TailDamage{"a length far past the end", [](std::string& b) { b.append(std::string("\xff\xff\xff\x7f", 4) + std::string(24, '\0')); }, 4}),
    testing_support::NamedByWhat{});

TEST(JpegFrameLog, ReopenedWriterCutsATornTailAndAppendsAfterTheLastWholeRecord) {
    TempDir dir;
    const fs::path path = dir.path / "take.log";
    write_frames(path, 3);
    fs::resize_file(path, fs::file_size(path) - 20);  // a crash in the middle of frame 2
    {
        JpegFrameLogWriter log(path);
        EXPECT_EQ(log.frames(), 2);
        log.append(numbered_frame(5));
        // The count matches the disk while the writer is open, so it takes in the cut tail as well
        // as the new record.
        EXPECT_EQ(log.bytes(), static_cast<std::int64_t>(fs::file_size(path)));
    }
    JpegFrameLogReader reader(path);
    ASSERT_EQ(reader.frames(), 3);
    EXPECT_EQ(reader.torn_tail_bytes(), 0);
    expect_same(reader.frame(1), numbered_frame(1));
    expect_same(reader.frame(2), numbered_frame(5));
}

TEST(JpegFrameLog, RefusesAFileThatIsNotAFrameLog) {
    TempDir dir;
    std::ofstream(dir.path / "notes.txt") << "hello, this is not a frame log";
    try {
        JpegFrameLogReader reader(dir.path / "notes.txt");
        FAIL() << "a text file was read as a frame log";
    } catch (const OSError& error) {
        EXPECT_NE(std::string(error.what()).find("Not a frame log"), std::string::npos) << error.what();
    }
    // The writer must refuse as well; treating the text as a torn tail would erase somebody's
    // file. A missing file is an error for the reader only, as the writer creates one.
    EXPECT_THROW(JpegFrameLogWriter(dir.path / "notes.txt"), OSError);
    EXPECT_THROW(JpegFrameLogReader(dir.path / "missing.log"), OSError);
}

}  // namespace
}  // namespace velkor::video
