#pragma once
// What the episode files' code shares beyond the store's interface: the working files'
// names and reading the CSV. Plain functions: callable from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkor::teleop {

// A recording's working files: rows and the start of its sidecar.
inline constexpr const char* kWorkingCsvSuffix = ".csv.recording";
inline constexpr const char* kWorkingSidecarSuffix = ".json.recording";
// The working file of earlier versions, which an episode named "<name>.recording" shared.
inline constexpr const char* kOldWorkingCsvSuffix = ".recording.csv";

// @throw OSError "Cannot read {path}: {reason}"
std::string read_text(const std::filesystem::path& path);

// The numbers of one CSV row; a blank field is absent. @throw std::exception for a field
// that is not a number.
std::vector<std::optional<double>> fields_of(const std::string& line);

}  // namespace velkor::teleop
