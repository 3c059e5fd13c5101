/*
 * Encodes logged JPEG frames into MP4 files and reads the result back with outside tools. The
 * tests write a frame log whose pictures carry a number, pass it through JpegFrameLogReader to
 * EpisodeVideoWriter::add_episode, and then compare the decoded numbers and the returned
 * EpisodeSpan with what was logged. Several episodes share one file, each starting where the last
 * one ended, until close ends the writer's use. Settings that are refused, codec names and the
 * lowering of a thread's priority are covered too.
 */
#include "velkor_tandrel/video/episode_video_writer.hpp"

#include "tests/support/case_names.hpp"
#include "tests/video/video_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>

namespace velkor::video {
namespace {

using namespace testing;

struct Encoding {
    const char* what;
    VideoCodec codec;
    int width;
    int height;
};

// Presentation time of each packet in seconds, from ffprobe's integer ticks and time base.
std::vector<double> presentation_seconds(const fs::path& mp4) {
    const std::string time_base = stream_entry(mp4, "time_base");  // "1/15360"
    // Only the denominator is read, which is the tick rate as long as the numerator is 1.
    const double ticks_per_second = std::stod(time_base.substr(time_base.find('/') + 1));
    std::vector<double> seconds;
    for (const long long pts : packet_pts(mp4)) seconds.push_back(pts / ticks_per_second);
    return seconds;
}

class EpisodesInOneFile : public ::testing::TestWithParam<Encoding> {};

// Three episodes of uneven lengths; the time code number of frame i of episode e is
// 1000 e + i, so every decoded frame says which logged frame it came from.
TEST_P(EpisodesInOneFile, FramesSitAtKOverFpsAndEachEpisodeStartsWithItsOwnFirstFrame) {
    const Encoding& encoding = GetParam();
    TempDir dir;
    // Uneven lengths make a wrong offset visible: the episodes must start at frames 0, 17 and 48.
    const int lengths[] = {17, 31, 12};
    VideoSettings settings{encoding.codec, 30, encoding.width, encoding.height};
    EpisodeVideoWriter writer(dir.path / "file-000.mp4", settings);
    std::vector<EpisodeSpan> spans;
    for (int e = 0; e < 3; ++e) {
        const fs::path log = dir.path / ("episode-" + std::to_string(e) + ".log");
        write_virtual_log(log, encoding.width, encoding.height, 1000 * e, lengths[e]);
        JpegFrameLogReader frames(log);
        // Each reader lives only as long as its episode; the writer carries the position in the
        // file from one episode to the next.
        spans.push_back(writer.add_episode(frames));
    }
    // Closed before the file is probed, so that this test sees the finished file; a file still
    // open is tested further down.
    writer.close();

    std::int64_t before = 0;
    for (int e = 0; e < 3; ++e) {
        SCOPED_TRACE("episode " + std::to_string(e));
        EXPECT_EQ(spans[e].first_frame, before);
        EXPECT_EQ(spans[e].frames, lengths[e]);
        EXPECT_EQ(spans[e].repeated_frames, 0);
        // Compared exactly, so a timestamp must come from the total frame count, as in 48 / 30.0,
        // and not from a sum of durations that gathers rounding errors.
        EXPECT_EQ(spans[e].from_timestamp, before / 30.0);
        EXPECT_EQ(spans[e].to_timestamp, (before + lengths[e]) / 30.0);
        if (e > 0) EXPECT_EQ(spans[e].from_timestamp, spans[e - 1].to_timestamp);
        before += lengths[e];
    }

    const fs::path mp4 = dir.path / "file-000.mp4";
    EXPECT_EQ(stream_entry(mp4, "codec_name"), codec_name(encoding.codec));
    EXPECT_EQ(stream_entry(mp4, "pix_fmt"), "yuv420p");
    EXPECT_EQ(stream_entry(mp4, "width"), std::to_string(encoding.width));
    EXPECT_EQ(stream_entry(mp4, "avg_frame_rate"), "30/1");
    const std::vector<double> seconds = presentation_seconds(mp4);
    // Stops here on a wrong count; the three episodes make 60 frames.
    ASSERT_EQ(static_cast<std::int64_t>(seconds.size()), before);
    // The tolerance leaves room for rounding to ticks but is far below the 33 ms between frames,
    // so a shifted frame still fails.
    for (std::size_t k = 0; k < seconds.size(); ++k) EXPECT_NEAR(seconds[k], k / 30.0, 1e-4) << "frame " << k;

    const std::vector<long long> numbers = frame_numbers(decode_gray(mp4, encoding.width, encoding.height));
    std::vector<long long> expected;
    for (int e = 0; e < 3; ++e)
        for (int i = 0; i < lengths[e]; ++i) expected.push_back(1000 * e + i);
    // One comparison catches frames that are lost, doubled, out of order or put into the wrong
    // episode.
    EXPECT_EQ(numbers, expected);
    // The row an episode table points at for episode 2's first frame: from_timestamp × fps.
    EXPECT_EQ(numbers.at(static_cast<std::size_t>(std::llround(spans[1].from_timestamp * 30))), 1000);
}

// Both codecs run at both sizes, as codec and size each take part in setting up the encoder.
INSTANTIATE_TEST_SUITE_P(Cases, EpisodesInOneFile,
                         ::testing::Values(Encoding{"AV1 320x240", VideoCodec::Av1, 320, 240},
                                           Encoding{"AV1 640x480", VideoCodec::Av1, 640, 480},
                                           Encoding{"H264 320x240", VideoCodec::H264, 320, 240},
                                           Encoding{"H264 640x480", VideoCodec::H264, 640, 480}),
                         testing_support::NamedByWhat{});

TEST(EpisodeVideoWriter, ACutJpegRepeatsThePreviousFrameAndIsCounted) {
    TempDir dir;
    // The last argument lists the frames whose JPEG is cut, here 4 and 5.
    write_virtual_log(dir.path / "take.log", 320, 240, 0, 10, {4, 5});
    EpisodeVideoWriter writer(dir.path / "out.mp4", {VideoCodec::H264, 30, 320, 240});
    JpegFrameLogReader frames(dir.path / "take.log");
    const EpisodeSpan span = writer.add_episode(frames);
    writer.close();

    // A frame that cannot be decoded still takes its place in time: the span stays at 10 frames
    // and picture 3 is shown three times, so frame 6 remains at 6 / 30 s.
    EXPECT_EQ(span.frames, 10);
    EXPECT_EQ(span.repeated_frames, 2);
    EXPECT_EQ(frame_numbers(decode_gray(dir.path / "out.mp4", 320, 240)),
              (std::vector<long long>{0, 1, 2, 3, 3, 3, 6, 7, 8, 9}));
}

TEST(EpisodeVideoWriter, FourTwoTwoJpegsOfAnotherSizeAreScaledIntoTheVideo) {
    TempDir dir;
    // The log is 640x480 with 4:2:2 chroma, while the writer below is set to 320x240 and its
    // output is 4:2:0, so both size and chroma must be converted.
    write_virtual_log(dir.path / "take.log", 640, 480, 500, 4, {}, /*as_yuyv_camera=*/true);
    EpisodeVideoWriter writer(dir.path / "out.mp4", {VideoCodec::H264, 30, 320, 240});
    JpegFrameLogReader frames(dir.path / "take.log");
    EXPECT_EQ(writer.add_episode(frames).repeated_frames, 0);
    writer.close();
    // The settings decide the video's size, not the first JPEG; the numbers must survive the
    // scaling.
    EXPECT_EQ(stream_entry(dir.path / "out.mp4", "width"), "320");
    EXPECT_EQ(frame_numbers(decode_gray(dir.path / "out.mp4", 320, 240)), (std::vector<long long>{500, 501, 502, 503}));
}

// The writer stays open throughout, so what is read here owes nothing to close or to the
// destructor.
TEST(EpisodeVideoWriter, AFileLeftOpenBetweenEpisodesStillPlaysEveryFinishedEpisode) {
    TempDir dir;
    const fs::path mp4 = dir.path / "out.mp4";
    const fs::path stopped_here = dir.path / "as-left-by-a-stopped-program.mp4";
    EpisodeVideoWriter writer(mp4, {VideoCodec::Av1, 30, 320, 240});
    for (int e = 0; e < 2; ++e) {
        write_virtual_log(dir.path / "take.log", 320, 240, 1000 * e, 8);
        JpegFrameLogReader frames(dir.path / "take.log");
        writer.add_episode(frames);
        // Both episodes use the same path, so the first log is removed before the second is
        // written. The video must not need a log once add_episode has returned.
        fs::remove(dir.path / "take.log");
    }
    // What is on the disk now is all a program that stopped here would leave: no trailer.
    fs::copy_file(mp4, stopped_here);
    // Equal sizes with the writer still open show that no finished data is waiting in a buffer.
    EXPECT_EQ(writer.bytes_written(), static_cast<std::int64_t>(fs::file_size(mp4)));

    const std::vector<double> seconds = presentation_seconds(stopped_here);
    // Two episodes of 8 frames, the last frame at 15 / 30 s. An index or duration written only at
    // the end would be absent from this copy.
    ASSERT_EQ(seconds.size(), 16u);
    EXPECT_NEAR(seconds.back(), 15 / 30.0, 1e-4);
    EXPECT_EQ(frame_numbers(decode_gray(stopped_here, 320, 240)),
              (std::vector<long long>{0, 1, 2, 3, 4, 5, 6, 7, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007}));
}

TEST(EpisodeVideoWriter, ReportsProgressAfterEveryFrameAndGrowsTheFile) {
    TempDir dir;
    write_virtual_log(dir.path / "take.log", 320, 240, 0, 6);
    EpisodeVideoWriter writer(dir.path / "out.mp4", {VideoCodec::H264, 30, 320, 240});
    // Taken before any episode, so the growth checked below comes from the frames.
    const std::int64_t header_bytes = writer.bytes_written();
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    JpegFrameLogReader frames(dir.path / "take.log");
    // The callback gets the frames done and the episode's total, starting at 1 and ending with
    // done equal to total.
    writer.add_episode(frames, [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); });

    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
    EXPECT_GT(writer.bytes_written(), header_bytes);
    writer.close();
    // Closing may add to the file, and bytes_written must count that as well.
    EXPECT_EQ(writer.bytes_written(), static_cast<std::int64_t>(fs::file_size(dir.path / "out.mp4")));
}

TEST(EpisodeVideoWriter, AnEmptyEpisodeTakesNoTimeAndTheNextStartsWhereTheLastEnded) {
    TempDir dir;
    write_virtual_log(dir.path / "empty.log", 320, 240, 0, 0);
    write_virtual_log(dir.path / "take.log", 320, 240, 0, 3);
    EpisodeVideoWriter writer(dir.path / "out.mp4", {VideoCodec::H264, 30, 320, 240});
    JpegFrameLogReader empty(dir.path / "empty.log"), take(dir.path / "take.log");
    // An episode without frames is accepted and gives a span of zero length instead of an error.
    // The next one therefore starts at 0 and ends at 3 / 30 = 0.1 s.
    const EpisodeSpan nothing = writer.add_episode(empty);
    const EpisodeSpan three = writer.add_episode(take);
    EXPECT_EQ(nothing.frames, 0);
    EXPECT_EQ(nothing.to_timestamp, 0.0);
    EXPECT_EQ(three.from_timestamp, 0.0);
    EXPECT_EQ(three.to_timestamp, 0.1);
}

TEST(EpisodeVideoWriter, RefusesEpisodesAfterClose) {
    TempDir dir;
    write_virtual_log(dir.path / "take.log", 320, 240, 0, 2);
    EpisodeVideoWriter writer(dir.path / "out.mp4", {VideoCodec::H264, 30, 320, 240});
    // Closing is final: a later episode raises VideoError instead of being dropped without notice.
    writer.close();
    JpegFrameLogReader frames(dir.path / "take.log");
    EXPECT_THROW(writer.add_episode(frames), VideoError);
}

// The message is a fragment that the error text must contain, not the whole text.
struct BadSettings {
    const char* what;
    VideoSettings settings;
    const char* message;
};

class RefusedSettings : public ::testing::TestWithParam<BadSettings> {};

TEST_P(RefusedSettings, SayWhichValueIsWrong) {
    TempDir dir;
    try {
        // The constructor itself has to refuse the settings, as no episode is added here.
        EpisodeVideoWriter writer(dir.path / "out.mp4", GetParam().settings);
        FAIL() << "accepted " << describe(GetParam().settings);
    } catch (const ValueError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
    }
    // The check comes before the output is opened, so refused settings leave no file behind.
    EXPECT_FALSE(fs::exists(dir.path / "out.mp4"));
}

// The limits depend on the codec: crf 52 is too high for H264 though within AV1's 0..63, and H264
// takes its presets by name where AV1 takes numbers. Empty braces leave the crf unset, so that
// only the value under test is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSettings,
    ::testing::Values(BadSettings{"odd width", {VideoCodec::Av1, 30, 641, 480}, "even width and height"},
                      BadSettings{"zero fps", {VideoCodec::Av1, 0, 640, 480}, "frame rate"},
                      BadSettings{"AV1 crf above 63", {VideoCodec::Av1, 30, 640, 480, 64}, "crf must be between 0 and 63"},
                      BadSettings{"H264 crf above 51", {VideoCodec::H264, 30, 640, 480, 52}, "between 0 and 51"},
                      BadSettings{"AV1 preset 14", {VideoCodec::Av1, 30, 640, 480, {}, "14"}, "preset \"14\""},
                      BadSettings{"H264 preset by number", {VideoCodec::H264, 30, 640, 480, {}, "8"}, "ultrafast"},
                      BadSettings{"no key frames", {VideoCodec::H264, 30, 640, 480, {}, "", 0}, "gop"}),
    testing_support::NamedByWhat{});

