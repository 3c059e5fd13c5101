// Seconds of 640x480 30 fps video encoded per second of wall time, by EpisodeVideoWriter and
// by the ffmpeg program with the same codec settings on the same JPEGs, for AV1 (the default
// preset, or the one given) and H.264.
// Usage: velkor_video_encode_bench [seconds of video, 10 unless told] [AV1 preset]
#include "velkor_tandrel/video/episode_video_writer.hpp"

#include "tests/video/video_test_support.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <thread>

using namespace velkor::video;
using namespace velkor::video::testing;

namespace {

// Adds user and system CPU time, in seconds. The totals cover the process's whole life so far, so
// a caller takes two readings and subtracts. RUSAGE_SELF counts all threads of this process;
// RUSAGE_CHILDREN counts only children that have ended and been waited for.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    // Dividing by the double 1e6 keeps the fraction: 1 s and 0 s with 600000 and 700000
    // microseconds give 2.3.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Timing {
    double wall = 0;
    double cpu = 0;
};

template <typename Work>
Timing measure(int who, Work work) {
    const double cpu_before = cpu_seconds(who);
    const auto start = std::chrono::steady_clock::now();
    work();
    // Values in braces are evaluated left to right, so the wall clock stops before the second CPU
    // reading and that call is not timed.
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu_seconds(who) - cpu_before};
}

void report(const char* who, const VideoSettings& settings, double video_seconds, const Timing& timing, const fs::path& mp4) {
    // Speed is video time over wall time: 10 s of video encoded in 2.5 s prints 4.00. The size is
    // in units of 1000 bytes.
    std::printf("%-7s %-44s %6.2f s of video per second (wall %.2f s, cpu %.2f s, %.0f kB)\n", who,
                describe(settings).c_str(), video_seconds / timing.wall, timing.wall, timing.cpu,
                fs::file_size(mp4) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int frames = seconds * 30;
    TempDir dir;
    write_virtual_log(dir.path / "take.log", 640, 480, 0, frames);
    {
        // The JPEGs are written back to back with nothing between them, the form ffmpeg's mjpeg
        // input reads. The block ends before any encoding, which closes the stream and flushes the
        // last bytes to disk.
        JpegFrameLogReader log(dir.path / "take.log");
        std::ofstream mjpeg(dir.path / "take.mjpeg", std::ios::binary);
        while (auto frame = log.next()) mjpeg << frame->jpeg;
    }
    std::printf("%d frames of 640x480 virtual camera JPEGs, %d s at 30 fps, %u cores\n", frames, seconds,
                std::thread::hardware_concurrency());
    for (const VideoCodec codec : {VideoCodec::Av1, VideoCodec::H264}) {
        VideoSettings settings{codec, 30, 640, 480};
        // The preset argument applies to AV1 alone; H.264 keeps its own in both runs.
        if (codec == VideoCodec::Av1 && argc > 2) settings.preset = argv[2];
        const fs::path ours = dir.path / ("ours-" + codec_name(codec) + ".mp4");
        // Opening the writer, reading the log and closing the file are all inside the timing, as
        // ffmpeg's run also includes its start, input and final write.
        const Timing writer = measure(RUSAGE_SELF, [&] {
            EpisodeVideoWriter video(ours, settings);
            JpegFrameLogReader log(dir.path / "take.log");
            video.add_episode(log);
            video.close();
        });
        report("writer", settings, seconds, writer, ours);

        const fs::path theirs = dir.path / ("ffmpeg-" + codec_name(codec) + ".mp4");
        const std::string codec_options =
            codec == VideoCodec::Av1 ? "-c:v libsvtav1 -preset " + effective_preset(settings)
                                     : "-c:v libx264 -preset " + effective_preset(settings) + " -bf 0";
        // The effective preset and CRF come from the same settings the writer was given, so both
        // encoders are asked for the same quality. The quotes keep a path with spaces whole in the
        // shell.
        const std::string command = "ffmpeg -v error -y -f mjpeg -framerate 30 -i '" + (dir.path / "take.mjpeg").string() +
                                    "' " + codec_options + " -crf " + std::to_string(effective_crf(settings)) +
                                    " -g 2 -pix_fmt yuv420p '" + theirs.string() + "'";
        // run() waits for the command in pclose, so ffmpeg's CPU time is already in the children's
        // total at the second reading. A failing ffmpeg throws and ends the benchmark.
        const Timing program = measure(RUSAGE_CHILDREN, [&] { run(command); });
        report("ffmpeg", settings, seconds, program, theirs);
    }
}
