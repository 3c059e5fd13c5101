#pragma once
// The configured cameras as kept in data/cameras.json, and the rules for their keys.
// Thread: free functions without shared state; any thread.
#include "velkor_tandrel/cameras/camera.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::cameras {

constexpr std::size_t kMaxKeyLength = 32;

// Why `key` cannot name a camera (lower-case letters, digits and "_", 1 to 32 of them), or nothing.
std::optional<std::string> key_problem(std::string_view key);

nlohmann::ordered_json settings_json(const CameraSettings& settings);
// Throws `CameraError` naming the first field that is missing or of the wrong kind.
CameraSettings settings_from_json(const nlohmann::ordered_json& item);

// The cameras in the file; none when there is no file. Throws `CameraError` with the
// file's name and what is wrong with it when it cannot be read or understood.
std::vector<CameraSettings> load_camera_settings(const std::filesystem::path& file);
// Replaces the file whole (a crash leaves the old or the new one). Throws `OSError`.
void save_camera_settings(const std::filesystem::path& file, const std::vector<CameraSettings>& cameras);

}  // namespace velkor::cameras
