// Per-episode statistics on small arrays, camera statistics on sampled frames, and their
// aggregation over episodes.
#include "velkor_tandrel/dataset/stats.hpp"

#include "velkor_tandrel/cameras/jpeg.hpp"
#include "velkor_tandrel/dataset/take_reading.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numeric>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ds = velkor::dataset;

// The std divides by n, not n - 1: {1, 2, 3, 4} has squared deviations summing to 5, so the
// variance is 5 / 4 = 1.25. A quantile q sits at position q * (n - 1) of the sorted values and is
// interpolated linearly: for q10 that is 0.1 * 3 = 0.3, which gives 1 + 0.3 = 1.3.
TEST(Stats, PopulationStdAndInterpolatedQuantilesOfSmallArrays) {
    struct Case {
        std::vector<double> values;
        double mean, std, q10, q50;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3, 4}, 2.5, std::sqrt(1.25), 1.3, 2.5},
        {{5}, 5, 0, 5, 5},
        {{-2, 2}, 0, 2, -1.6, 0},
        {{0, 0, 0, 10}, 2.5, std::sqrt(18.75), 0, 0},
    };
    for (const auto& c : cases) {
        // The outer braces make a list holding one channel, so the figures are read at index 0.
        // Quantiles are indexed the other way round from what one may expect: first the quantile
        // (1 is q10, 2 is q50), then the channel.
        const auto s = ds::stats_of_values({c.values});
        EXPECT_EQ(s.count, static_cast<std::int64_t>(c.values.size()));
        EXPECT_DOUBLE_EQ(s.mean[0], c.mean);
        EXPECT_DOUBLE_EQ(s.std[0], c.std);
        EXPECT_NEAR(s.quantiles[1][0], c.q10, 1e-12);
        EXPECT_NEAR(s.quantiles[2][0], c.q50, 1e-12);
        EXPECT_EQ(s.min[0], *std::min_element(c.values.begin(), c.values.end()));
        EXPECT_EQ(s.max[0], *std::max_element(c.values.begin(), c.values.end()));
    }
}

TEST(Stats, FrameIndexStdOfAnEpisodeIsTheClosedForm) {
    std::vector<double> frames;
    for (int i = 0; i < 372; ++i) frames.push_back(i);
    // For the n consecutive integers 0 to n - 1 the population variance is (n² - 1) / 12. With n =
    // 372 that is 138383 / 12, a std of about 107.39. A sample std would miss the tolerance.
    EXPECT_NEAR(ds::stats_of_values({frames}).std[0], std::sqrt((372.0 * 372.0 - 1) / 12), 1e-9);
}

TEST(Stats, HistogramsGiveTheSameFiguresAsTheValuesScaledToOne) {
    // The repeated 6 makes one bin count 2, and 255 falls in the last bin, so both a weighted bin
    // and the upper edge are covered.
    const std::vector<double> levels = {6, 6, 40, 200, 255, 17, 99};
    ds::Histogram histogram{};
    std::vector<double> scaled;
    for (double v : levels) {
        ++histogram[static_cast<std::size_t>(v)];
        scaled.push_back(v / 255.0);
    }
    // The second argument comes back as the count, though each histogram holds seven values: it
    // counts frames, not pixels. The same histogram stands in for the three colour channels, so
    // each channel is held against the single channel of from_values.
    const auto from_histogram = ds::stats_of_histograms({histogram, histogram, histogram}, 2);
    const auto from_values = ds::stats_of_values({scaled});
    EXPECT_EQ(from_histogram.count, 2);
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(from_histogram.min[c], from_values.min[0]);
        EXPECT_DOUBLE_EQ(from_histogram.max[c], from_values.max[0]);
        EXPECT_NEAR(from_histogram.mean[c], from_values.mean[0], 1e-12);
        EXPECT_NEAR(from_histogram.std[c], from_values.std[0], 1e-12);
        for (std::size_t q = 0; q < ds::kQuantiles.size(); ++q)
            EXPECT_NEAR(from_histogram.quantiles[q][c], from_values.quantiles[q][0], 1e-12);
    }
}

// Quantiles cannot be rebuilt from per-episode figures, so the aggregate takes their mean weighted
// by count. For the median that is (3 * 2 + 5 * 30) / 8 = 19.5, while the true median of the eight
// values is 15. This is why the quantiles are not compared with `direct`, as mean and std are.
TEST(Stats, AggregationPoolsStdWeightsMeansAndQuantilesByCount) {
    const std::vector<double> a = {1, 2, 3}, b = {10, 20, 30, 40, 50};
    std::vector<double> all = a;
    all.insert(all.end(), b.begin(), b.end());
    const auto sa = ds::stats_of_values({a}), sb = ds::stats_of_values({b});
    const auto total = ds::aggregate({sa, sb});
    const auto direct = ds::stats_of_values({all});
    EXPECT_EQ(total.count, 8);
    EXPECT_EQ(total.min[0], 1);
    EXPECT_EQ(total.max[0], 50);
    EXPECT_NEAR(total.mean[0], direct.mean[0], 1e-12);
    EXPECT_NEAR(total.std[0], direct.std[0], 1e-12);  // pooled population std is exact
    for (std::size_t q = 0; q < ds::kQuantiles.size(); ++q)
        EXPECT_NEAR(total.quantiles[q][0], (3 * sa.quantiles[q][0] + 5 * sb.quantiles[q][0]) / 8, 1e-12);
}

TEST(Stats, CameraSamplesAreEvenlySpreadWithFirstAndLastRow) {
    EXPECT_EQ(ds::sampled_rows(5), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    const auto rows = ds::sampled_rows(373);
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.front(), 0);
    EXPECT_EQ(rows.back(), 372);
    // Sorted and without equal neighbours means strictly increasing, so no row is sampled twice.
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
}

TEST(Stats, CameraStatisticsOfAUniformPictureAreItsColourOnSampledFrames) {
    const fs::path log_path = fs::temp_directory_path() / ("velkor-camera-stats-" + std::to_string(::getpid()) + ".jpglog");
    velkor::cameras::YuvPlanes planes(320, 240);
    std::fill(planes.y.begin(), planes.y.end(), 120);  // grey: R = G = B = Y when U = V = 128
    std::fill(planes.u.begin(), planes.u.end(), 128);
    std::fill(planes.v.begin(), planes.v.end(), 128);
    const std::string jpeg = velkor::cameras::encode_planes_as_jpeg(planes, 95);
    {
        // The inner block ends the writer's life before the reader opens the same path.
        velkor::video::JpegFrameLogWriter writer(log_path);
        for (std::uint32_t k = 0; k < 150; ++k) writer.append({jpeg, k * 33'333, 0, k});
    }
    velkor::video::JpegFrameLogReader log(log_path);
    // Row i uses frame i; the log has 150 frames, so the 100 expected in the count below shows
    // that the rows were sampled.
    std::vector<std::int64_t> rows(150);
    std::iota(rows.begin(), rows.end(), 0);
    const auto stats = ds::camera_stats(log, rows, 320);
    fs::remove(log_path);
    EXPECT_EQ(stats.count, 100);
    for (std::size_t c = 0; c < 3; ++c) {
        // The tolerance of 1.5 levels out of 255 leaves room for rounding in the JPEG and colour
        // conversion.
        EXPECT_NEAR(stats.mean[c], 120.0 / 255, 1.5 / 255);
        EXPECT_NEAR(stats.std[c], 0.0, 1.0 / 255);
        EXPECT_LE(stats.min[c], stats.quantiles[0][c]);
        EXPECT_LE(stats.quantiles[4][c], stats.max[c]);
    }
}
