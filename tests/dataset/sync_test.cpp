// Rows from the main camera's frames, joint values interpolated at their capture times, and
// the other cameras' nearest frames with their repeats, misses and offsets.
#include "velkor_tandrel/dataset/sync.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ds = velkor::dataset;

namespace {

// Joint j moves linearly (so interpolation is exact): present 2·t_ms + j, goal present + 100.
std::vector<ds::JointSample> linear_samples(std::int64_t from_us, std::int64_t to_us, std::int64_t step_us) {
    std::vector<ds::JointSample> samples;
    // The end is inclusive: 1 s to 3 s in steps of 10 ms gives 201 samples.
    for (std::int64_t t = from_us; t <= to_us; t += step_us) {
        ds::JointSample s;
        s.time_us = t;
        for (int j = 0; j < 6; ++j) {
            // At t = 1,000,000 µs joint 3 is at 2 * 1000 + 3 = 2003 and its goal at 2103. The
            // offset j makes a mix-up of joints visible.
            s.present[static_cast<std::size_t>(j)] = static_cast<float>(2.0 * static_cast<double>(t) / 1000.0 + j);
            s.goals[static_cast<std::size_t>(j)] = s.present[static_cast<std::size_t>(j)] + 100.0f;
        }
        samples.push_back(s);
    }
    return samples;
}

// `count` frames every 1/fps from `start_us`, with a jitter of (k·37 mod 7 − 3) ms unless
// `steady`, leaving out frame `skip` (a frame the camera dropped).
ds::CameraTimes camera(const std::string& key, std::int64_t start_us, int count, int fps = 30, bool steady = false,
                       int skip = -1) {
    ds::CameraTimes times{key, {}, {}};
    for (int k = 0; k < count; ++k) {
        // The skipped frame keeps its number, so the sequence jumps, for example from 29 to 31.
        // That gap is what tells a dropped frame from one that was taken late.
        if (k == skip) continue;
        // The jitter stays within -3 to +3 ms: k = 0 gives -3 ms and k = 1 gives 37 mod 7 - 3 = -1
        // ms. That is far below half a frame time at 30 fps, so the capture times stay in order.
        const std::int64_t jitter = steady ? 0 : ((k * 37) % 7 - 3) * 1000;
        times.capture_us.push_back(start_us + std::llround(k * 1e6 / fps) + jitter);
        times.sequence.push_back(static_cast<std::uint32_t>(k));
    }
    return times;
}

// The figures repeated, missing and dropped are those of the second camera; a case with one camera
// does not check them. `trimmed` counts frames of the main camera that got no row.
struct SyncCase {
    const char* name;
    std::vector<ds::CameraTimes> cameras;
    std::size_t rows;
    std::int64_t repeated, missing, dropped, trimmed;
    bool clamped;  // a row lies outside the samples and takes the nearest one
};

}  // namespace

