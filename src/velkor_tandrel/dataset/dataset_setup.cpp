/*
 * Checks a dataset's setup and names and fills in its defaults. Name checks return the problem as
 * text, or nothing, so a caller can show it without catching; check_setup turns the same text into
 * a ValueError and stops at the first problem. It accepts a setup that has not been through
 * normalized: an empty joint list passes, and the dataset's fps is copied into the video settings
 * before they are checked.
 */
#include "velkor_tandrel/dataset/dataset_setup.hpp"

#include <cctype>
#include <set>

namespace velkor::dataset {
namespace {

std::optional<std::string> name_problem(std::string_view name, std::size_t max_length, const std::string& what) {
    if (name.empty()) return what + " is empty; use 1 to " + std::to_string(max_length) + " characters";
    if (name.size() > max_length)
        return what + " \"" + std::string(name) + "\" is longer than " + std::to_string(max_length) + " characters";
    // Besides hidden names, this refuses "." and "..", which would mean a folder rather than name
    // one.
    if (name.front() == '.') return what + " \"" + std::string(name) + "\" must not start with \".\"";
    for (char c : name) {
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold
        // for bytes outside ASCII.
        const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        if (!allowed)
            return what + " \"" + std::string(name) +
                   "\" may hold only letters, digits, \"_\", \"-\" and \".\" (no spaces or path characters)";
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> default_joint_names() {
    return {"shoulder_pan.pos", "shoulder_lift.pos", "elbow_flex.pos", "wrist_flex.pos", "wrist_roll.pos", "gripper.pos"};
}

std::optional<std::string> dataset_name_problem(std::string_view name) {
    return name_problem(name, 64, "The dataset name");
}

std::optional<std::string> camera_key_problem(std::string_view key) { return name_problem(key, 32, "The camera key"); }

std::string camera_feature(const DatasetCamera& camera) { return "observation.images." + camera.key; }

// The dataset's fps overwrites whatever the video settings held, so rows and videos share one
// rate.
DatasetSetup normalized(DatasetSetup setup) {
    if (setup.joint_names.empty()) setup.joint_names = default_joint_names();
    setup.video.fps = setup.fps;
    return setup;
}

void check_setup(const DatasetSetup& setup) {
    if (setup.fps < kMinFps || setup.fps > kMaxFps)
        throw ValueError("The frame rate must be between " + std::to_string(kMinFps) + " and " +
                         std::to_string(kMaxFps) + " fps, not " + std::to_string(setup.fps));
    if (setup.robot_type.empty() || setup.robot_type.find_first_not_of(' ') == std::string::npos)
        throw ValueError("The robot type is empty; use e.g. \"so101_follower\"");
    if (!setup.joint_names.empty() && setup.joint_names.size() != kJointCount)
        throw ValueError("A dataset records " + std::to_string(kJointCount) + " joints, not " +
                         std::to_string(setup.joint_names.size()) + " names");
    std::set<std::string> keys;
    for (const auto& camera : setup.cameras) {
        if (auto problem = camera_key_problem(camera.key)) throw ValueError(*problem);
        // insert reports false for a key already seen. Two equal keys would give the same feature
        // name and so the same video path.
        if (!keys.insert(camera.key).second)
            throw ValueError("The camera key \"" + camera.key + "\" is used twice; give each camera its own key");
        // Works on a copy with this camera's size, since the shared settings serve all cameras;
        // the rethrown message adds which camera was refused.
        video::VideoSettings settings = setup.video;
        settings.fps = setup.fps;
        settings.width = camera.width;
        settings.height = camera.height;
        try {
            video::check_settings(settings);
        } catch (const ValueError& error) {
            throw ValueError("Camera \"" + camera.key + "\": " + error.message());
        }
    }
    if (setup.data_files_size_in_mb < 1 || setup.video_files_size_in_mb < 1)
        throw ValueError("The data and video file size budgets must be at least 1 MB");
}

}  // namespace velkor::dataset
