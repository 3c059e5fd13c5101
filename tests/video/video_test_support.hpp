#pragma once
// What the video tests share: a temporary folder, frame logs of the virtual camera's
// pictures (each frame's time code number says which frame it is), and ffprobe / ffmpeg
// run on the MP4s the tests write.
#include "velkor_tandrel/cameras/jpeg.hpp"
#include "velkor_tandrel/cameras/time_code.hpp"
#include "velkor_tandrel/cameras/virtual_picture.hpp"
#include "velkor_tandrel/video/jpeg_frame_log.hpp"

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace velkor::video::testing {

namespace fs = std::filesystem;

struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("velkor-video-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))) {
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
    static inline int counter = 0;
};

// Writes `count` virtual-camera frames numbered first_number, first_number + 1, ... as a
// frame log; the JPEG of every frame whose index is in `cut` loses its second half. The
// JPEGs are 4:2:0, or 4:2:2 as a YUYV camera's frames become with `as_yuyv_camera`.
inline void write_virtual_log(const fs::path& path, int width, int height, std::uint32_t first_number, int count,
                              const std::set<int>& cut = {}, bool as_yuyv_camera = false) {
    cameras::VirtualPicture picture(width, height, "VIDEO TEST");
    JpegFrameLogWriter log(path);
    for (int i = 0; i < count; ++i) {
        const std::uint32_t number = first_number + static_cast<std::uint32_t>(i);
        const std::int64_t wall_us = 1'700'000'000'000'000 + number * 33'333LL;
        const cameras::YuvPlanes& planes = picture.draw(wall_us, number, i / 30.0);
        LoggedFrame frame{as_yuyv_camera ? cameras::encode_yuyv_as_jpeg(picture.to_yuyv(), width, height, 80)
                                         : cameras::encode_planes_as_jpeg(planes, 80),
                          number * 33'333LL, wall_us, number};
        if (cut.count(i)) frame.jpeg.resize(frame.jpeg.size() / 2);
        log.append(frame);
    }
    log.sync();
}

// Standard output of a shell command; throws when it fails.
inline std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("Cannot run: " + command);
    std::string output;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("Failed: " + command);
    return output;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) result.push_back(line);
    return result;
}

// ffprobe's value of one entry of the video stream ("codec_name", "pix_fmt", ...).
inline std::string stream_entry(const fs::path& mp4, const std::string& entry) {
    const auto found = lines(run("ffprobe -v error -select_streams v:0 -show_entries stream=" + entry +
                                 " -of default=nw=1:nk=1 '" + mp4.string() + "'"));
    return found.empty() ? "" : found.front();
}

// The packets' presentation times, as integer ticks of the stream's time base.
inline std::vector<long long> packet_pts(const fs::path& mp4) {
    std::vector<long long> pts;
    for (const std::string& line : lines(run("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" +
                                             mp4.string() + "'")))
        pts.push_back(std::stoll(line));
    return pts;
}

// Every frame decoded by ffmpeg, as grey pictures.
inline std::vector<cameras::GrayImage> decode_gray(const fs::path& mp4, int width, int height) {
    const std::string raw = run("ffmpeg -v error -i '" + mp4.string() + "' -fps_mode passthrough -f rawvideo -pix_fmt gray -");
    const std::size_t size = static_cast<std::size_t>(width) * height;
    std::vector<cameras::GrayImage> frames;
    for (std::size_t at = 0; at + size <= raw.size(); at += size)
        frames.push_back({width, height, std::vector<std::uint8_t>(raw.begin() + at, raw.begin() + at + size)});
    return frames;
}

// The time code number of each frame (-1 where none can be read).
inline std::vector<long long> frame_numbers(const std::vector<cameras::GrayImage>& frames) {
    std::vector<long long> numbers;
    for (const auto& frame : frames) {
        const auto code = cameras::read_time_code(frame);
        numbers.push_back(code ? static_cast<long long>(code->number) : -1);
    }
    return numbers;
}

}  // namespace velkor::video::testing
