/*
 * Reads a camera's JPEG frame log for the saving of a take: the times and sequence numbers of all
 * its frames, a forward-only run of chosen frames, and colour statistics built from pixel
 * histograms. ChosenFrames keeps a reference to the log, not a copy, so the log must outlive it.
 */
#include "velkor_tandrel/dataset/take_reading.hpp"

#include "velkor_tandrel/cameras/frame_source.hpp"
#include "velkor_tandrel/cameras/jpeg.hpp"
#include "velkor_tandrel/common/errors.hpp"

namespace velkor::dataset {

CameraTimes camera_times(const std::string& key, const video::JpegFrameLogReader& log) {
    CameraTimes times{key, {}, {}};
    for (std::int64_t i = 0; i < log.frames(); ++i) {
        const auto frame = log.frame(i);
        times.capture_us.push_back(frame.capture_us);
        times.sequence.push_back(frame.sequence);
    }
    return times;
}

std::optional<video::LoggedFrame> ChosenFrames::next() {
    if (cursor_ >= indices_.size()) return std::nullopt;
    return log_.frame(indices_[cursor_++]);
}

FeatureStats camera_stats(const video::JpegFrameLogReader& log, const std::vector<std::int64_t>& row_frames, int width) {
    // Width 640 is tried as 640, 320 and 160, so the loop stops at 4; width 1920 ends at 8 with
    // 240 pixels.
    int denominator = 1;
    while (denominator < 8 && (width + denominator - 1) / denominator > 160) denominator *= 2;
    std::vector<Histogram> channels(3, Histogram{});
    std::int64_t sampled = 0;
    for (std::int64_t row : sampled_rows(static_cast<std::int64_t>(row_frames.size()))) {
        const auto frame = log.frame(row_frames[static_cast<std::size_t>(row)]);
        cameras::RgbImage image;
        try {
            image = cameras::decode_jpeg_rgb(frame.jpeg, denominator);
        } catch (const cameras::CameraError&) {
            // Skipping here leaves both the histograms and `sampled` untouched, so the count
            // matches the pixels that were added.
            continue;
        }
        for (std::size_t p = 0; p + 2 < image.pixels.size(); p += 3)
            for (std::size_t c = 0; c < 3; ++c) ++channels[c][image.pixels[p + c]];
        ++sampled;
    }
    if (sampled == 0) throw ValueError("None of the sampled camera frames could be decoded");
    return stats_of_histograms(channels, sampled);
}

}  // namespace velkor::dataset
