// The protection monitor's decisions over sequences of health samples, and the decoding of
// the status block's sign-magnitude registers.
#include "velkor_tandrel/robot/protection.hpp"

#include <gtest/gtest.h>

namespace velkor {
namespace {

using Clock = ProtectionMonitor::Clock;
using namespace std::chrono_literals;

// Feeds a ProtectionMonitor hand-made servo samples and checks which actions it returns, then
// decodes one raw status block. servo() builds a baseline of 12.0 V and 35 degrees, so a test sets
// only the fields it is about, and actions_of() flattens actions to short strings for comparison.
// The monitor remembers conditions between review() calls, so the order of calls matters and each
// sequence starts with a fresh monitor. Time is passed in as an argument, so a two-second stall
// needs no waiting.
ServoHealth servo(int id, const std::string& name) {
    ServoHealth health;
    health.id = id;
    health.name = name;
    health.voltage = 12.0;
    health.temperature = 35;
    health.position_steps = 2000;
    return health;
}

// Leaves out message, servo_id and report; tests that care about those read them from the action
// itself.
std::vector<std::string> actions_of(const std::vector<ProtectionAction>& actions) {
    std::vector<std::string> texts;
    for (const auto& a : actions) texts.push_back(a.joint + " " + a.kind + " " + a.action);
    return texts;
}

// One temperature reading and the actions it must cause. An empty list means the monitor stays
// silent.
struct Step {
    int temperature;
    std::vector<std::string> expected;
};

TEST(ProtectionMonitor, WarnsThenTakesTorqueOnceThenClearsBelowTheWarning) {
    ProtectionMonitor monitor;
    auto elbow = servo(3, "elbow_flex");
    // The warning starts at 60 and the cut-off at 65. The reading of 62 is silent because the
    // warning is already active, and 66 because torque was already taken. Only 59, below the
    // warning level, clears the condition.
    const std::vector<Step> steps = {
        {59, {}},
        {60, {"elbow_flex temperature warn"}},
        {62, {}},
        {65, {"elbow_flex temperature torque_off"}},
        {66, {}},
        {63, {}},  // still hot: no warning after the cut-off
        {59, {"elbow_flex temperature clear"}},
    };
    for (const auto& step : steps) {
        elbow.temperature = step.temperature;
        EXPECT_EQ(actions_of(monitor.review({elbow}, {}, Clock::now())), step.expected) << step.temperature;
    }
}

TEST(ProtectionMonitor, TakesTorqueAgainWhenItIsSwitchedOnWhileStillHot) {
    ProtectionMonitor monitor;
    auto wrist = servo(4, "wrist_flex");
    wrist.temperature = 66;
    wrist.torque = true;
    EXPECT_EQ(actions_of(monitor.review({wrist}, {}, Clock::now())),
              (std::vector<std::string>{"wrist_flex temperature torque_off"}));
    // Confirms that the cut-off took effect. The temperature stays at 66, so from here on only the
    // torque flag decides whether the action is repeated.
    wrist.torque = false;
    EXPECT_TRUE(monitor.review({wrist}, {}, Clock::now()).empty());
    wrist.torque = true;  // someone switched it on again
    EXPECT_EQ(actions_of(monitor.review({wrist}, {}, Clock::now())),
              (std::vector<std::string>{"wrist_flex temperature torque_off"}));
}

TEST(ProtectionMonitor, HoldsAStallAfterItsTimeAndClearsWhenTheJointMovesFreely) {
    ProtectionMonitor monitor;
    auto elbow = servo(3, "elbow_flex");
    const auto start = Clock::now();
    elbow.moving = true;
    // The sign gives the direction of the load, and a stall is judged by its size: -95 counts like
    // 95.
    elbow.load_percent = -95;
    // The first sample only starts the timing. At 1900 ms the stall is still too short, and at
    // exactly 2000 ms it counts.
    EXPECT_TRUE(monitor.review({elbow}, {}, start).empty());
    EXPECT_TRUE(monitor.review({elbow}, {}, start + 1900ms).empty());
    const auto held = monitor.review({elbow}, {}, start + 2000ms);
    ASSERT_EQ(actions_of(held), (std::vector<std::string>{"elbow_flex stall hold"}));
    EXPECT_EQ(held[0].servo_id, 3);
    // After the hold the joint stands still with little load. That must not clear the stall, or
    // the hold would end as soon as it worked.
    elbow.moving = false;
    elbow.load_percent = 2.4;
    EXPECT_TRUE(monitor.review({elbow}, {}, start + 2100ms).empty());
    EXPECT_EQ(monitor.active().size(), 1u);
    // Moving again at a low load is what proves the joint is free.
    elbow.moving = true;
    elbow.load_percent = 20;
    EXPECT_EQ(actions_of(monitor.review({elbow}, {}, start + 5000ms)),
              (std::vector<std::string>{"elbow_flex stall clear"}));
}

TEST(ProtectionMonitor, ALoadDipRestartsTheStallTime) {
    ProtectionMonitor monitor;
    auto elbow = servo(3, "elbow_flex");
    const auto start = Clock::now();
    elbow.moving = true;
    elbow.load_percent = 100;
    monitor.review({elbow}, {}, start);
    // The dip at 1500 ms discards the time gathered so far, and the count begins again at 2500 ms.
    // Counted from the first sample, 2500 ms would already be a stall; counted from the restart,
    // it is due at 4500 ms.
    elbow.load_percent = 50;
    monitor.review({elbow}, {}, start + 1500ms);
    elbow.load_percent = 100;
    EXPECT_TRUE(monitor.review({elbow}, {}, start + 2500ms).empty());
    EXPECT_FALSE(monitor.review({elbow}, {}, start + 4500ms).empty());
}

TEST(ProtectionMonitor, StopsAClosingGripperAtTheCapEveryTimeButTellsOnce) {
    ProtectionMonitor monitor;
    auto gripper = servo(6, "gripper");
    gripper.moving = true;
    gripper.load_percent = 61;
    // The gripper is held on the first sample, without the two seconds an elbow stall needs.
    auto first = monitor.review({gripper}, {}, Clock::now());
    ASSERT_EQ(actions_of(first), (std::vector<std::string>{"gripper gripper_force hold"}));
    EXPECT_TRUE(first[0].report);
    auto again = monitor.review({gripper}, {}, Clock::now());
    ASSERT_EQ(actions_of(again), (std::vector<std::string>{"gripper gripper_force hold"}));
    // The hold is returned again while the gripper keeps pushing, but report is false so that the
    // same event is not announced twice.
    EXPECT_FALSE(again[0].report);
    // an ordinary joint at the same load is no gripper
    EXPECT_TRUE(monitor.review({servo(5, "wrist_roll")}, {}, Clock::now()).empty());
}

TEST(ProtectionMonitor, WarnsOfASupplyOutsideTheServoLimitsOrOfNoClass) {
    struct Case {
        double volts;
        double max_volts;           // 8.0 on a 7.4 V part, 14.0 on a 12 V part
        std::string expected_text;  // empty: no warning
    };
    // No supply is set, so a reading is checked against the servo's own limits and the known
    // supply classes. 12.0 V breaks an 8.0 V maximum although it is a common supply, 3.5 V is
    // under the 4.0 V minimum, and 9.5 V fits within 4.0 to 14.0 V but belongs to no class.
    for (const auto& [volts, max_volts, text] : std::vector<Case>{{12.0, 8.0, "outside its own limits"},
                                                                  {7.4, 8.0, ""},
                                                                  {6.0, 8.0, ""},
                                                                  {12.0, 14.0, ""},
                                                                  {9.5, 14.0, "matches no supply"},
                                                                  {3.5, 14.0, "outside its own limits"}}) {
        // A new monitor for each row, since a warning still active from the row before would keep
        // the next one silent.
        ProtectionMonitor monitor;
        auto pan = servo(1, "shoulder_pan");
        pan.voltage = volts;
        const auto actions = monitor.review({pan}, {VoltageLimits{4.0, max_volts}}, Clock::now());
        if (text.empty()) {
            EXPECT_TRUE(actions.empty()) << volts;
        } else {
            // An assertion that stops the test, because actions[0] is read next and an empty
            // vector has no such element.
            ASSERT_EQ(actions.size(), 1u) << volts;
            EXPECT_NE(actions[0].message.find(text), std::string::npos) << actions[0].message;
        }
    }
}

// On an arm connected on a 12 V supply a sagging reading warns even where it would suit a
// 7.4 V or 5 V supply, and stays warned while it wanders within the sag; it clears once the
// reading is back in the band. Sequences of readings, each with the actions it calls for.
TEST(ProtectionMonitor, JudgesVoltageAgainstTheArmsOwnSupply) {
    struct Case {
        double supply;
        std::vector<std::pair<double, std::string>> readings;  // volts, expected actions ("" none)
    };
    // For the 12 V supply the band is 10.5 to 12.9 V. In the first row 9.5 V warns, the still
    // lower readings add nothing, and 11.8 V clears. In the second row 13.5 V is above the band
    // and gives the opposite warning.
    const std::vector<Case> cases{
        {12.0, {{12.0, ""}, {9.5, "warn sag"}, {8.0, ""}, {6.0, ""}, {5.5, ""}, {11.8, "clear"}}},
        {12.0, {{8.0, "warn sag"}, {12.1, "clear"}, {13.5, "warn over"}, {12.4, "clear"}}},
        {7.4, {{7.4, ""}, {5.5, "warn sag"}, {7.9, "clear"}, {8.6, "warn over"}}},
        {5.0, {{5.1, ""}, {4.2, "warn sag"}}},
    };
    for (const auto& c : cases) {
        ProtectionMonitor monitor;
        // The supply must be known before the first review; without it the readings would be
        // judged by supply class.
        monitor.set_supply(c.supply);
        for (const auto& [volts, expected] : c.readings) {
            auto pan = servo(1, "shoulder_pan");
            pan.voltage = volts;
            const auto actions = monitor.review({pan}, {VoltageLimits{4.0, 14.0}}, Clock::now());
            std::string got;
            for (const auto& a : actions) {
                got = a.action;
                // The action is "warn" in both directions and only the message tells them apart,
                // so these search texts must follow the monitor's wording.
                if (a.message.find("below the") != std::string::npos) got += " sag";
                if (a.message.find("above the") != std::string::npos) got += " over";
            }
            EXPECT_EQ(got, expected) << c.supply << " V supply, reading " << volts;
        }
    }
    ProtectionMonitor monitor;
    monitor.set_supply(12.0);
    auto pan = servo(1, "shoulder_pan");
    pan.voltage = 8.0;
    // No servo limits are passed, which shows that the supply band works without them.
    const auto warned = monitor.review({pan}, {}, Clock::now());
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message,
              "shoulder_pan (servo 1) reads 8.0 V, below the 12 V supply this arm was connected on (10.5 to 12.9 V): "
              "the supply sags. Check that it can deliver the current, and its cable.");
}

TEST(ProtectionMonitor, LeavesAServoThatDidNotAnswerAsItWas) {
    ProtectionMonitor monitor;
    auto hot = servo(3, "elbow_flex");
    hot.temperature = 61;
    ASSERT_EQ(actions_of(monitor.review({hot}, {}, Clock::now())), (std::vector<std::string>{"elbow_flex temperature warn"}));
    // The helper fills in 35 degrees, which would clear the warning if this sample were counted.
    auto silent = servo(3, "elbow_flex");
    silent.answered = false;  // its figures (zeros) mean nothing: no clear, no new warning
    silent.voltage = 0;
    EXPECT_TRUE(monitor.review({silent}, {}, Clock::now()).empty());
    // The warning from the first sample is still active, neither cleared nor doubled.
    EXPECT_EQ(monitor.active().size(), 1u);
}

TEST(ProtectionMonitor, SwitchedOffDoesNothing) {
    ProtectionSettings off;
    off.enabled = false;
    ProtectionMonitor monitor(off);
    auto hot = servo(1, "shoulder_pan");
    // Well above both the warning and the cut-off level, so only the disabled setting can explain
    // the silence.
    hot.temperature = 80;
    EXPECT_TRUE(monitor.review({hot}, {}, Clock::now()).empty());
}

TEST(DecodeHealth, ReadsSignMagnitudeFieldsAndStatusBits) {
    ServoStatusBlock block;
    block.id = 4;
    // Two-byte fields have the low byte first. Speed reads 0x812C: bit 15 is the sign and the
    // remaining 0x012C is 300, giving -300. Load has its sign in bit 10 instead: 0x07E8 less 1024
    // leaves 1000 tenths of a percent, so -100.0.
    block.bytes = {0x00, 0x08,   // 56 position 2048
                   0x2C, 0x81,   // 58 speed 300 toward lower steps
                   0xE8, 0x07,   // 60 load 1000 with bit 10: -100 %
                   120,  66,     // 62 voltage 12.0 V, 63 temperature 66
                   0,    0x25,   // 64, 65 status: voltage, temperature, overload
                   1,    0, 0,   // 66 moving
                   0x9F, 0x81};  // 69 current 415 toward lower steps
    const auto health = decode_health(block, "wrist_flex");
    EXPECT_EQ(health.position_steps, 2048);
    EXPECT_EQ(health.speed, -300);
    EXPECT_DOUBLE_EQ(health.load_percent, -100.0);
    EXPECT_DOUBLE_EQ(health.voltage, 12.0);
    EXPECT_EQ(health.temperature, 66);
    EXPECT_TRUE(health.moving);
    // The raw 0x819F is the sign bit plus 415, and each unit is 6.5 mA, which makes -2697.5 mA.
    EXPECT_DOUBLE_EQ(health.current_ma, -415 * 6.5);
    // 0x25 has bits 0, 2 and 5 set, and the names come out in rising bit order.
    EXPECT_EQ(status_bit_names(health.status), (std::vector<std::string>{"voltage", "temperature", "overload"}));
}

}  // namespace
}  // namespace velkor
