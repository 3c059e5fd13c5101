// The keyboard controller's logic over a fake arm and a fake clock.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/keyboard_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using testing::HasSubstr;

// Drives a KeyboardController with key events and checks both the JSON it returns and the calls
// that reach the arm. FakeArm records each motion request instead of moving anything, and its
// public fields set the answers the controller gets back. The fixture gives the fake to the
// controller, keeps a raw pointer to it for inspection, and injects a clock that reads its own now
// member, so time passes only when a test advances it. Tests that expect motion call start()
// first, because motion keys are ignored until the controller runs.
struct FakeArm : ControlledArm {
    bool is_connected = true;
    std::vector<double> positions = std::vector<double>(6, 10.0);
    std::vector<std::pair<int, double>> joint_moves;
    std::vector<std::array<double, 6>> cartesian_moves;
    int gripper_toggles = 0;
    bool move_result = true;
    std::string refusal;

    bool connected() const override { return is_connected; }
    Json get_state() override { return Json{{"connected", is_connected}, {"joint_positions", positions}}; }
    // The upper value comes first. The printed limits line repeats this order, so swapping the two
    // here changes the expected output.
    std::array<double, 2> joint_limit(int) const override { return {30.0, -30.0}; }
    bool move_joint_delta(int joint_index, double delta_deg) override {
        joint_moves.emplace_back(joint_index, delta_deg);
        return move_result;
    }
    bool move_cartesian_delta(const std::array<double, 6>& delta) override {
        cartesian_moves.push_back(delta);
        return true;
    }
    // Counts the call and still returns false, so a gripper_toggle answer with success false means
    // the request reached the arm.
    bool set_gripper(double) override {
        ++gripper_toggles;
        return false;
    }
    std::string last_refusal() const override { return refusal; }
};

class KeyboardControllerTest : public testing::Test {
protected:
    KeyboardControllerTest() {
        auto fake = std::make_unique<FakeArm>();
        // The pointer must be taken before the move below empties the unique_ptr. It stays valid
        // for as long as the controller owns the fake.
        arm = fake.get();
        // The lambda captures the fixture and reads now at each call, so a later change to now is
        // seen at once.
        controller = std::make_unique<KeyboardController>(std::move(fake), [this] { return now; });
    }
    // Presses a key 100 ms after the previous press, well past the debounce.
    std::optional<Json> press(const std::string& key) {
        now += 0.1;
        return controller->handle_key_event(key);
    }

    // Declared before controller, so it outlives the controller whose clock reads it.
    double now = 1000.0;
    FakeArm* arm = nullptr;
    std::unique_ptr<KeyboardController> controller;
};

TEST_F(KeyboardControllerTest, NotRunningOnlyControlKeysAct) {
    // A mapped motion key gets an explanatory object before start(), whereas an unmapped key gets
    // nullopt.
    EXPECT_EQ(press("i"), (Json{{"action", "ignored"}, {"message", "Control not started. Press Start Control first."}}));
    EXPECT_EQ(press("m"), (Json{{"action", "mode_change"}, {"mode", "cartesian"}}));
    EXPECT_EQ(press(" "), (Json{{"action", "estop"}, {"active", true}}));
    EXPECT_EQ(press("p"), std::nullopt);  // not in the mapping
    EXPECT_TRUE(arm->joint_moves.empty());
}

TEST_F(KeyboardControllerTest, JointKeysMoveByStepTimesSpeedAndPrintTheirSteps) {
    controller->start();
    testing::internal::CaptureStdout();
    // The delta is the 5.0 step times a multiplier of 1.0. Comparing the dumped text also pins the
    // key order and the number format.
    EXPECT_EQ(press("i")->dump(), R"({"action":"joint_move","joint":0,"delta":5.0,"success":true})");
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output,
              "[KeyboardController] Moving joint 0 by 5.00°\n"
              "[KeyboardController] Joint 0 current: 10.00°, limits: [30.00, -30.00]\n"
              "[KeyboardController] Joint 0 move result: True\n");
    arm->move_result = false;
    // Upper case K acts as the lower case key. The fake records the move before it returns false,
    // so the refused move still appears in the list below.
    EXPECT_EQ(press("K")->dump(), R"({"action":"joint_move","joint":0,"delta":-5.0,"success":false})");
    EXPECT_EQ(press("h")->at("joint"), 5);
    EXPECT_EQ(arm->joint_moves, (std::vector<std::pair<int, double>>{{0, 5.0}, {0, -5.0}, {5, -5.0}}));
}

