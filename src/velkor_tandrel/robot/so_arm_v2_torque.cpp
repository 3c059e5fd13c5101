// SOArm100AdapterV2: which servos may get torque (a servo too hot, joints released by hand),
// holding every joint where it stands, and the pause of the automatic connection.
#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velkor {
namespace {

// joint_index is used unchecked, so callers pass 0 to JOINT_COUNT - 1.
std::string servo_label(int joint_index) {
    return fmt::format("{} (servo {})", SOArm100AdapterV2::JOINT_NAMES[joint_index],
                       SOArm100AdapterV2::SERVO_IDS[joint_index]);
}

// The first words of a reason name its joint: "shoulder_pan (servo 1) ...".
bool reason_names(const std::string& reason, int joint_index) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. A reason has to keep opening with servo_label and a space, or
    // switch_torque_on_at_connect would not recognise its joint and would give it torque.
    return reason.rfind(servo_label(joint_index) + " ", 0) == 0;
}

}  // namespace

// Gives the reason a joint is barred for heat, or nothing when heat does not bar it or the index
// is out of range. Two things bar it: a temperature torque_off action still active in protection_,
// or a lockout carried over from an earlier connection. Asking can change state, as a carried
// lockout is cleared here once the servo has cooled. It takes mutex_ itself, so the methods here
// call it without holding that lock.
std::optional<std::string> SOArm100AdapterV2::heat_refusal(int joint_index) {
    if (joint_index < 0 || joint_index >= JOINT_COUNT) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto& settings = protection_.settings();
    const auto index = static_cast<std::size_t>(joint_index);
    const std::optional<int> temperature =
        index < health_.size() ? std::optional<int>(health_[index].temperature) : std::nullopt;
    bool locked = false;
    for (const auto& action : protection_.active())
        locked = locked || (action.joint == JOINT_NAMES[index] && action.kind == "temperature" &&
                            action.action == "torque_off");
    // Without a reading the carried flag stays set, so an unknown temperature counts as still hot.
    // With a warning level of 55, a reading of 55 keeps the lockout and 54 ends it.
    if (heat_carried_[index]) {
        // Carried over a reconnect: over once the servo reads below the warning level.
        if (temperature && *temperature < settings.temperature_warning_c) heat_carried_[index] = false;
        locked = locked || heat_carried_[index];
    }
    if (!locked) return std::nullopt;
    const std::string now = temperature ? fmt::format("is at {} °C", *temperature) : "was too hot";
    return fmt::format("{} {}, past its cut-off of {} °C: its torque stays off and it is not moved until it has "
                       "cooled below {} °C. Let it rest, lighten its load, then move it again.",
                       servo_label(joint_index), now, settings.temperature_off_c, settings.temperature_warning_c);
}

std::vector<std::string> SOArm100AdapterV2::kept_off_reasons() {
    std::vector<std::string> reasons;
    for (int i = 0; i < JOINT_COUNT; ++i) {
        // Heat goes before hand guiding: a joint barred for both gives the heat reason alone, so a
        // joint has at most one entry.
        if (auto hot = heat_refusal(i)) {
            reasons.push_back(std::move(*hot));
            continue;
        }
        std::lock_guard lock(mutex_);
        if (hand_released_[static_cast<std::size_t>(i)])
            reasons.push_back(servo_label(i) + " stays without torque: it was released for hand guiding. Switch "
                                               "hand guiding off (torque on) to hold it again.");
    }
    return reasons;
}

std::vector<std::string> SOArm100AdapterV2::switch_torque_on_at_connect(FeetechMotorsBus& bus) {
    const auto reasons = kept_off_reasons();
    {
        // The protection watch starts clean at connect: a heat lockout of the arm's last
        // connection is carried until the servo has cooled.
        std::lock_guard lock(mutex_);
        for (const auto& action : protection_.active())
            for (int i = 0; i < JOINT_COUNT; ++i)
                if (action.joint == JOINT_NAMES[i] && action.kind == "temperature" && action.action == "torque_off")
                    heat_carried_[static_cast<std::size_t>(i)] = true;
    }
    // Goals are set before torque goes on, since a servo powered with an old goal would drive
    // towards it.
    hold_present_positions(bus, all_servo_ids());
    std::vector<std::int64_t> torque(JOINT_COUNT, 1);
    // A joint without a reason keeps its 1, and a reason that opens with the joint's label turns
    // its entry to 0. The zeros are written as well, so a kept-off servo is told to stay off
    // rather than skipped.
    for (int i = 0; i < JOINT_COUNT; ++i)
        for (const auto& reason : reasons)
            if (reason_names(reason, i)) torque[static_cast<std::size_t>(i)] = 0;
    bus.write_with_motor_ids(std::vector<std::string>(JOINT_COUNT, MODEL), all_servo_ids(), "Torque_Enable", torque);
    return reasons;
}

