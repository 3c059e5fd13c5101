#include "velkor_tandrel/robot/calibration/calibration_arm.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

namespace velkor {
namespace {

// The program's arm. Every call goes straight to the adapter, which guards its own fields.
class AdapterArm final : public CalibrationArm {
public:
    explicit AdapterArm(SOArm100AdapterV2& adapter) : adapter(adapter) {}

    bool connected() const override { return adapter.connected(); }
    nlohmann::ordered_json get_state() override { return adapter.get_state(); }
    std::optional<std::vector<double>> read_positions() override { return adapter.read_joint_positions(); }
    std::vector<std::string> joint_names() const override {
        return {SOArm100AdapterV2::JOINT_NAMES.begin(), SOArm100AdapterV2::JOINT_NAMES.end()};
    }
    // The adapter's motor map is named after the joints, in joint order.
    std::vector<std::string> motor_names() const override { return joint_names(); }
    CalibrationLimits joint_limits() const override { return adapter.joint_limits(); }
    void replace_joint_limits(const CalibrationLimits& limits) override { adapter.replace_joint_limits(limits); }
    bool has_bus() const override { return adapter.motors_bus() != nullptr; }
    void set_bus_calibration(const nlohmann::ordered_json& record) override {
        const auto bus = adapter.motors_bus();
        if (!bus) throw RobotDeviceNotConnectedError();
        bus->set_calibration(record);
    }
    bool move_joint_delta(int joint_index, double delta_deg) override {
        return adapter.move_joint_delta(joint_index, delta_deg);
    }
    void enable_torque() override {
        const auto limp = adapter.enable_torque_where_answering();
        if (!limp.empty())
            throw ConnectionError("torque stays off for " + py_list(limp) +
                                  ", which did not answer: support the arm before letting go");
    }
    void disable_torque() override { adapter.disable_torque(); }
    nlohmann::ordered_json arm_setup_record() const override { return kinematics::to_json(adapter.arm_setup()); }
    void apply_arm_setup_record(const nlohmann::ordered_json& record) override {
        adapter.set_arm_setup(kinematics::arm_setup_from_json(record));
    }

private:
    SOArm100AdapterV2& adapter;
};

}  // namespace

std::shared_ptr<CalibrationArm> adapter_arm(SOArm100AdapterV2* adapter) {
    if (adapter == nullptr) return nullptr;
    return std::make_shared<AdapterArm>(*adapter);
}

}  // namespace velkor
