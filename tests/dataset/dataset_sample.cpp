// Records a small dataset the way the program would, for the layout test
// (tests/node/dataset/layout.test.js): 3 episodes with 2 virtual cameras, "front" and "top",
// 320x240 at 30 fps, and joint samples at 100 Hz, all on a synthetic monotonic clock. The
// dataset is closed after episode 1 and opened again for episode 2, as a new session would.
// Every picture carries its capture time (µs) and frame number in its time code.
//
// Timing of episode e (t0 = (1 + 10·e) s): joint samples at t0 + 10 ms·k for `seconds[e]`;
// camera frames every 1/30 s from t0 + 4 ms with a jitter of (k·37 mod 7 − 3) ms; "top" is
// 11 ms later than "front", skips frame 10 of episode 1 and repeats nothing.
// Joint j at time t (seconds): present 10·j + 20·sin(πt + j), goal present + 0.5·(j + 1).
// Usage: velkor_dataset_sample <dataset folder> <manifest.json>
// The manifest lists, per episode, the task and each camera's logged frames (capture time and
// number), so the test can work out independently which frame each row should show.
#include "velkor_tandrel/cameras/jpeg.hpp"
#include "velkor_tandrel/cameras/virtual_picture.hpp"
#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/dataset/dataset.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <exception>

namespace ds = velkor::dataset;

namespace {

constexpr double kSeconds[3] = {2.0, 2.6, 1.7};
const char* const kTasks[3] = {"Pick the cube and place it in the box", "Stack the blocks",
                               "Pick the cube and place it in the box"};

ds::JointSample joint_sample(std::int64_t time_us) {
    ds::JointSample s;
    s.time_us = time_us;
    const double t = static_cast<double>(time_us) / 1e6;
    for (int j = 0; j < 6; ++j) {
        const double present = 10.0 * j + 20.0 * std::sin(M_PI * t + j);
        s.present[static_cast<std::size_t>(j)] = static_cast<float>(present);
        s.goals[static_cast<std::size_t>(j)] = static_cast<float>(present + 0.5 * (j + 1));
    }
    return s;
}

nlohmann::json record_episode(ds::Dataset& dataset, int episode, std::uint32_t& front_number, std::uint32_t& top_number) {
    const std::int64_t t0 = (1 + 10 * episode) * 1'000'000LL;
    const std::int64_t end = t0 + static_cast<std::int64_t>(kSeconds[episode] * 1e6);
    ds::Take take = dataset.begin_take(episode + 1);
    std::vector<ds::JointSample> samples;
    for (std::int64_t t = t0; t <= end; t += 10'000) samples.push_back(joint_sample(t));
    take.append_samples(samples);

    velkor::cameras::VirtualPicture front_picture(320, 240, "FRONT"), top_picture(320, 240, "TOP");
    nlohmann::json front = nlohmann::json::array(), top = nlohmann::json::array();
    for (int k = 0;; ++k) {
        const std::int64_t capture = t0 + 4'000 + static_cast<std::int64_t>(std::llround(k * 1e6 / 30)) +
                                     ((k * 37) % 7 - 3) * 1'000;
        if (capture > end) break;
        const std::uint32_t fn = front_number++;
        take.append_frame(0, {velkor::cameras::encode_planes_as_jpeg(
                                  front_picture.draw(capture, fn, static_cast<double>(capture - t0) / 1e6), 85),
                              capture, capture, fn});
        front.push_back({{"capture_us", capture}, {"number", fn}});
        const std::uint32_t tn = top_number++;
        if (episode == 1 && k == 10) continue;  // the top camera drops this frame
        const std::int64_t top_capture = capture + 11'000;
        take.append_frame(1, {velkor::cameras::encode_planes_as_jpeg(
                                  top_picture.draw(top_capture, tn, static_cast<double>(top_capture - t0) / 1e6), 85),
                              top_capture, top_capture, tn});
        top.push_back({{"capture_us", top_capture}, {"number", tn}});
    }
    take.finish();
    const auto saved = dataset.save_take(take.id(), kTasks[episode], true);
    std::printf("episode %lld: %lld frames\n", static_cast<long long>(saved.episode_index),
                static_cast<long long>(saved.length));
    return {{"task", kTasks[episode]},
            {"first_sample_us", t0},
            {"last_sample_us", samples.back().time_us},
            {"cameras", {{"front", front}, {"top", top}}}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <dataset folder> <manifest.json>\n", argv[0]);
        return 2;
    }
    try {
        ds::DatasetSetup setup;
        setup.robot_type = "so101_follower";
        setup.fps = 30;
        setup.cameras = {{"front", 320, 240}, {"top", 320, 240}};
        nlohmann::json episodes = nlohmann::json::array();
        std::uint32_t front_number = 0, top_number = 0;
        {
            ds::Dataset dataset = ds::Dataset::create(argv[1], setup);
            for (int e = 0; e < 2; ++e) episodes.push_back(record_episode(dataset, e, front_number, top_number));
        }
        ds::Dataset dataset = ds::Dataset::open_matching(argv[1], setup);
        episodes.push_back(record_episode(dataset, 2, front_number, top_number));
        velkor::write_file_atomically(argv[2], nlohmann::json{{"fps", 30}, {"episodes", episodes}}.dump(2));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
