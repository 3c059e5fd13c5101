#pragma once
// Settings and data directories, built once at start-up and read-only after that.
// Thread: built on the main thread before anything else runs; read from any thread.
#include <nlohmann/json.hpp>

#include <filesystem>

namespace velkor {

struct Config {
    std::filesystem::path project_root;
    std::filesystem::path data_dir;         // project_root/data
    std::filesystem::path calibration_dir;  // data_dir/calibration
    std::filesystem::path record_dir;       // RECORD_DIR, else data_dir/records
    nlohmann::ordered_json default_config;  // section -> key -> value, in table order

    double state_update_rate() const { return default_config["robot"]["state_update_rate"].get<double>(); }
};

// Reads the environment overrides (after ".env") and creates the data directories (one
// level each: RECORD_DIR's parent must exist).
// Throws `ValueError` for an integer variable that is not a whole decimal number and
// `OSError` for a directory that cannot be created.
Config build_config(const std::filesystem::path& project_root);

// A whole-number setting from the environment (after .env is loaded), `fallback` when the
// variable is unset or empty. Throws `ValueError` "{variable} must be a whole number from
// {min} to {max}, got '{text}'" for anything else.
long long whole_number_setting(const char* variable, long long fallback, long long min, long long max);
// A real-valued setting from the environment (or ".env"), `fallback` when unset or empty.
// Throws `ValueError` "{variable} must be a number from {low} to {high}, got '{text}'".
double real_setting(const char* variable, double fallback, double low, double high);

// The folder of the calibration files in force: `calibration_dir`, or while the program's
// virtual arms are on their own data_dir/virtual/calibration, so that a user's real files
// are neither read nor written meanwhile. Any thread.
std::filesystem::path active_calibration_dir();
std::filesystem::path virtual_calibration_dir();  // data_dir/virtual/calibration

// The process-wide configuration; `build_config` result installed once by the assembly.
const Config& config();
void install_config(Config config);

}  // namespace velkor