TEST_F(KeyboardControllerTest, RefusedJointKeyCarriesTheArmsReasonWhenItHasOne) {
    controller->start();
    arm->move_result = false;
    arm->refusal = "wrist_flex (servo 4) is at 66 °C, past its cut-off of 65 °C";
    EXPECT_EQ(press("7"), (Json{{"action", "joint_move"}, {"joint", 3}, {"delta", 5.0}, {"success", false},
                                {"message", arm->refusal}}));
    arm->refusal.clear();  // refused by the limits: no text of its own, none invented
    EXPECT_FALSE(press("9")->contains("message"));
    arm->move_result = true;
    // A reason left over from an earlier refusal must not be attached to a move that succeeded.
    arm->refusal = "stale";
    EXPECT_FALSE(press("7")->contains("message"));
}

TEST_F(KeyboardControllerTest, DebounceIsPerKey) {
    controller->start();
    // Calls the controller directly, because press() would add 100 ms and step over the debounce.
    // The clock reads 1000.000 here, 1000.010 for the ignored repeat and 1000.035 for the accepted
    // one.
    EXPECT_TRUE(controller->handle_key_event("i"));
    now += 0.010;
    EXPECT_EQ(controller->handle_key_event("i"), std::nullopt);  // same key 10 ms later
    EXPECT_TRUE(controller->handle_key_event("j"));              // another key 10 ms later
    now += 0.025;  // 35 ms after the first "i": the debounced press did not renew its time
    EXPECT_TRUE(controller->handle_key_event("i"));
    EXPECT_EQ(arm->joint_moves.size(), 3u);
}

TEST_F(KeyboardControllerTest, KeyUpAndUnknownEventTypesDoNothing) {
    controller->start();
    EXPECT_EQ(controller->handle_key_event("i", "keyup"), std::nullopt);
    EXPECT_EQ(controller->handle_key_event("i", "keypress"), std::nullopt);
    EXPECT_TRUE(arm->joint_moves.empty());
    EXPECT_EQ(controller->get_status(), controller->stop()["status"]);
}

