#include "velkor_tandrel/config/config.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/virtual_mark.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A whole decimal number, optionally signed and surrounded by blanks, as users type it.
long long parse_whole_number(const char* variable, const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    const std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    std::size_t digits_from = (!trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-')) ? 1 : 0;
    const bool all_digits = trimmed.size() > digits_from &&
                            trimmed.find_first_not_of("0123456789", digits_from) == std::string::npos;
    if (!all_digits || trimmed.size() > 18)
        throw ValueError(std::string(variable) + " must be a whole decimal number, got '" + text + "'");
    return std::stoll(trimmed);
}

// 1000 as "1000", 0.5 as "0.5".
std::string fmt_real(double value) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

Json string_setting(const char* variable, const char* fallback) {
    return Json(environment(variable).value_or(fallback));
}

Json integer_setting(const char* variable, long long fallback) {
    const auto text = environment(variable);
    return Json(text ? parse_whole_number(variable, *text) : fallback);
}

// The servo bus's rate: the arm's servos answer at 1,000,000 baud and the bus opens at it.
constexpr long long kBusBaudrate = 1000000;

// The records directory: RECORD_DIR when set (a relative path counts from the project
// root, beside data/), else data/records.
std::filesystem::path record_dir_setting(const std::filesystem::path& project_root, const std::filesystem::path& data_dir) {
    const auto text = environment("RECORD_DIR");
    if (!text || text->find_first_not_of(" \t") == std::string::npos) return data_dir / "records";
    return project_root / *text;
}

Json build_default_config(const std::filesystem::path& calibration_dir) {
    Json joint_limits = Json::array();
    for (int joint = 0; joint < 6; ++joint) joint_limits.push_back(Json::array({-180, 180}));
    return Json{
        {"server", {{"host", string_setting("HOST", "127.0.0.1")}, {"port", integer_setting("PORT", 8000)}}},
        {"robot",
         {{"default_port", string_setting("ROBOT_PORT", "/dev/ttyUSB0")},
          {"default_baudrate", kBusBaudrate},
          {"default_host", string_setting("ROBOT_HOST", "192.168.1.100")},
          {"default_tcp_port", integer_setting("ROBOT_TCP_PORT", 502)},
          {"connection_timeout", 5.0},
          {"state_update_rate", 20.0}}},
        {"control",
         {{"default_step_size", 5.0},
          {"min_speed_multiplier", 0.1},
          {"max_speed_multiplier", 2.0},
          {"key_debounce_ms", 50}}},
        {"calibration", {{"default_file", (calibration_dir / "default.json").string()}}},
        {"limits",
         {{"joint_limits", joint_limits}, {"max_joint_velocity", 30.0}, {"max_cartesian_velocity", 100.0}}},
    };
}

void create_one_level(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directory(dir, error);
    if (error) throw OSError("Cannot create data directory " + dir.string() + ": " + error.message());
}

Config& installed() {
    static Config config;
    return config;
}

}  // namespace

Config build_config(const std::filesystem::path& project_root) {
    Config config;
    config.project_root = project_root;
    config.data_dir = project_root / "data";
    config.calibration_dir = config.data_dir / "calibration";
    config.record_dir = record_dir_setting(project_root, config.data_dir);
    config.default_config = build_default_config(config.calibration_dir);
    // ROBOT_BAUDRATE is still read so that a value that is not a number stops the start as
    // before, but the bus runs at its own rate.
    integer_setting("ROBOT_BAUDRATE", kBusBaudrate);
    create_one_level(config.data_dir);
    create_one_level(config.calibration_dir);
    create_one_level(config.record_dir);
    return config;
}

long long whole_number_setting(const char* variable, long long fallback, long long min, long long max) {
    const auto text = environment(variable);
    if (!text || text->find_first_not_of(" \t") == std::string::npos) return fallback;
    const std::string range = " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    long long value = 0;
    try {
        value = parse_whole_number(variable, *text);
    } catch (const ValueError&) {
        throw ValueError(std::string(variable) + range + ", got '" + *text + "'");
    }
    if (value < min || value > max) throw ValueError(std::string(variable) + range + ", got '" + *text + "'");
    return value;
}

double real_setting(const char* variable, double fallback, double low, double high) {
    const auto text = environment(variable);
    if (!text || text->find_first_not_of(" \t") == std::string::npos) return fallback;
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(*text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    const bool whole_text = used > 0 && text->find_first_not_of(" \t", used) == std::string::npos;
    if (!whole_text || !(value >= low && value <= high))
        throw ValueError(std::string(variable) + " must be a number from " + fmt_real(low) + " to " + fmt_real(high) +
                         ", got '" + *text + "'");
    return value;
}

const Config& config() { return installed(); }
void install_config(Config config) { installed() = std::move(config); }

std::filesystem::path virtual_calibration_dir() { return config().data_dir / "virtual" / "calibration"; }

std::filesystem::path active_calibration_dir() {
    return virtual_mark::on() ? virtual_calibration_dir() : config().calibration_dir;
}

}  // namespace velkor
