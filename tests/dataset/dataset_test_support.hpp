#pragma once
// Helpers of the dataset tests: a temporary folder, a small camera's pictures, and takes
// recorded with joint samples at 100 Hz and frames at 30 fps on a synthetic clock.
#include "velkor_tandrel/cameras/jpeg.hpp"
#include "velkor_tandrel/cameras/virtual_picture.hpp"
#include "velkor_tandrel/dataset/dataset.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace dataset_test {

namespace ds = velkor::dataset;
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device random;
        path = fs::temp_directory_path() / ("velkor-dataset-test-" + std::to_string(random()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

inline ds::DatasetSetup small_setup(int cameras = 1) {
    ds::DatasetSetup setup;
    setup.fps = 30;
    for (int c = 0; c < cameras; ++c) setup.cameras.push_back({c == 0 ? "front" : "top", 160, 120});
    setup.video.codec = velkor::video::VideoCodec::H264;
    setup.video.preset = "ultrafast";
    return setup;
}

// A take of `seconds` with every camera of the dataset, finished unless told otherwise.
inline ds::Take record_take(ds::Dataset& dataset, double seconds, std::int64_t start_us = 1'000'000, bool finish = true) {
    ds::Take take = dataset.begin_take(0);
    const std::int64_t end = start_us + static_cast<std::int64_t>(seconds * 1e6);
    std::vector<ds::JointSample> samples;
    for (std::int64_t t = start_us; t <= end; t += 10'000) {
        ds::JointSample s;
        s.time_us = t;
        for (std::size_t j = 0; j < 6; ++j) s.present[j] = static_cast<float>(std::sin(static_cast<double>(t) / 1e6 + j));
        s.goals = s.present;
        samples.push_back(s);
    }
    take.append_samples(samples);
    const auto& cameras = dataset.setup().cameras;
    velkor::cameras::VirtualPicture picture(160, 120, "TEST");
    for (std::uint32_t k = 0;; ++k) {
        const std::int64_t t = start_us + 5'000 + static_cast<std::int64_t>(std::llround(k * 1e6 / 30));
        if (t > end) break;
        const std::string jpeg = velkor::cameras::encode_planes_as_jpeg(picture.draw(t, k, 0), 80);
        for (std::size_t c = 0; c < cameras.size(); ++c) take.append_frame(c, {jpeg, t + 3'000 * static_cast<std::int64_t>(c), t, k});
    }
    if (finish) take.finish();
    return take;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file of the dataset outside .working, with its content.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        if (it->path().filename() == ".working") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = read_file(it->path());
    }
    return files;
}

}  // namespace dataset_test