TEST_F(KeyboardControllerTest, EmergencyStopBlocksMotionButNotSpeed) {
    controller->start();
    press(" ");
    testing::internal::CaptureStdout();
    EXPECT_EQ(press("i"), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[KeyboardController] Move joint 0 ignored: E-Stop active\n");
    // The gripper counts as motion, so the stop blocks it as well. The speed key on the next line
    // still works.
    EXPECT_EQ(press("c"), std::nullopt);
    EXPECT_EQ(press("+")->at("multiplier"), 1.1);
    EXPECT_EQ(press(" "), (Json{{"action", "estop"}, {"active", false}}));
    EXPECT_TRUE(press("i"));
    // Only the press after the release got through; the one made during the stop never reached the
    // arm.
    EXPECT_EQ(arm->joint_moves.size(), 1u);
}

TEST_F(KeyboardControllerTest, SpeedKeysKeepUnroundedProductsWithinBounds) {
    controller->start();
    std::vector<double> seen;
    // Both "+" and "=" multiply by 1.1. Seven presses give about 1.949, and the eighth would give
    // about 2.144 but is held at 2.0.
    for (int i = 0; i < 8; ++i) seen.push_back(press(i % 2 ? "+" : "=").value()["multiplier"]);
    EXPECT_EQ(seen[0], 1.1);
    // This is the plain double product of 1.1 and 1.1. Rounding the multiplier after each press
    // would give 1.21 and fail here.
    EXPECT_EQ(seen[1], 1.2100000000000002);
    EXPECT_EQ(seen[6], 1.9487171000000014);
    EXPECT_EQ(seen[7], 2.0);
    // Forty presses are more than enough to fall from 2.0 to the lower bound, where the remaining
    // ones have no effect.
    for (int i = 0; i < 40; ++i) press(i % 2 ? "-" : "_");
    EXPECT_EQ(controller->speed_multiplier, 0.1);
    EXPECT_NEAR(press("i")->at("delta").get<double>(), 0.5, 1e-12);
    controller->speed_multiplier = 2.0;
    EXPECT_EQ(press("u")->at("delta"), 10.0);
}

TEST_F(KeyboardControllerTest, ModesDecideWhichKeysMove) {
    controller->start();
    // The mode key cycles from joint to cartesian to gripper and back to joint.
    press("m");  // cartesian
    testing::internal::CaptureStdout();
    EXPECT_EQ(press("i"), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[KeyboardController] Move joint 0 ignored: wrong mode (cartesian)\n");
    EXPECT_EQ(press("w")->dump(), R"({"action":"cartesian_move","axis":0,"delta":[5.0,0.0,0.0,0.0,0.0,0.0],"success":true})");
    // Component 4 moves by 0.5 while axis 0 moved by 5.0 at the same multiplier, so the axes do
    // not all share one step.
    EXPECT_EQ(press("g")->at("delta"), (Json{0.0, 0.0, 0.0, 0.0, -0.5, 0.0}));
    EXPECT_EQ(press("c"), (Json{{"action", "gripper_toggle"}, {"success", false}}));
    press("m");  // gripper
    EXPECT_EQ(press("w"), std::nullopt);
    EXPECT_EQ(press("i"), std::nullopt);
    EXPECT_TRUE(press("c"));
    EXPECT_EQ(press("m")->at("mode"), "joint");
    EXPECT_TRUE(press("i"));
}

// The keys refused while another loop drives the arm are exactly those that reach it in
// some mode: a moving key missing would fight that loop, the emergency stop listed would be
// blocked.
TEST_F(KeyboardControllerTest, KeyMovesArmNamesTheKeysThatReachTheArmInSomeMode) {
    controller->start();
    // Refused moves print a line each, so the output is captured and then thrown away after the
    // loop.
    testing::internal::CaptureStdout();
    for (const auto& [key, action] : controller->key_mapping) {
        bool reached = false;
        for (const auto mode : {ControlMode::JOINT, ControlMode::CARTESIAN, ControlMode::GRIPPER}) {
            // Set on every round, because the mode key itself changes the mode when its turn
            // comes.
            controller->mode = mode;
            // The space key toggles the stop, and one left active would block the keys tried after
            // it and make them look harmless.
            controller->estop_active = false;
            const auto before = arm->joint_moves.size() + arm->cartesian_moves.size() + arm->gripper_toggles;
            // The 100 ms that press() adds matter here: the same key is sent three times in a row
            // and would otherwise be debounced.
            press(key);
            reached = reached || arm->joint_moves.size() + arm->cartesian_moves.size() + arm->gripper_toggles != before;
        }
        EXPECT_EQ(controller->key_moves_arm(key), reached) << "key '" << key << "'";
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(controller->key_moves_arm(" "));
    EXPECT_TRUE(controller->key_moves_arm("W"));  // as the page may send it
}

TEST_F(KeyboardControllerTest, StartNeedsConnectionAndResetsStopAndTimingOnly) {
    arm->is_connected = false;
    EXPECT_EQ(controller->start(), (Json{{"action", "error"}, {"message", "Robot not connected"}}));
    EXPECT_FALSE(controller->running);

    arm->is_connected = true;
    controller->start();
    press("m");
    press("+");
    press(" ");
    // Plants an entry so that the map surely holds something for start() to clear.
    controller->last_key_time["i"] = now;
    // A second start releases the stop and empties the key times, but keeps the cartesian mode and
    // the 1.1 multiplier.
    const Json started = controller->start();
    EXPECT_EQ(started.dump(),
              R"({"action":"control_started","message":"Keyboard control started","status":)"
              R"({"mode":"cartesian","estop_active":false,"speed_multiplier":1.1,"step_size":5.0,"running":true}})");
    EXPECT_TRUE(controller->last_key_time.empty());
    EXPECT_EQ(controller->start()["action"], "control_started");  // twice is fine

    press(" ");
    // Stopping must work without a connection, unlike starting.
    arm->is_connected = false;
    const Json stopped = controller->stop();
    EXPECT_EQ(stopped["action"], "control_stopped");
    EXPECT_EQ(stopped["message"], "Keyboard control stopped");
    EXPECT_EQ(stopped["status"]["running"], false);
    EXPECT_EQ(stopped["status"]["estop_active"], true);  // survives stop
}

TEST(KeyboardControllerStatus, StartsInJointModeStopped) {
    KeyboardController controller(std::make_unique<FakeArm>());
    EXPECT_EQ(controller.get_status().dump(),
              R"({"mode":"joint","estop_active":false,"speed_multiplier":1.0,"step_size":5.0,"running":false})");
    // Adding or removing a key binding changes this count.
    EXPECT_EQ(controller.key_mapping.size(), 31u);
}

}  // namespace
}  // namespace velkor
