#pragma once
// The configured cameras: kept in cameras.json, started at program start, added, changed
// and removed while the program runs, and the devices that could become cameras.
// Thread: every method may be called from any thread. `devices`, `put` and `remove` open
// device nodes or wait for a capture thread to end, so callers run them off the event
// loop; `find`, `describe_cameras` and `statuses` never wait on a device.
#include "velkor_tandrel/cameras/camera.hpp"
#include "velkor_tandrel/cameras/v4l2_discovery.hpp"
#include "velkor_tandrel/cameras/video_device_io.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::cameras {

// A request the manager refuses, with what kind of refusal it is.
class CameraRefusal : public CameraError {
public:
    enum class Kind { Invalid, Conflict, NotFound };
    CameraRefusal(Kind kind, const std::string& message, std::string field = "",
                  nlohmann::ordered_json offered = nullptr)
        : CameraError(message), kind(kind), field(std::move(field)), offered(std::move(offered)) {}
    Kind kind;
    std::string field;               // the request's field at fault, for Invalid
    nlohmann::ordered_json offered;  // the modes the device offers, for a refused mode
};

// "virtual", "virtual:2", ...: a virtual camera's device identity.
bool is_virtual_device(const std::string& device);

struct CameraManagerOptions {
    std::filesystem::path config_file;  // data/cameras.json
    std::filesystem::path dev_root = "/dev";
    VideoDeviceIo* io = nullptr;  // the system's when null
};

class CameraManager {
public:
    explicit CameraManager(CameraManagerOptions options);
    ~CameraManager();  // stops every capture thread

    // Loads cameras.json and starts its cameras. Gives what the user should read about a
    // file that cannot be used (which is then left as it is, not overwritten).
    std::vector<std::string> start();

    // Capture devices plugged in now, then the virtual cameras (one free one offered).
    std::vector<DeviceInfo> devices() const;
    // Adds a camera or changes the one with the same key, saves the file and starts it.
    // Throws `CameraRefusal` (bad key or mode: Invalid with the offered modes; a device
    // another camera uses: Conflict) and `OSError` when the file cannot be written.
    CameraSettings put(const CameraSettings& settings);
    // Throws `CameraRefusal` NotFound for an unknown key.
    void remove(const std::string& key);

    std::shared_ptr<Camera> find(const std::string& key) const;
    std::vector<std::shared_ptr<Camera>> cameras() const;  // in the order they were added
    // Every camera's settings and status, for the API and "cameras:update".
    nlohmann::ordered_json statuses() const;

private:
    std::unique_ptr<FrameSource> make_source(const std::string& device) const;
    DeviceInfo device_for(const std::string& device) const;
    void check_device_free(const CameraSettings& settings) const;
    void save_locked() const;

    CameraManagerOptions options_;
    VideoDeviceIo& io_;
    mutable std::mutex mutex_;  // guards `cameras_`; never held while a camera starts or stops
    std::vector<std::shared_ptr<Camera>> cameras_;
};

nlohmann::ordered_json status_json(const Camera& camera);
nlohmann::ordered_json device_json(const DeviceInfo& device);
nlohmann::ordered_json offers_json(const std::vector<FormatOffer>& offers);

}  // namespace velkor::cameras
