#include "velkor_tandrel/cameras/camera_config.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"

#include <fstream>
#include <set>
#include <sstream>

namespace velkor::cameras {
namespace {

using Json = nlohmann::ordered_json;

int whole_number(const Json& item, const char* field) {
    if (!item.contains(field) || !item[field].is_number_integer())
        throw CameraError(std::string("\"") + field + "\" must be a whole number");
    return item[field].get<int>();
}

std::string text(const Json& item, const char* field) {
    if (!item.contains(field) || !item[field].is_string()) throw CameraError(std::string("\"") + field + "\" must be a text");
    return item[field].get<std::string>();
}

}  // namespace

std::optional<std::string> key_problem(std::string_view key) {
    if (key.empty()) return "A camera's key must not be empty";
    if (key.size() > kMaxKeyLength) return "A camera's key has at most 32 characters";
    for (const char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return "A camera's key uses only lower-case letters, digits and \"_\" (like front or wrist_2)";
    }
    return std::nullopt;
}

Json settings_json(const CameraSettings& settings) {
    return Json{{"key", settings.key},
                {"device", settings.device},
                {"format", format_name(settings.mode.format)},
                {"width", settings.mode.width},
                {"height", settings.mode.height},
                {"fps", settings.mode.fps}};
}

CameraSettings settings_from_json(const Json& item) {
    if (!item.is_object()) throw CameraError("a camera must be an object");
    CameraSettings settings;
    settings.key = text(item, "key");
    settings.device = text(item, "device");
    const auto format = parse_format(text(item, "format"));
    if (!format) throw CameraError("\"format\" must be MJPEG or YUYV");
    settings.mode = {*format, whole_number(item, "width"), whole_number(item, "height"), whole_number(item, "fps")};
    return settings;
}

std::vector<CameraSettings> load_camera_settings(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return {};
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    if (!in) throw CameraError("Cannot read " + file.string());
    std::vector<CameraSettings> cameras;
    std::set<std::string> keys;
    try {
        const Json data = Json::parse(content.str());
        if (!data.is_object() || !data.contains("cameras") || !data["cameras"].is_array())
            throw CameraError("it has no \"cameras\" list");
        for (const auto& item : data["cameras"]) {
            CameraSettings settings = settings_from_json(item);
            if (auto problem = key_problem(settings.key)) throw CameraError(*problem);
            if (!keys.insert(settings.key).second) throw CameraError("the key \"" + settings.key + "\" is there twice");
            cameras.push_back(std::move(settings));
        }
    } catch (const Json::exception& failure) {
        throw CameraError(file.string() + " is not valid JSON: " + failure.what());
    } catch (const CameraError& failure) {
        throw CameraError(file.string() + " cannot be used: " + failure.what());
    }
    return cameras;
}

void save_camera_settings(const std::filesystem::path& file, const std::vector<CameraSettings>& cameras) {
    Json list = Json::array();
    for (const auto& settings : cameras) list.push_back(settings_json(settings));
    write_file_atomically(file, Json{{"cameras", list}}.dump(2) + "\n");
}

}  // namespace velkor::cameras
