#pragma once
// Statistics of an episode's features and their aggregation over a dataset.
//
// Per episode and per dimension: min, max, mean, population standard deviation (divided by
// n), and the quantiles 0.01, 0.10, 0.50, 0.90, 0.99 by linear interpolation between the
// sorted values (value at position q·(n−1)); count is the number of values per dimension.
// Cameras: the same per channel R, G, B over every pixel of the sampled frames, in 0..1
// (the 8-bit value / 255); count is the number of sampled frames.
// Over a dataset: min/max element-wise, count summed, mean count-weighted, std pooled
// (√(Σ nₑ(σₑ² + (μₑ − μ)²) / N)), each quantile the count-weighted mean of the episodes'.
// Thread: pure functions; any thread.
#include <array>
#include <cstdint>
#include <vector>

namespace velkor::dataset {

inline constexpr std::array<double, 5> kQuantiles = {0.01, 0.10, 0.50, 0.90, 0.99};

struct FeatureStats {
    std::vector<double> min, max, mean, std;
    std::array<std::vector<double>, 5> quantiles;  // kQuantiles order: q01, q10, q50, q90, q99
    std::int64_t count = 0;
    bool operator==(const FeatureStats&) const = default;
};

// `dimensions[d]` holds every value of dimension d (all the same length, at least one).
FeatureStats stats_of_values(const std::vector<std::vector<double>>& dimensions);

// One histogram of 8-bit values per channel, `frames` sampled frames behind them.
using Histogram = std::array<std::int64_t, 256>;
FeatureStats stats_of_histograms(const std::vector<Histogram>& channels, std::int64_t frames);

// The dataset's statistics from its episodes' (at least one, all of the same dimensions).
FeatureStats aggregate(const std::vector<FeatureStats>& episodes);

// Which of `length` rows the camera statistics sample: every row up to `max_frames`, else
// `max_frames` rows evenly spread, first and last included (row round(k·(length−1)/(m−1))).
std::vector<std::int64_t> sampled_rows(std::int64_t length, std::int64_t max_frames = 100);

}  // namespace velkor::dataset
