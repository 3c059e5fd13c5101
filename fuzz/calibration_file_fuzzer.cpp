// The calibration file: "calibration.json" in the data directory is read at every connect
// and by the load endpoint, whatever a user or another program left there. The input is
// written to a file and loaded by `CalibrationManager::load` with an arm attached (so the
// joint ranges and offsets are applied, as at connect).
//
// Checked on every input:
// - no crash or sanitizer report; only the documented error kinds come out;
// - a refused file (not found, not JSON, not an object) leaves the data as it was;
// - after a load the arm holds six [low, high] limits (the file's, or the old ones when the
//   ranges are refused with a TypeError);
// - what would be saved reads back as the same data (the file's text form round-trips),
//   unless the data holds a real without a JSON form, which `format_calibration_json`
//   refuses with a ValueError.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/calibration/calibration_arm.hpp"
#include "velkor_tandrel/robot/calibration/calibration_file.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// An arm that holds limits and takes any bus calibration; no bus traffic.
class RecordingArm : public velkor::CalibrationArm {
public:
    bool connected() const override { return true; }
    Json get_state() override { return Json::object(); }
    std::optional<std::vector<double>> read_positions() override { return std::nullopt; }
    std::vector<std::string> joint_names() const override {
        return {"shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper"};
    }
    std::vector<std::string> motor_names() const override { return joint_names(); }
    velkor::CalibrationLimits joint_limits() const override { return limits; }
    void replace_joint_limits(const velkor::CalibrationLimits& new_limits) override { limits = new_limits; }
    bool has_bus() const override { return true; }
    void set_bus_calibration(const Json& record) override {
        if (!record.is_object()) std::abort();
    }
    bool move_joint_delta(int, double) override { std::abort(); }  // loading never moves the arm
    void enable_torque() override { std::abort(); }
    void disable_torque() override {}
    bool keeps_calibration_offsets() const override { return true; }
    void set_calibration_offsets(const std::vector<double>& offsets) override { last_offsets = offsets; }

    velkor::CalibrationLimits limits = velkor::CalibrationLimits(6, {-180.0, 180.0});
    std::vector<double> last_offsets;
};

const std::filesystem::path& file_path() {
    static const std::filesystem::path path = [] {
        const std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        return dir / ("velkor-calibration-fuzz-" + std::to_string(::getpid()) + ".json");
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto arm = std::make_shared<RecordingArm>();
    velkor::CalibrationManager manager(arm, [](const std::string&, const std::string&) {});
    const Json before = manager.data();
    try {
        manager.load(file_path());
    } catch (const velkor::TypeError&) {
        // joint ranges that are not lists of numbers: the data is replaced, the limits kept
    } catch (const velkor::ValueError&) {
        if (manager.data() != before) std::abort();
        return 0;
    } catch (const velkor::FileNotFoundError&) {
        std::abort();  // the file was just written
    }
    if (arm->limits.size() != 6) std::abort();
    const Json loaded = manager.data();
    if (!loaded.is_object()) std::abort();
    std::string text;
    try {
        text = velkor::format_calibration_json(loaded);
    } catch (const velkor::ValueError&) {
        return 0;  // a real such as 1e999 that has no JSON form
    }
    const Json again = Json::parse(text);
    if (again != loaded) std::abort();
    return 0;
}