TEST(VideoSettings, CodecNamesAreThoseOfTheDatasetInfo) {
    EXPECT_EQ(codec_name(VideoCodec::Av1), "av1");
    EXPECT_EQ(parse_codec("h264"), VideoCodec::H264);
    // An unknown name gives an empty result, not an exception. The line below pins the defaults,
    // so changing one of them means changing this text.
    EXPECT_EQ(parse_codec("hevc"), std::nullopt);
    EXPECT_EQ(describe(VideoSettings{}), "AV1 640x480 at 30 fps, crf 30, preset 12, gop 2");
}

int thread_nice() {
    // On Linux the nice value belongs to the thread, so the thread's id is passed instead of the
    // process's.
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(LowerThreadPriority, LowersOnlyTheCallingThreadAndNeverRaisesIt) {
    const int main_before = thread_nice();
    int after_lowering = 0, after_asking_higher = 0;
    std::optional<std::string> first, second;
    std::thread worker([&] {
        // A higher nice value means a lower priority. The maximum keeps this a request to lower
        // even when the tests already run at a nice value above 12.
        first = lower_thread_priority(std::max(main_before, 12));
        after_lowering = thread_nice();
        // Asking for 0 would raise the priority again; the call must report no error and leave the
        // value as it is.
        second = lower_thread_priority(0);
        after_asking_higher = thread_nice();
    });
    // The results are read only after the join, when the worker can no longer write to them.
    worker.join();
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, std::nullopt);
    EXPECT_EQ(after_lowering, std::max(main_before, 12));
    EXPECT_EQ(after_asking_higher, after_lowering);
    EXPECT_EQ(thread_nice(), main_before);
}

}  // namespace
}  // namespace velkor::video
