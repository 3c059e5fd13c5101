#include "velkor_tandrel/cameras/camera_manager.hpp"

#include "velkor_tandrel/cameras/camera_config.hpp"
#include "velkor_tandrel/cameras/v4l2_source.hpp"
#include "velkor_tandrel/cameras/virtual_camera.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::cameras {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kVirtual = "virtual";

DeviceInfo virtual_device(const std::string& id) {
    DeviceInfo device;
    device.id = id;
    device.id_kind = "virtual";
    device.name = "Virtual camera";
    device.formats = VirtualCameraSource::offers();
    return device;
}

std::string mode_text(const CaptureMode& mode) {
    return format_name(mode.format) + " " + std::to_string(mode.width) + "x" + std::to_string(mode.height) + " at " +
           std::to_string(mode.fps) + " fps";
}

// The first field of the mode that the device does not offer as asked.
std::string refused_field(const std::vector<FormatOffer>& offers, const CaptureMode& mode) {
    const auto format = std::find_if(offers.begin(), offers.end(), [&](const FormatOffer& o) { return o.format == mode.format; });
    if (format == offers.end()) return "format";
    const bool size_offered = std::any_of(format->sizes.begin(), format->sizes.end(), [&](const FrameSize& size) {
        return size.width == mode.width && size.height == mode.height;
    });
    return size_offered ? "fps" : "width";
}

}  // namespace

bool is_virtual_device(const std::string& device) {
    if (device == kVirtual) return true;
    const std::string prefix = std::string(kVirtual) + ":";
    if (device.rfind(prefix, 0) != 0 || device.size() == prefix.size() || device.size() > prefix.size() + 16) return false;
    return std::all_of(device.begin() + static_cast<long>(prefix.size()), device.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

CameraManager::CameraManager(CameraManagerOptions options)
    : options_(std::move(options)), io_(options_.io != nullptr ? *options_.io : system_video_device_io()) {}

CameraManager::~CameraManager() {
    std::vector<std::shared_ptr<Camera>> stopping;
    {
        std::lock_guard lock(mutex_);
        stopping.swap(cameras_);
    }
    // Every thread is told first, so they end together rather than one after another.
    for (const auto& camera : stopping) camera->request_stop();
}

std::vector<std::string> CameraManager::start() {
    std::vector<CameraSettings> settings;
    try {
        settings = load_camera_settings(options_.config_file);
    } catch (const CameraError& error) {
        return {std::string(error.what()) + "; no camera was started and the file is left as it is"};
    }
    std::lock_guard lock(mutex_);
    for (const auto& item : settings)
        cameras_.push_back(std::make_shared<Camera>(item, make_source(item.device)));
    return {};
}

std::unique_ptr<FrameSource> CameraManager::make_source(const std::string& device) const {
    if (is_virtual_device(device)) return std::make_unique<VirtualCameraSource>();
    return std::make_unique<V4l2Source>(io_, device, options_.dev_root);
}

std::vector<DeviceInfo> CameraManager::devices() const {
    std::vector<DeviceInfo> found = discover_v4l2_devices(io_, options_.dev_root);
    std::vector<std::string> virtual_in_use;
    for (const auto& camera : cameras()) {
        if (is_virtual_device(camera->settings().device)) virtual_in_use.push_back(camera->settings().device);
    }
    std::sort(virtual_in_use.begin(), virtual_in_use.end());
    for (const auto& id : virtual_in_use) found.push_back(virtual_device(id));
    // One free virtual camera is always offered: "virtual", then "virtual:2", ...
    std::string free_id = kVirtual;
    for (int n = 2; std::find(virtual_in_use.begin(), virtual_in_use.end(), free_id) != virtual_in_use.end(); ++n)
        free_id = std::string(kVirtual) + ":" + std::to_string(n);
    found.push_back(virtual_device(free_id));
    return found;
}

DeviceInfo CameraManager::device_for(const std::string& device) const {
    if (is_virtual_device(device)) return virtual_device(device);
    for (auto& info : discover_v4l2_devices(io_, options_.dev_root)) {
        if (info.id == device || info.node == device) return info;
    }
    throw CameraRefusal(CameraRefusal::Kind::Invalid,
                        "No camera \"" + device + "\" is connected: choose one of the devices GET /api/cameras lists",
                        "device");
}

void CameraManager::check_device_free(const CameraSettings& settings) const {
    const auto node = is_virtual_device(settings.device) ? std::nullopt : resolve_identity(settings.device, options_.dev_root);
    for (const auto& camera : cameras_) {
        const auto& other = camera->settings();
        if (other.key == settings.key) continue;
        const bool same = other.device == settings.device ||
                          (node && !is_virtual_device(other.device) && resolve_identity(other.device, options_.dev_root) == node);
        if (same)
            throw CameraRefusal(CameraRefusal::Kind::Conflict,
                                "The device \"" + settings.device + "\" is already the camera \"" + other.key +
                                    "\": a device serves one camera; remove or change \"" + other.key + "\" first");
    }
}

CameraSettings CameraManager::put(const CameraSettings& settings) {
    if (auto problem = key_problem(settings.key)) throw CameraRefusal(CameraRefusal::Kind::Invalid, *problem, "key");
    const DeviceInfo device = device_for(settings.device);
    if (!device.error.empty()) throw CameraRefusal(CameraRefusal::Kind::Invalid, device.error, "device");
    if (!offers_mode(device.formats, settings.mode))
        throw CameraRefusal(CameraRefusal::Kind::Invalid,
                            "The device \"" + settings.device + "\" does not offer " + mode_text(settings.mode) +
                                "; the offered modes are listed in \"offered\"",
                            refused_field(device.formats, settings.mode), offers_json(device.formats));
    std::shared_ptr<Camera> replaced;
    {
        std::lock_guard lock(mutex_);
        check_device_free(settings);
        auto camera = std::make_shared<Camera>(settings, make_source(settings.device));
        const auto same_key = std::find_if(cameras_.begin(), cameras_.end(),
                                           [&](const auto& c) { return c->settings().key == settings.key; });
        if (same_key != cameras_.end()) {
            replaced = *same_key;
            *same_key = camera;
        } else {
            cameras_.push_back(camera);
        }
        save_locked();
    }
    // The old capture thread ends here, outside the lock: it may take one read's time-out.
    replaced.reset();
    return settings;
}

void CameraManager::remove(const std::string& key) {
    std::shared_ptr<Camera> removed;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(cameras_.begin(), cameras_.end(),
                                        [&](const auto& c) { return c->settings().key == key; });
        if (found == cameras_.end())
            throw CameraRefusal(CameraRefusal::Kind::NotFound, "No camera has the key \"" + key + "\"");
        removed = *found;
        cameras_.erase(found);
        save_locked();
    }
    removed->request_stop();
}

void CameraManager::save_locked() const {
    std::vector<CameraSettings> settings;
    for (const auto& camera : cameras_) settings.push_back(camera->settings());
    save_camera_settings(options_.config_file, settings);
}

std::shared_ptr<Camera> CameraManager::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    for (const auto& camera : cameras_) {
        if (camera->settings().key == key) return camera;
    }
    return nullptr;
}

