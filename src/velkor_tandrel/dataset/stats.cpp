/*
 * Computes a feature's statistics for one episode, either from its values or from 8-bit
 * histograms, and merges the episodes' results into those of the dataset. Both per-episode
 * functions fill the same FeatureStats, so aggregate can treat joints, cameras and counters alike.
 * It works from these summaries alone and needs no raw values.
 */
#include "velkor_tandrel/dataset/stats.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::dataset {
namespace {

// Needs at least one value. For {10, 20, 30, 40} and q = 0.5 the position is 1.5, so the result
// lies halfway between 20 and 30: 25.
double quantile_of_sorted(const std::vector<double>& sorted, double q) {
    const double position = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    // Keeps the index inside the list when below is already the last value, as with a single
    // value.
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (position - static_cast<double>(below));
}

// The k-th smallest value (0-based) of the values a histogram counts.
double order_statistic(const Histogram& histogram, std::int64_t k) {
    std::int64_t seen = 0;
    // With two pixels at level 0 and five at level 3, k = 1 gives 0 and k = 2 gives 3.
    for (std::size_t level = 0; level < histogram.size(); ++level) {
        seen += histogram[level];
        if (k < seen) return static_cast<double>(level);
    }
    // Reached only when k is not below the total count; the callers here stay at or under n - 1.
    return 255.0;
}

void resize_all(FeatureStats& stats, std::size_t dimensions) {
    for (auto* field : {&stats.min, &stats.max, &stats.mean, &stats.std}) field->assign(dimensions, 0.0);
    for (auto& q : stats.quantiles) q.assign(dimensions, 0.0);
}

}  // namespace

FeatureStats stats_of_values(const std::vector<std::vector<double>>& dimensions) {
    if (dimensions.empty() || dimensions.front().empty()) throw ValueError("Statistics need at least one value");
    FeatureStats stats;
    resize_all(stats, dimensions.size());
    stats.count = static_cast<std::int64_t>(dimensions.front().size());
    for (std::size_t d = 0; d < dimensions.size(); ++d) {
        // Sorts a copy, so the caller's values keep their order.
        std::vector<double> sorted = dimensions[d];
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (double v : sorted) sum += v;
        const double mean = sum / static_cast<double>(sorted.size());
        double squares = 0;
        for (double v : sorted) squares += (v - mean) * (v - mean);
        stats.min[d] = sorted.front();
        stats.max[d] = sorted.back();
        stats.mean[d] = mean;
        stats.std[d] = std::sqrt(squares / static_cast<double>(sorted.size()));
        for (std::size_t q = 0; q < kQuantiles.size(); ++q) stats.quantiles[q][d] = quantile_of_sorted(sorted, kQuantiles[q]);
    }
    return stats;
}

FeatureStats stats_of_histograms(const std::vector<Histogram>& channels, std::int64_t frames) {
    FeatureStats stats;
    resize_all(stats, channels.size());
    stats.count = frames;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const Histogram& h = channels[c];
        // n counts pixels, whereas stats.count holds frames: two sampled frames of 10 x 10 pixels
        // give n = 200 and a count of 2.
        std::int64_t n = 0;
        double sum = 0;
        for (std::size_t level = 0; level < h.size(); ++level) {
            n += h[level];
            sum += static_cast<double>(h[level]) * static_cast<double>(level);
        }
        if (n == 0) throw ValueError("Camera statistics need at least one pixel");
        const double mean = sum / static_cast<double>(n);
        double squares = 0;
        for (std::size_t level = 0; level < h.size(); ++level)
            squares += static_cast<double>(h[level]) * (static_cast<double>(level) - mean) * (static_cast<double>(level) - mean);
        stats.min[c] = order_statistic(h, 0) / 255.0;
        stats.max[c] = order_statistic(h, n - 1) / 255.0;
        stats.mean[c] = mean / 255.0;
        stats.std[c] = std::sqrt(squares / static_cast<double>(n)) / 255.0;
        for (std::size_t q = 0; q < kQuantiles.size(); ++q) {
            // The same interpolation as quantile_of_sorted, without expanding the pixels. Two
            // pixels at 0 and two at 255 put the median at position 1.5, giving 127.5 / 255 = 0.5.
            const double position = kQuantiles[q] * static_cast<double>(n - 1);
            const auto below = static_cast<std::int64_t>(std::floor(position));
            const double low = order_statistic(h, below);
            const double high = order_statistic(h, std::min(below + 1, n - 1));
            stats.quantiles[q][c] = (low + (high - low) * (position - static_cast<double>(below))) / 255.0;
        }
    }
    return stats;
}

FeatureStats aggregate(const std::vector<FeatureStats>& episodes) {
    if (episodes.empty()) throw ValueError("Aggregated statistics need at least one episode");
    const std::size_t dims = episodes.front().mean.size();
    FeatureStats total;
    resize_all(total, dims);
    // Starts from real values, because the zeros set by resize_all would win against any positive
    // minimum or negative maximum.
    total.min = episodes.front().min;
    total.max = episodes.front().max;
    for (const auto& e : episodes) total.count += e.count;
    const double n = static_cast<double>(total.count);
    for (std::size_t d = 0; d < dims; ++d) {
        double weighted = 0;
        for (const auto& e : episodes) {
            total.min[d] = std::min(total.min[d], e.min[d]);
            total.max[d] = std::max(total.max[d], e.max[d]);
            weighted += static_cast<double>(e.count) * e.mean[d];
            for (std::size_t q = 0; q < kQuantiles.size(); ++q)
                total.quantiles[q][d] += static_cast<double>(e.count) * e.quantiles[q][d];
        }
        total.mean[d] = weighted / n;
        // The sums become weighted means here. Counts 1 and 3 with medians 10 and 20 give 17.5, an
        // approximation and not the median of all values together.
        for (auto& q : total.quantiles) q[d] /= n;
        double pooled = 0;
        // A second pass, since the shift needs the finished overall mean. Two episodes of two
        // values each, with means 0 and 2 and no spread of their own, have the overall mean 1,
        // pooled 4 and a deviation of 1.
        for (const auto& e : episodes) {
            const double shift = e.mean[d] - total.mean[d];
            pooled += static_cast<double>(e.count) * (e.std[d] * e.std[d] + shift * shift);
        }
        total.std[d] = std::sqrt(pooled / n);
    }
    return total;
}

std::vector<std::int64_t> sampled_rows(std::int64_t length, std::int64_t max_frames) {
    std::vector<std::int64_t> rows;
    if (length <= max_frames) {
        for (std::int64_t i = 0; i < length; ++i) rows.push_back(i);
        return rows;
    }
    // Five rows with max_frames 3 give the rows 0, 2 and 4. The step is larger than 1 here because
    // length exceeds max_frames, so rounding does not pick a row twice.
    for (std::int64_t k = 0; k < max_frames; ++k)
        rows.push_back(static_cast<std::int64_t>(
            std::llround(static_cast<double>(k) * static_cast<double>(length - 1) / static_cast<double>(max_frames - 1))));
    return rows;
}

}  // namespace velkor::dataset
