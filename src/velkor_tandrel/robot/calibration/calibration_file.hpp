#pragma once
// The calibration file on disk: its exact text form and a checked read (written with
// `write_file_atomically`).
// Thread: free functions without shared state; any thread.
#include "velkor_tandrel/common/atomic_file.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace velkor {

// The file's text: two-space indentation, one member or element per line, keys in the
// object's order, reals in their shortest round-trip form with ".0" kept, integers without a
// point, non-ASCII characters as themselves, no newline at the end.
// Throws `ValueError` for a real that is not finite (it has no JSON form).
std::string format_calibration_json(const nlohmann::ordered_json& data);

// Reads and parses the file at `path`. Throws `FileNotFoundError` "Calibration file not
// found: {path}" when nothing is there, `OSError` when it cannot be read, and `ValueError`
// when it is not JSON or does not hold a JSON object.
nlohmann::ordered_json read_calibration_file(const std::filesystem::path& path);

}  // namespace velkor