std::vector<std::shared_ptr<Camera>> CameraManager::cameras() const {
    std::lock_guard lock(mutex_);
    return cameras_;
}

Json CameraManager::statuses() const {
    Json list = Json::array();
    for (const auto& camera : cameras()) list.push_back(status_json(*camera));
    return list;
}

Json status_json(const Camera& camera) {
    const CameraStatus status = camera.status();
    Json item = settings_json(camera.settings());
    const auto round = [](double value, double unit) { return std::round(value / unit) * unit; };
    item["status"] = Json{{"state", status.state},
                          {"message", status.message},
                          {"fps", status.fps},
                          {"frames", status.frames},
                          {"dropped", status.dropped},
                          {"corrupt", status.corrupt},
                          {"last_frame_age_ms", status.last_frame_age_ms ? Json(round(*status.last_frame_age_ms, 0.1)) : Json()},
                          {"timestamp_source", status.timestamp_source.empty() ? Json() : Json(status.timestamp_source)},
                          {"viewers", status.viewers}};
    return item;
}

Json offers_json(const std::vector<FormatOffer>& offers) {
    Json list = Json::array();
    for (const auto& offer : offers) {
        Json sizes = Json::array();
        for (const auto& size : offer.sizes) sizes.push_back(Json{{"width", size.width}, {"height", size.height}, {"fps", size.fps}});
        list.push_back(Json{{"format", format_name(offer.format)}, {"sizes", sizes}});
    }
    return list;
}

Json device_json(const DeviceInfo& device) {
    Json item{{"id", device.id}, {"id_kind", device.id_kind}, {"name", device.name}};
    item["node"] = device.node.empty() ? Json() : Json(device.node);
    item["formats"] = offers_json(device.formats);
    item["error"] = device.error.empty() ? Json() : Json(device.error);
    return item;
}

}  // namespace velkor::cameras
