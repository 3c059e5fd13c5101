#pragma once
// A take's frames as the save needs them: the capture times for the sync, the chosen frames
// in row order for the encoder, and the sampled frames' pixels for the camera statistics.
// Thread: the saving thread.
#include "velkor_tandrel/dataset/stats.hpp"
#include "velkor_tandrel/dataset/sync.hpp"
#include "velkor_tandrel/video/jpeg_frame_log.hpp"

#include <cstdint>
#include <vector>

namespace velkor::dataset {

CameraTimes camera_times(const std::string& key, const video::JpegFrameLogReader& log);

// The frames `indices` of `log`, in that order (an index may repeat).
class ChosenFrames : public video::JpegFrameSequence {
public:
    ChosenFrames(const video::JpegFrameLogReader& log, std::vector<std::int64_t> indices)
        : log_(log), indices_(std::move(indices)) {}
    std::int64_t frames() const override { return static_cast<std::int64_t>(indices_.size()); }
    std::optional<video::LoggedFrame> next() override;

private:
    const video::JpegFrameLogReader& log_;
    std::vector<std::int64_t> indices_;
    std::size_t cursor_ = 0;
};

// Per-channel R, G, B statistics of the frames shown at up to 100 evenly spread rows
// (`row_frames[i]` is row i's frame in `log`). Each sampled JPEG is decoded by the JPEG
// decoder at a reduced size, the smallest of 1/1, 1/2, 1/4, 1/8 that is at most 160 pixels
// wide (1/8 when none is), from the camera's `width`. A frame that cannot be decoded is left out of the sample.
FeatureStats camera_stats(const video::JpegFrameLogReader& log, const std::vector<std::int64_t>& row_frames, int width);

}  // namespace velkor::dataset
