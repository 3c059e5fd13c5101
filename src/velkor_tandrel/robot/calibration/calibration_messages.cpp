/*
 * Builds the wizard's user texts from names and numbers the caller passes in, keeping no state.
 * Names come from one lookup with a numbered fallback, and the two summaries share a helper that
 * joins the unrecorded joints into a list. An empty list of unrecorded joints is what selects the
 * wording for full coverage.
 */
#include "velkor_tandrel/robot/calibration/calibration_messages.hpp"

#include <fmt/format.h>

namespace velkor {

std::string joint_name_at(const std::vector<std::string>& joint_names, int index) {
    if (index >= 0 && index < static_cast<int>(joint_names.size())) return joint_names[index];
    // Counts from 1 for the reader: index 2 with just two names known gives "Joint 3".
    return fmt::format("Joint {}", index + 1);
}

// The placeholders are numbered because the joint name appears twice and the step total comes
// first in the text but last in the arguments.
std::string measuring_message(const std::string& joint_name, int joint_number, int max_steps) {
    return fmt::format(
        "Step 1/{2}: 조인트 범위 측정\n"
        "\n"
        "📋 현재 측정 중: {0} (조인트 {1}/6)\n"
        "\n"
        "📋 작업 내용:\n"
        "• {0}를 최소 위치로 이동하세요\n"
        "• 최소 위치에 도달하면 'Record Min' 버튼을 클릭하세요\n"
        "• 그 다음 최대 위치로 이동하고 'Record Max' 버튼을 클릭하세요\n"
        "\n"
        "💡 팁:\n"
        "• 각 조인트를 천천히 움직이며 전체 범위를 확인하세요\n"
        "• 최소/최대 위치를 정확히 기록하는 것이 중요합니다",
        joint_name, joint_number, max_steps);
}

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    // The separator goes in front of a name once there is text before it, so {"a", "b"} gives "a,
    // b" and an empty list gives an empty string.
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

std::string save_message(const std::vector<JointRangeText>& recorded_joints,
                         const std::vector<std::string>& not_recorded, int max_steps) {
    const std::string coverage =
        not_recorded.empty()
            ? "• 모든 조인트의 범위가 측정되었습니다"
            : fmt::format("• 범위를 기록하지 않은 조인트: {} (한계가 -180° ~ 180°로 남습니다)",
                          joined(not_recorded));
    std::string range_lines;
    for (const auto& joint : recorded_joints) {
        // Newlines go between lines, not after them, because the template supplies its own around
        // {0}. With no joint recorded, the place under the heading stays blank.
        if (!range_lines.empty()) range_lines += '\n';
        range_lines += fmt::format("  - {}: {:.1f}° ~ {:.1f}°", joint.joint_name, joint.min, joint.max);
    }
    return fmt::format(
        "Step 2/{1}: 캘리브레이션 데이터 저장\n"
        "\n"
        "📋 작업 내용:\n"
        "{2}\n"
        "• 측정된 범위:\n"
        "{0}\n"
        "\n"
        "✅ 'Next Step' 버튼을 클릭하면 캘리브레이션 데이터를 저장하고 완료합니다.",
        range_lines, max_steps, coverage);
}

std::string completion_message(const std::vector<JointRangeText>& joints,
                               const std::vector<std::string>& not_recorded) {
    std::string text =
        not_recorded.empty()
            ? "Calibration completed successfully! The robot is now calibrated and ready to use.\n"
            : fmt::format("Calibration saved, but the range of {} was not recorded: {} the limits -180° ~ 180° "
                          "and {} not mapped in teleoperation (the gripper keys need the gripper's range). Run the "
                          "wizard again to record {}.\n",
                          joined(not_recorded), not_recorded.size() == 1 ? "that joint keeps" : "those joints keep",
                          not_recorded.size() == 1 ? "is" : "are", not_recorded.size() == 1 ? "it" : "them");
    text +=
        "\n"
        "측정된 조인트 범위:";
    for (const auto& joint : joints) {
        // Each line brings its own leading newline, as the heading ends without one. The middle is
        // printed as passed in, not worked out from min and max.
        text += fmt::format("\n  - {}: {:.1f}° ~ {:.1f}° (중간: {:.1f}°)", joint.joint_name, joint.min,
                            joint.max, joint.middle);
    }
    return text;
}

}  // namespace velkor
