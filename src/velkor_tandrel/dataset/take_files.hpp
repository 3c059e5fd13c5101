#pragma once
// The working files of a take and how they are read back:
//   take.json                  id, episode hint, start times, camera keys, finished flag
//   joints.log                 "VKJOINTS", version u32 (1), reserved u32, then fixed records:
//                              time i64 (monotonic µs), present 6×f32, goals 6×f32, CRC-32
//                              u32 of the 56 bytes before it; all little-endian
//   cameras/<key>.jpglog       one JPEG frame log per camera
// Thread: the owner of TakeState appends; reading is for the saving thread or a listing.
#include "velkor_tandrel/dataset/take.hpp"
#include "velkor_tandrel/video/jpeg_frame_log.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::dataset {

inline constexpr std::size_t kJointRecordBytes = 60;

struct TakeInfo {
    TakeId id;
    int episode_number_hint = 0;
    std::int64_t started_wall_us = 0;
    std::vector<std::string> camera_keys;
    bool finished = false;
};

void write_take_info(const std::filesystem::path& folder, const TakeInfo& info);
// Throws OSError when take.json is missing or unreadable.
TakeInfo read_take_info(const std::filesystem::path& folder);

// Every whole, intact record of joints.log in file order; a torn or damaged tail is skipped.
std::vector<JointSample> read_joint_log(const std::filesystem::path& path);
std::string encode_joint_record(const JointSample& sample);

std::filesystem::path camera_log_path(const std::filesystem::path& folder, const std::string& key);
std::int64_t folder_bytes(const std::filesystem::path& folder);
// What a listing shows of a take folder (reads the logs' indexes, not the pictures).
PendingTake describe_take(const std::filesystem::path& folder);

// The state behind Take handles: one lock for the joint log, one per camera log.
class TakeState {
public:
    // Creates the folder's files. Throws OSError.
    TakeState(std::filesystem::path folder, TakeInfo info);
    ~TakeState();
    TakeState(const TakeState&) = delete;
    TakeState& operator=(const TakeState&) = delete;

    const TakeInfo& info() const { return info_; }
    const std::filesystem::path& folder() const { return folder_; }
    void append_samples(std::span<const JointSample> samples);
    void append_frame(std::size_t camera, const video::LoggedFrame& frame);
    void finish();
    std::int64_t joint_samples() const { return samples_.load(); }
    std::int64_t frames(std::size_t camera) const;
    std::int64_t bytes_on_disk() const;
    bool finished() const { return finished_.load(); }

private:
    struct CameraLog {
        std::mutex mutex;
        std::unique_ptr<video::JpegFrameLogWriter> writer;
        std::atomic<std::int64_t> frames{0};
        std::atomic<std::int64_t> bytes{0};
    };
    void check_open() const;

    std::filesystem::path folder_;
    TakeInfo info_;
    std::mutex joints_mutex_;
    int joints_fd_ = -1;
    std::atomic<std::int64_t> samples_{0};
    std::vector<std::unique_ptr<CameraLog>> cameras_;
    std::atomic<bool> finished_{false};
    std::mutex finish_mutex_;
};

}  // namespace velkor::dataset
