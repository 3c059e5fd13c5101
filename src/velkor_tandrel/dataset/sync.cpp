/*
 * Builds episode rows from joint samples and camera frame times. synchronise first fixes the row
 * times, from the first camera's capture times or from an even grid when there are no cameras.
 * interpolate then gives each of those times its state and action, and follow_camera picks a frame
 * of each further camera for it. Row i of the result and entry i of every camera's frame list
 * describe the same moment. The searches are binary, so samples and capture times must already be
 * in ascending order.
 */
#include "velkor_tandrel/dataset/sync.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::dataset {
namespace {

// Present positions and goals at `time_us`, linear between the samples around it; the nearest
// sample outside them. Samples are in time order.
SyncedRow interpolate(std::span<const JointSample> samples, std::int64_t time_us) {
    SyncedRow row;
    row.time_us = time_us;
    // Finds the first sample strictly later than time_us, so a sample at exactly that time becomes
    // `a` below and is returned unblended, with weight 0.
    const auto after = std::upper_bound(samples.begin(), samples.end(), time_us,
                                        [](std::int64_t t, const JointSample& s) { return t < s.time_us; });
    if (after == samples.begin() || after == samples.end()) {
        const JointSample& nearest = after == samples.begin() ? samples.front() : samples.back();
        row.state = nearest.present;
        row.action = nearest.goals;
        return row;
    }
    const JointSample& a = *(after - 1);
    const JointSample& b = *after;
    const double span = static_cast<double>(b.time_us - a.time_us);
    // Share of the way from a to b: with a at 1000, b at 5000 and time_us 2000, w is 0.25.
    const double w = span > 0 ? static_cast<double>(time_us - a.time_us) / span : 0.0;
    for (std::size_t j = 0; j < row.state.size(); ++j) {
        row.state[j] = static_cast<float>(a.present[j] + w * (static_cast<double>(b.present[j]) - a.present[j]));
        row.action[j] = static_cast<float>(a.goals[j] + w * (static_cast<double>(b.goals[j]) - a.goals[j]));
    }
    return row;
}

std::int64_t dropped_frames(const std::vector<std::uint32_t>& sequence) {
    std::int64_t dropped = 0;
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        // Unsigned subtraction survives the counter's wrap: 4294967295 followed by 0 is a step of
        // 1. From 5 to 8 the step is 3, which adds 2 dropped frames. A step of 2^31 or more means
        // the number went backwards and adds nothing.
        const std::uint32_t step = sequence[i] - sequence[i - 1];
        if (step > 1 && step < (1u << 31)) dropped += step - 1;
    }
    return dropped;
}

std::int64_t nearest_frame(const std::vector<std::int64_t>& times, std::int64_t t) {
    const auto it = std::lower_bound(times.begin(), times.end(), t);
    if (it == times.begin()) return 0;
    if (it == times.end()) return static_cast<std::int64_t>(times.size()) - 1;
    const auto i = it - times.begin();
    // A tie goes to the earlier frame: for times 100 and 200, t = 150 gives index 0.
    return (*it - t) < (t - *(it - 1)) ? i : i - 1;
}

// Figures of a camera whose frames were chosen for the rows at `row_times`.
CameraSyncFigures follow_camera(const CameraTimes& camera, const std::vector<std::int64_t>& row_times,
                                std::vector<std::int64_t>& chosen) {
    CameraSyncFigures figures;
    figures.key = camera.key;
    figures.dropped_frames = dropped_frames(camera.sequence);
    std::vector<std::int64_t> offsets;
    for (std::size_t i = 0; i < row_times.size(); ++i) {
        const std::int64_t frame = nearest_frame(camera.capture_us, row_times[i]);
        // Comparing with the previous row is enough, since ascending row times never choose an
        // earlier frame again.
        if (i > 0 && frame == chosen.back()) ++figures.repeated_frames;
        chosen.push_back(frame);
        offsets.push_back(std::abs(camera.capture_us[static_cast<std::size_t>(frame)] - row_times[i]));
    }
    const std::int64_t distinct = static_cast<std::int64_t>(chosen.size()) - figures.repeated_frames;
    // Frames between the first and last chosen that no row took. For chosen frames 3, 3, 5, 6
    // there is 1 repeat, so 3 distinct frames in a range of 4, and 1 is missing.
    figures.missing_frames = std::max<std::int64_t>(0, chosen.back() - chosen.front() + 1 - distinct);
    std::sort(offsets.begin(), offsets.end());
    figures.max_offset_us = offsets.back();
    // Nearest-rank percentile: 150 offsets give ceil(148.5) = 149, the element at index 148 after
    // sorting.
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(offsets.size())));
    figures.p99_offset_us = offsets[std::max<std::size_t>(rank, 1) - 1];
    return figures;
}

}  // namespace

SyncResult synchronise(std::span<const JointSample> samples, std::span<const CameraTimes> cameras, int fps) {
    if (samples.empty()) throw ValueError("The take holds no joint samples; there is nothing to save");
    for (const auto& camera : cameras)
        if (camera.capture_us.empty()) throw ValueError("Camera \"" + camera.key + "\" recorded no frames in this take");
    const std::int64_t first = samples.front().time_us;
    const std::int64_t last = samples.back().time_us;
    // One frame period rounded to the nearest microsecond, 16667 at 60 fps. fps must be positive,
    // as it divides here and in the grid.
    const std::int64_t period_us = (1'000'000 + fps / 2) / fps;

    SyncResult result;
    std::vector<std::int64_t> row_times;
    std::vector<std::int64_t> main_frames;
    if (cameras.empty()) {
        // The extra 1 is the row at `first` itself: 100000 µs at 30 fps gives 3 + 1 = 4 rows, the
        // last one exactly at `last`.
        const std::int64_t count = (last - first) * fps / 1'000'000 + 1;
        // Each time is computed from its index; adding a rounded period repeatedly would let the
        // rounding error grow along the take.
        for (std::int64_t i = 0; i < count; ++i)
            row_times.push_back(first + static_cast<std::int64_t>(std::llround(static_cast<double>(i) * 1e6 / fps)));
    } else {
        const auto& times = cameras.front().capture_us;
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (times[i] < first - period_us || times[i] > last + period_us) {
                ++result.figures.trimmed_frames;
                continue;
            }
            row_times.push_back(times[i]);
            // Keeps the index into the untrimmed log, because after a trimmed frame the row number
            // and the frame number differ.
            main_frames.push_back(static_cast<std::int64_t>(i));
        }
        if (row_times.empty())
            throw ValueError("No frame of camera \"" + cameras.front().key +
                             "\" was taken while the joints were recorded; there is nothing to save");
    }
    for (std::int64_t t : row_times) {
        result.rows.push_back(interpolate(samples, t));
        const std::int64_t outside = std::max<std::int64_t>({0, first - t, t - last});
        result.figures.max_joint_offset_us = std::max(result.figures.max_joint_offset_us, outside);
    }
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        std::vector<std::int64_t> chosen;
        // The main camera defines the row times, so its offsets, repeats and misses stay at 0. Its
        // dropped frames are counted over the whole log, trimmed frames included.
        if (c == 0) {
            CameraSyncFigures main;
            main.key = cameras[0].key;
            main.dropped_frames = dropped_frames(cameras[0].sequence);
            result.figures.cameras.push_back(main);
            result.frames.push_back(main_frames);
            continue;
        }
        result.figures.cameras.push_back(follow_camera(cameras[c], row_times, chosen));
        result.frames.push_back(std::move(chosen));
    }
    return result;
}

}  // namespace velkor::dataset