void SOArm100AdapterV2::tell_kept_off(const std::vector<std::string>& reasons) {
    if (reasons.empty()) return;
    const std::string message = "Torque was switched on except: " + fmt::format("{}", fmt::join(reasons, " "));
    logging::warning("[SOArmV2] " + message);
    std::lock_guard lock(mutex_);
    notices_.push_back({"robot:torque_kept_off", Json{{"reasons", reasons}, {"message", message}},
                        "[SOArmV2] " + message});
}

// Tries the whole arm in one write and goes servo by servo if that throws. kept_off holds the heat
// reasons and silent the joints that failed in the second pass, so a hot joint that does not
// answer is in both. Without a live bus nothing changes, the hand guiding flags included.
SOArm100AdapterV2::TorqueOutcome SOArm100AdapterV2::switch_torque_on() {
    const auto bus = live_bus();
    if (!bus) return {};
    // Switching torque on for the arm ends hand guiding, but never wakes a servo that is too hot.
    {
        std::lock_guard lock(mutex_);
        hand_released_ = {};
    }
    TorqueOutcome outcome;
    std::vector<std::int64_t> torque;
    for (int i = 0; i < JOINT_COUNT; ++i) {
        const auto hot = heat_refusal(i);
        if (hot) outcome.kept_off.push_back(*hot);
        torque.push_back(hot ? 0 : 1);
    }
    for (const auto& reason : outcome.kept_off) logging::warning("[SOArmV2] " + reason);
    try {
        hold_present_positions(*bus, all_servo_ids());
        bus->write_with_motor_ids(std::vector<std::string>(JOINT_COUNT, MODEL), all_servo_ids(), "Torque_Enable", torque);
        if (outcome.kept_off.empty()) logging::info("[SOArmV2] Torque enabled for all motors");
        return outcome;
    } catch (const std::exception& e) {
        logging::error(std::string("[SOArmV2] Failed to enable torque: ") + e.what());
    }
    // One servo that does not answer must not leave the others limp: each one that answers
    // holds where it stands and gets its torque.
    for (int i = 0; i < JOINT_COUNT; ++i) {
        try {
            // If this throws, the torque write below is skipped, so the servo is not powered
            // without a fresh goal.
            hold_present_positions(*bus, {SERVO_IDS[i]});
            bus->write_with_motor_ids({MODEL}, SERVO_IDS[i], "Torque_Enable", torque[static_cast<std::size_t>(i)]);
        } catch (const std::exception&) {
            outcome.silent.push_back(JOINT_NAMES[i]);
        }
    }
    if (!outcome.silent.empty())
        logging::error("[SOArmV2] Torque stays off for " + py_list(outcome.silent) + ": no answer");
    return outcome;
}

// The flags are set after the torque is off and outlast the connection: kept_off_reasons reads
// them at the next connect and leaves the joints limp until switch_torque_on clears them all or
// note_moved clears one.
void SOArm100AdapterV2::release_for_hand_guiding() {
    if (!live_bus()) return;
    disable_torque();
    std::lock_guard lock(mutex_);
    hand_released_.fill(true);
}

std::vector<std::string> SOArm100AdapterV2::hand_released_joints() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (int i = 0; i < JOINT_COUNT; ++i)
        if (hand_released_[static_cast<std::size_t>(i)]) names.push_back(JOINT_NAMES[i]);
    return names;
}

void SOArm100AdapterV2::note_moved(int joint_index) {
    std::lock_guard lock(mutex_);
    hand_released_[static_cast<std::size_t>(joint_index)] = false;
}

// True as soon as one joint holds, not only when all do. The count is set to JOINT_COUNT only
// after the whole-arm call succeeds, so the one-by-one pass counts from 0.
bool SOArm100AdapterV2::hold_where_standing() {
    const auto bus = live_bus();
    if (!bus) return false;
    int held = 0;
    try {
        hold_present_positions(*bus, all_servo_ids());
        held = JOINT_COUNT;
    } catch (const std::exception& e) {
        // One servo that does not answer must not keep the others moving.
        logging::error(std::string("[SOArmV2] Holding all joints failed, holding one by one: ") + e.what());
        for (int id : SERVO_IDS) {
            try {
                hold_present_positions(*bus, {id});
                ++held;
            } catch (const std::exception&) {
            }
        }
    }
    logging::info(fmt::format("[SOArmV2] {} of {} joints hold where they stand", held, JOINT_COUNT));
    // The stored goals follow the positions read back, and stay as they were when the read gives
    // nothing. The read is done before the lock is taken.
    if (const auto positions = read_joint_positions()) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < joint_goals_.size(); ++i) joint_goals_[i] = (*positions)[i];
    }
    return held > 0;
}

// Only sets a flag; a connection that is already up is left as it is.
void SOArm100AdapterV2::pause_automatic_connection(bool paused) {
    std::lock_guard lock(mutex_);
    automatic_connection_paused_ = paused;
}

bool SOArm100AdapterV2::automatic_connection_paused() const {
    std::lock_guard lock(mutex_);
    return automatic_connection_paused_;
}

}  // namespace velkor
