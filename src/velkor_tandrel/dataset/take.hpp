#pragma once
// A take: what was captured while one episode recorded, kept as working files in the
// dataset's ".working/take-XXXXXX/" folder until it is saved into the dataset or discarded.
// Appending never encodes: joint samples go to a small log of fixed-size records, each
// camera's JPEGs to its own frame log. A crash loses at most the record being written; the
// folder stays and the next start lists it as pending.
//
// Thread: `append_samples` from one thread (the control loop), `append_frame(camera, ...)`
// from one thread per camera (its capture thread); different cameras and the samples may be
// appended concurrently. `finish` once, after the appenders stopped (any thread). The
// counters may be read from any thread. A Take is a handle: copies refer to the same take.
#include "velkor_tandrel/video/jpeg_frame_log.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velkor::dataset {

// The take's folder name: "take-000012".
using TakeId = std::string;

// One pass of the control loop: the follower's positions and the goals sent to it.
struct JointSample {
    std::int64_t time_us = 0;  // monotonic clock (steady_clock), microseconds
    std::array<float, 6> present{};  // degrees, as the dashboard shows them
    std::array<float, 6> goals{};    // degrees
};

// A take found on disk, for offering to save or discard it.
struct PendingTake {
    TakeId id;
    int episode_number_hint = 0;
    std::int64_t started_wall_us = 0;  // real-time clock, µs since 1970
    std::int64_t joint_samples = 0;
    double duration_s = 0;  // first to last joint sample
    struct CameraFrames {
        std::string key;
        std::int64_t frames = 0;
    };
    std::vector<CameraFrames> cameras;
    std::int64_t bytes_on_disk = 0;
    bool finished = false;  // false when the recording process stopped without finishing it
};

class TakeState;

class Take {
public:
    Take() = default;
    explicit Take(std::shared_ptr<TakeState> state);

    const TakeId& id() const;
    // Appends samples in time order. Throws OSError (disk full, ...) or ValueError after finish.
    void append_samples(std::span<const JointSample> samples);
    // Appends one JPEG of camera `camera` (index in the dataset's cameras). Throws OSError,
    // std::out_of_range for a bad index, ValueError after finish.
    void append_frame(std::size_t camera, const video::LoggedFrame& frame);
    // Flushes the logs to the disk and closes them; the take can then be saved.
    void finish();

    std::int64_t joint_samples() const;
    std::int64_t frames(std::size_t camera) const;
    std::int64_t bytes_on_disk() const;
    bool finished() const;

private:
    std::shared_ptr<TakeState> state_;
};

}  // namespace velkor::dataset
