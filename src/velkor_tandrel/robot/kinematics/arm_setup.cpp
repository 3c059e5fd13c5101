/*
 * Converts dashboard joint readings to model angles and moves the setup to and from its JSON
 * record. Reading starts from a default `ArmSetup` and replaces each member only if its own entry
 * passes a type check, so one bad entry does not affect the others.
 */
#include "velkor_tandrel/robot/kinematics/arm_setup.hpp"

#include <cmath>

namespace velkor::kinematics {
namespace {

using Json = nlohmann::ordered_json;

bool is_finite_number(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

// One wrong item rejects the whole list, so a setup never mixes read and default values within a
// list.
template <std::size_t N>
bool is_number_list(const Json& value) {
    if (!value.is_array() || value.size() != N) return false;
    for (const auto& item : value)
        if (!is_finite_number(item)) return false;
    return true;
}

}  // namespace

double ArmSetup::model_angle(int joint, double dashboard_deg) const {
    // With sign 1 and zero 350, a reading of 10 gives -340, which `remainder` brings to 20. It can
    // also return -180, which the next line turns into 180.
    const double wrapped = std::remainder(signs[joint] * (dashboard_deg - zeros_deg[joint]), 360.0);
    return wrapped <= -180.0 ? wrapped + 360.0 : wrapped;
}

// Stops after the five arm joints; the gripper's reading is not used.
ModelAngles ArmSetup::arm_model_angles(const DashboardAngles& dashboard) const {
    ModelAngles angles{};
    for (int i = 0; i < ARM_JOINT_COUNT; ++i) angles[i] = model_angle(i, dashboard[i]);
    return angles;
}

Json to_json(const ArmSetup& setup) {
    // Stays null when no tool point is set; on reading, null fails the list check and the member
    // stays absent.
    Json tool = nullptr;
    if (setup.tool_point_mm) tool = Json::array({setup.tool_point_mm->x, setup.tool_point_mm->y, setup.tool_point_mm->z});
    return Json{{"model", model_name(setup.model)},
                {"tool_point_mm", tool},
                {"zeros_deg", setup.zeros_deg},
                {"signs", setup.signs},
                {"zero_set", setup.zero_set}};
}

ArmSetup arm_setup_from_json(const Json& record) {
    ArmSetup setup;
    if (!record.is_object()) return setup;
    if (const auto model = record.find("model"); model != record.end() && model->is_string()) {
        // An unknown model name keeps the default model.
        if (const auto known = model_from_name(model->get<std::string>())) setup.model = *known;
    }
    if (const auto tool = record.find("tool_point_mm"); tool != record.end() && is_number_list<3>(*tool))
        setup.tool_point_mm = Vec3{(*tool)[0].get<double>(), (*tool)[1].get<double>(), (*tool)[2].get<double>()};
    if (const auto zeros = record.find("zeros_deg"); zeros != record.end() && is_number_list<DASHBOARD_JOINT_COUNT>(*zeros)) {
        for (int i = 0; i < DASHBOARD_JOINT_COUNT; ++i) setup.zeros_deg[i] = (*zeros)[i].get<double>();
    }
    if (const auto signs = record.find("signs"); signs != record.end() && is_number_list<DASHBOARD_JOINT_COUNT>(*signs)) {
        // Only the sign of the number counts: -0.5 becomes -1, and 0 becomes 1.
        for (int i = 0; i < DASHBOARD_JOINT_COUNT; ++i) setup.signs[i] = (*signs)[i].get<double>() < 0 ? -1 : 1;
    }
    if (const auto zero_set = record.find("zero_set"); zero_set != record.end() && zero_set->is_boolean())
        setup.zero_set = zero_set->get<bool>();
    return setup;
}

}  // namespace velkor::kinematics
