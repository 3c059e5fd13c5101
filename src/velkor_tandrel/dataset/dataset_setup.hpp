#pragma once
// What a dataset holds, fixed when it is created: the robot, the frame rate, the cameras and
// how their videos are encoded, the joints. Plain values and the checks that refuse bad ones
// before anything is written.
// Thread: plain values and free functions without shared state; any thread.
#include "velkor_tandrel/video/video_settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::dataset {

// One camera of the dataset. `key` "front" becomes the feature "observation.images.front".
struct DatasetCamera {
    std::string key;
    int width = 640;
    int height = 480;
    bool operator==(const DatasetCamera&) const = default;
};

struct DatasetSetup {
    std::string robot_type = "so101_follower";  // "so101_follower" | "so100_follower"
    int fps = 30;                                // 1..120, every row and every video
    // The first camera is the main one: its frames make the rows. Empty: rows at 1/fps.
    std::vector<DatasetCamera> cameras;
    // Codec, crf, preset and gop for every camera; fps, width and height come from above.
    video::VideoSettings video;
    // Six names in the order of JointSample's values; empty means the arm's default names
    // ("shoulder_pan.pos" ... "gripper.pos").
    std::vector<std::string> joint_names;
    int data_files_size_in_mb = 100;   // a new data Parquet file starts past this size
    int video_files_size_in_mb = 200;  // a new MP4 starts past this size
};

inline constexpr int kJointCount = 6;
inline constexpr int kMinFps = 1;
inline constexpr int kMaxFps = 120;

// The arm's joint names as features name them: "shoulder_pan.pos", ..., "gripper.pos".
std::vector<std::string> default_joint_names();

// Why `name` cannot name a dataset folder, or nothing when it can: 1 to 64 characters of
// letters, digits, "_", "-" and ".", not starting with ".".
std::optional<std::string> dataset_name_problem(std::string_view name);

// Why a camera key cannot be used (same rule as dataset names, at most 32 characters).
std::optional<std::string> camera_key_problem(std::string_view key);

// Throws ValueError with the user's message for an fps outside 1..120, an empty robot type,
// bad, repeated or odd-sized cameras, a joint name list that is not six names, size
// budgets below 1 MB, or video settings the encoder refuses.
void check_setup(const DatasetSetup& setup);

// The setup with defaults filled in (joint names) and the video settings' fps set.
DatasetSetup normalized(DatasetSetup setup);

// "observation.images.<key>".
std::string camera_feature(const DatasetCamera& camera);

}  // namespace velkor::dataset