TEST(Sync, RowsFollowTheMainCameraAndCountTheOtherCamerasRepeatsAndMisses) {
    const auto samples = linear_samples(1'000'000, 3'000'000, 10'000);  // 2 s at 100 Hz
    // At half the rate 30 frames serve 60 rows, so 30 rows repeat one. At twice the rate the rows
    // use frames 0, 2, ..., 118; the 59 unused ones between them are missing, but frame 119, after
    // the last row, is not counted. In the early case frames 0 and 1 are trimmed, while frame 2,
    // at 967,667 µs, keeps its row although it is 32 ms ahead of the first sample.
    const std::vector<SyncCase> cases = {
        {"jittered frames", {camera("front", 1'010'000, 60), camera("top", 1'020'000, 60)}, 60, 0, 0, 0, 0, false},
        {"top drops a frame", {camera("front", 1'010'000, 60), camera("top", 1'020'000, 60, 30, false, 30)}, 60, 1, 0, 1, 0, false},
        {"top at half the rate", {camera("front", 1'010'000, 60), camera("top", 1'010'000, 30, 15, true)}, 60, 30, 0, 0, 0, false},
        {"top at twice the rate", {camera("front", 1'010'000, 60), camera("top", 1'010'000, 120, 60, true)}, 60, 0, 59, 0, 0, false},
        {"front starts early", {camera("front", 900'000, 63)}, 61, 0, 0, 0, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ds::synchronise(samples, c.cameras, 30);
        ASSERT_EQ(result.rows.size(), c.rows);
        EXPECT_EQ(result.figures.trimmed_frames, c.trimmed);
        EXPECT_EQ(result.figures.max_joint_offset_us > 0, c.clamped);
        const auto& main = c.cameras[0];
        for (std::size_t i = 0; i < result.rows.size(); ++i) {
            // Rows and frames stop matching one to one once frames are trimmed: in the early case
            // row 0 belongs to frame 2. The index must therefore be looked up and not taken from
            // i.
            const auto frame = static_cast<std::size_t>(result.frames[0][i]);
            // Outside the samples' span the nearest end sample supplies the joint values, so the
            // expected value is computed at the clamped time. The row's own time remains the
            // capture time, which the next check holds.
            const std::int64_t t = std::clamp<std::int64_t>(main.capture_us[frame], 1'000'000, 3'000'000);
            EXPECT_EQ(result.rows[i].time_us, main.capture_us[frame]);
            // The values reach about 6000, where neighbouring floats lie about 0.0005 apart, so
            // the tolerance cannot be much tighter than 1e-3.
            EXPECT_NEAR(result.rows[i].state[3], 2.0 * static_cast<double>(t) / 1000.0 + 3, 1e-3);
            EXPECT_NEAR(result.rows[i].action[3], 2.0 * static_cast<double>(t) / 1000.0 + 103, 1e-3);
        }
        if (c.cameras.size() < 2) continue;
        const auto& top = result.figures.cameras[1];
        EXPECT_EQ(top.repeated_frames, c.repeated);
        EXPECT_EQ(top.missing_frames, c.missing);
        EXPECT_EQ(top.dropped_frames, c.dropped);
        EXPECT_LE(top.p99_offset_us, top.max_offset_us);
        for (std::size_t i = 0; i < result.rows.size(); ++i) {  // the chosen frame is the nearest one
            const auto chosen = c.cameras[1].capture_us[static_cast<std::size_t>(result.frames[1][i])];
            // Comparing with each frame in turn avoids repeating the search under test.
            // Less-or-equal accepts either frame when two are equally near.
            for (auto other : c.cameras[1].capture_us)
                EXPECT_LE(std::abs(chosen - result.rows[i].time_us), std::abs(other - result.rows[i].time_us));
        }
    }
}

TEST(Sync, WithoutCamerasRowsComeEveryFrameTimeFromTheFirstSample) {
    const auto samples = linear_samples(5'000'000, 6'000'000, 10'000);
    const auto result = ds::synchronise(samples, {}, 30);
    // One second at 30 fps gives rows 0 to 30, since row 30 falls exactly on the last sample,
    // 5,000,000 + 1,000,000 µs.
    ASSERT_EQ(result.rows.size(), 31u);
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        // Each time is rounded from the row's index, not added up from a rounded step, so no error
        // builds up: row 1 is at 5,033,333 µs and row 3 at exactly 5,100,000 µs.
        EXPECT_EQ(result.rows[i].time_us, 5'000'000 + std::llround(static_cast<double>(i) * 1e6 / 30));
        EXPECT_NEAR(result.rows[i].state[0], 2.0 * static_cast<double>(result.rows[i].time_us) / 1000.0, 1e-3);
    }
    EXPECT_EQ(result.figures.max_joint_offset_us, 0);
}

TEST(Sync, InterpolatesBetweenTheTwoSamplesAroundAFrame) {
    // The vector value-initialises its samples, so the first one holds zeros for present and
    // goals.
    std::vector<ds::JointSample> samples(2);
    samples[0].time_us = 0;
    samples[1].time_us = 10'000;
    samples[1].present.fill(10.0f);
    samples[1].goals.fill(-10.0f);
    // The frames are 5 ms apart although 30 fps is passed, and both still get a row: with a camera
    // the rows follow its frames. They lie a quarter and three quarters of the way between the
    // samples, hence 10 * 0.25 = 2.5 and -10 * 0.75 = -7.5.
    ds::CameraTimes front{"front", {2'500, 7'500}, {0, 1}};
    const auto result = ds::synchronise(samples, std::vector{front}, 30);
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_FLOAT_EQ(result.rows[0].state[5], 2.5f);
    EXPECT_FLOAT_EQ(result.rows[1].action[0], -7.5f);
}

TEST(Sync, RefusesATakeWithoutSamplesOrWithACameraThatLoggedNothing) {
    const auto samples = linear_samples(0, 1'000'000, 10'000);
    EXPECT_THROW(ds::synchronise({}, {}, 30), velkor::ValueError);
    // One silent camera is enough to refuse the take, even though the main camera has frames
    // within the samples.
    std::vector<ds::CameraTimes> silent = {camera("front", 0, 30), ds::CameraTimes{"top", {}, {}}};
    EXPECT_THROW(ds::synchronise(samples, silent, 30), velkor::ValueError);
    // These frames begin about 4 s after the last sample at 1 s, so no row could be given joint
    // values near its time.
    std::vector<ds::CameraTimes> late = {camera("front", 5'000'000, 30)};
    EXPECT_THROW(ds::synchronise(samples, late, 30), velkor::ValueError);
}
