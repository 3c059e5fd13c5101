// The virtual hardware inside the program: what it connects, marks and puts away, a real arm
// offered while it is on, and the requests it refuses.
#include "velkor_tandrel/virtual/virtual_hardware.hpp"

#include "velkor_tandrel/common/virtual_mark.hpp"
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/keyboard_control.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <unistd.h>

namespace velkor::virtual_arms {
namespace {

using Json = nlohmann::ordered_json;

// Runs everything at once on the calling thread: the virtual hardware posts nothing.
class InlineLoop : public server::EventLoop {
public:
    bool on_loop_thread() const override { return true; }
    // The work has finished by the time post returns, so a test can check its effects on the next
    // line.
    void post(std::function<void()> work) override { work(); }
    std::shared_ptr<server::RepeatingTask> repeat(std::chrono::milliseconds, std::chrono::milliseconds,
                                                  std::function<void()>) override {
        // The repeated function is dropped and never runs. The tests call look_for_real_arm
        // themselves, which fixes exactly when each look happens.
        return nullptr;
    }
};

// Each test gets a new fixture with its own managers and a folder named after the process id.
// Statuses the hardware announces are collected in announced_, and the serial ports it sees are
// whatever the test puts in real_ports_.
class VirtualHardwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("velkor-virtual-hw-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        // The configuration has to point at the test's folder before the hardware is built; the
        // calibration folders checked later lie under it.
        install_config(build_config(root_));
        hardware_ = std::make_unique<VirtualHardware>(
            api::AppState{adapter_, keyboard_, calibration_, motor_setup_, loop_}, cameras_, root_ / "data",
            [this](const Json& status) { announced_.push_back(status); }, [this] { return real_ports_; });
    }
    void TearDown() override {
        // The hardware goes first, while the adapter, the cameras and the folder it was given
        // still exist.
        hardware_.reset();
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path root_;
    // Declared before keyboard_ and calibration_, which take its address or a reference: members
    // are built in declaration order and destroyed in reverse.
    SOArm100AdapterV2 adapter_;
    KeyboardController keyboard_{adapter_};
    CalibrationManager calibration_{&adapter_};
    MotorSetupManager motor_setup_;
    InlineLoop loop_;
    cameras::CameraManager cameras_{{std::filesystem::temp_directory_path() /
                                     ("velkor-virtual-hw-cameras-" + std::to_string(::getpid()) + ".json")}};
    std::vector<Json> announced_;
    std::vector<std::string> real_ports_;
    std::unique_ptr<VirtualHardware> hardware_;
};

TEST_F(VirtualHardwareTest, StartConnectsTheFollowerMarkedVirtualWithItsOwnCalibrationAndStopPutsAllAway) {
    const Json status = hardware_->start();
    EXPECT_EQ(status["on"], true);
    EXPECT_EQ(status["camera"], "virtual");
    ASSERT_TRUE(adapter_.connected());
    EXPECT_EQ(adapter_.connection_info()["virtual"], true);
    EXPECT_EQ(active_calibration_dir(), root_ / "data" / "virtual" / "calibration");
    EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "virtual" / "follower-port"));
    // Read through the manager, not the file, so this shows that the virtual calibration was also
    // loaded.
    EXPECT_EQ(calibration_.data()["joint_ranges"]["scale"], "servo_degrees");

    hardware_->stop();
    EXPECT_FALSE(adapter_.connected());
    EXPECT_FALSE(virtual_mark::on());
    // The active folder goes back to the ordinary one, so later calibration work does not land in
    // the virtual arms' files.
    EXPECT_EQ(active_calibration_dir(), root_ / "data" / "calibration");
    EXPECT_TRUE(cameras_.cameras().empty());
    EXPECT_FALSE(std::filesystem::exists(root_ / "data" / "virtual" / "follower-port"));
    EXPECT_FALSE(calibration_.data().contains("joint_ranges")) << "the virtual follower's ranges are put away";
    // One announcement from start and one from stop.
    EXPECT_EQ(announced_.size(), 2u);
}

TEST_F(VirtualHardwareTest, ARealArmPluggedInMeanwhileIsOfferedOnceAndNotConnected) {
    real_ports_ = {"/dev/ttyUSB0"};
    hardware_->look_for_real_arm();
    EXPECT_TRUE(announced_.empty()) << "nothing to offer while the virtual arms are off";

    hardware_->start();
    // Taken after start, so this is the virtual follower's port; it must stay the same when the
    // real arm turns up.
    const auto port = adapter_.port();
    hardware_->look_for_real_arm();
    // The first entry came from start, the second is the offer. Looking again with the same port
    // adds none.
    ASSERT_EQ(announced_.size(), 2u);
    EXPECT_EQ(announced_.back()["real_arm_port"], "/dev/ttyUSB0");
    hardware_->look_for_real_arm();
    EXPECT_EQ(announced_.size(), 2u) << "said once";
    EXPECT_EQ(adapter_.port(), port) << "still on the virtual follower";

    real_ports_.clear();
    hardware_->look_for_real_arm();
    // Unplugging is announced too, as a null port, which withdraws the offer.
    EXPECT_EQ(announced_.back()["real_arm_port"], nullptr);
    hardware_->stop();
}

TEST_F(VirtualHardwareTest, RequestsInTheWrongStateAreRefusedWithTheReason) {
    struct Case {
        const char* what;
        std::function<void()> request;
        const char* reason;
    };
    const std::vector<Case> off = {
        {"stop", [&] { hardware_->stop(); }, "The virtual arms are not on"},
        {"pause the leader", [&] { hardware_->set_leader_moving(false); }, "The virtual arms are not on"},
    };
    // Caught by hand because the reason is compared as well as the type. ADD_FAILURE does not end
    // the test, so the remaining cases still run; an exception of another type escapes the loop
    // and fails it.
    for (const auto& c : off) {
        try {
            c.request();
            ADD_FAILURE() << c.what << " was not refused";
        } catch (const VirtualRefusal& refusal) {
            EXPECT_STREQ(refusal.what(), c.reason) << c.what;
        }
    }
    hardware_->start();
    // The refused second start must leave the hardware on: the pause on the next line, refused in
    // the table above, is now accepted.
    EXPECT_THROW(hardware_->start(), VirtualRefusal);
    EXPECT_EQ(hardware_->set_leader_moving(false)["leader_moving"], false);
    hardware_->stop();
}

}  // namespace
}  // namespace velkor::virtual_arms
