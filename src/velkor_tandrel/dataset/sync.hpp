#pragma once
// Turns a take's joint samples and camera frame times into the rows of an episode.
//
// Rows come from the main camera (the first): row i belongs to its frame i, and its state
// and action are the present positions and goals linearly interpolated at that frame's
// capture time. A frame up to one frame period before the first sample or after the last
// takes the nearest sample; frames further out have no joint data and make no row (counted
// as trimmed). Every other camera contributes, per row, its frame nearest to the row's time;
// a frame chosen for two rows in a row is a repeat, a frame between chosen ones that no row
// chose is a miss. Without cameras, rows come every 1/fps from the first sample up to the
// last, interpolated the same way.
// Thread: pure functions; any thread.
#include "velkor_tandrel/dataset/take.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velkor::dataset {

struct CameraSyncFigures {
    std::string key;
    std::int64_t max_offset_us = 0;  // |t_this_camera − t_main| over rows (0 for the main camera)
    std::int64_t p99_offset_us = 0;
    std::int64_t repeated_frames = 0;
    std::int64_t missing_frames = 0;
    std::int64_t dropped_frames = 0;  // gaps in the camera's own frame numbers
};

struct SyncFigures {
    std::vector<CameraSyncFigures> cameras;  // dataset order, main camera first
    std::int64_t max_joint_offset_us = 0;    // |joint time − frame time|: 0 unless clamped
    std::int64_t trimmed_frames = 0;         // main-camera frames outside the joint samples
};

struct SyncedRow {
    std::int64_t time_us = 0;  // the main frame's capture time (or the grid time)
    std::array<float, 6> state{};
    std::array<float, 6> action{};
};

struct SyncResult {
    std::vector<SyncedRow> rows;
    // frames[c][i]: the frame of camera c (index into its log) that row i shows.
    std::vector<std::vector<std::int64_t>> frames;
    SyncFigures figures;
};

// The capture times and frame numbers of one camera's logged frames, in log order.
struct CameraTimes {
    std::string key;
    std::vector<std::int64_t> capture_us;
    std::vector<std::uint32_t> sequence;
};

// Throws ValueError when there are no joint samples, a camera logged no frames, or no main
// frame falls within the samples.
SyncResult synchronise(std::span<const JointSample> samples, std::span<const CameraTimes> cameras, int fps);

}  // namespace velkor::dataset
