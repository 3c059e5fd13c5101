// The servo id operations against the virtual servo bus on a pseudo-terminal, through the
// program's own serial layer and bus driver.
#include "sim/virtual_bus.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <unistd.h>

namespace velkor {
namespace {

using sim::FrameRecord;
using sim::ServoSpec;
using sim::VirtualBus;
using namespace std::chrono_literals;

// Instruction codes as they appear in a frame. Writes are looked for under both write codes, so a
// check does not depend on which of them the driver uses.
constexpr int kWrite = 0x03;
constexpr int kSyncWrite = 0x83;
constexpr int kSyncRead = 0x82;
// Register addresses, compared with the first parameter of a frame.
constexpr int kIdAddress = 5;
constexpr int kBaudRateAddress = 6;

// A factory servo with another id and rate. The index is the value of the Baud_Rate register, not
// a speed: 0 is 1,000,000 baud, 1 is 500,000, 4 is 115,200 and 5 is 57,600.
ServoSpec servo(int id, int baud_index = 0) {
    ServoSpec servo = ServoSpec::factory();
    servo.id = id;
    servo.baud_index = baud_index;
    return servo;
}

// The frames the host sent that write or read the register at `address`.
std::vector<FrameRecord> host_frames(const VirtualBus& bus, std::initializer_list<int> codes, int address) {
    std::vector<FrameRecord> matching;
    for (const auto& frame : bus.frames()) {
        // Directions are seen from the simulated bus, so Received means sent by the host. Invalid
        // frames are left out because their contents cannot be relied on.
        if (frame.direction != FrameRecord::Direction::Received || !frame.valid) continue;
        if (std::find(codes.begin(), codes.end(), frame.code) == codes.end()) continue;
        const auto params = frame.params();
        // The emptiness check comes first because a frame may carry no parameters. The address
        // must be the one the frame starts at; a block that merely runs across it does not match.
        if (!params.empty() && params[0] == address) matching.push_back(frame);
    }
    return matching;
}

// How many of this process's open descriptors lead to `path`.
int descriptors_open_on(const std::string& path) {
    // Reads Linux's /proc/self/fd, where each open descriptor is a link to what it has open. The
    // error_code forms keep a descriptor that closes during the walk from throwing; it then simply
    // does not match.
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code link_error;
        if (std::filesystem::read_symlink(entry.path(), link_error) == path) ++count;
    }
    return count;
}

// Gives each test a fresh manager and a simulated bus, and checks afterwards that the operations
// closed the port. Call start_bus before using `port`; a second call replaces the bus and takes a
// new descriptor count with it.
class IdOperations : public ::testing::Test {
protected:
    void start_bus(std::vector<ServoSpec> specs) {
        bus = std::make_unique<VirtualBus>(std::move(specs));
        port = bus->port_path();
        // The simulator runs in this same process, so its descriptors show up in the count. Taking
        // the count before an operation lets TearDown look for the difference alone.
        descriptors_before = descriptors_open_on(port);  // the simulator's own hold on the line
    }
    // Lets the simulator act on every byte the operation sent before the servos are looked at.
    void settle() { ASSERT_TRUE(bus->settle()); }
    // Runs after each test, also after a failed one. Without a bus, or with an unplugged one,
    // there is no port left to count descriptors on.
    void TearDown() override {
        if (bus && bus->plugged()) {
            EXPECT_EQ(descriptors_open_on(port), descriptors_before) << "the operation left the port open";
        }
    }

    MotorSetupManager manager;
    std::unique_ptr<VirtualBus> bus;
    std::string port;
    int descriptors_before = 0;
};

TEST_F(IdOperations, FreshServoGetsItsIdAtTheFirstRateAndKeepsItAfterPowerCycle) {
    start_bus({ServoSpec::factory()});
    const Json result = manager.configure_single_motor(port, 6);
    // The comparison is on text, so the order of the members is part of the expected answer.
    // found_index is the id the servo had before, 1 from the factory.
    EXPECT_EQ(result.dump(), R"({"success":true,"motor_id":6,"found_index":1,"baudrate":1000000})");
    settle();

    ASSERT_EQ(bus->ids(), std::vector<int>{6});
    EXPECT_EQ(bus->read_register(6, "Maximum_Acceleration"), 254);
    EXPECT_EQ(bus->read_register(6, "Lock"), 0);
    // The servo already talks at the wanted rate, so its rate register must be left alone.
    EXPECT_TRUE(host_frames(*bus, {kWrite, kSyncWrite}, kBaudRateAddress).empty()) << "Baud_Rate was written";
    // With the servo found at the first rate, the scan must not go on to others: each frame from
    // the host was sent at 1,000,000.
    for (const auto& frame : bus->frames()) {
        if (frame.direction == FrameRecord::Direction::Received) {
            ASSERT_EQ(frame.host_baud, 1000000);
        }
    }

    bus->power_cycle();  // Lock was 0 when the id was written, so the servo keeps it
    ASSERT_EQ(bus->ids(), std::vector<int>{6});
    EXPECT_EQ(bus->read_register(6, "Maximum_Acceleration"), 254);
    EXPECT_EQ(bus->read_register(6, "Baud_Rate"), 0);
}

TEST_F(IdOperations, ServoAtAnotherRateIsFoundThereAndBroughtToTheRateAskedFor) {
    start_bus({servo(3, 1)});  // id 3 at 500,000 baud
    // No rate is passed, so the default of 1,000,000 applies, and the servo has to be moved there
    // from 500,000.
    const Json result = manager.configure_single_motor(port, 3);
    EXPECT_EQ(result.dump(), R"({"success":true,"motor_id":3,"found_index":3,"baudrate":1000000})");
    settle();
    // The answer says 1,000,000, so the servo must be at it: the arm talks at that rate.
    EXPECT_EQ(bus->read_register(3, "Baud_Rate"), 0);
    EXPECT_EQ(bus->read_register(3, "Maximum_Acceleration"), 254);
    // The servo had id 3 from the start, so its id register alone could not show whether the write
    // took place; the frames can.
    EXPECT_FALSE(host_frames(*bus, {kSyncWrite, kWrite}, kIdAddress).empty()) << "the id was not rewritten";
    bus->power_cycle();
    EXPECT_EQ(bus->read_register(3, "Baud_Rate"), 0);
}

TEST_F(IdOperations, RequestedRateIsWrittenAndTheIdChangeHappensAtIt) {
    start_bus({servo(3, 1)});
    const Json result = manager.configure_single_motor(port, 5, 115200);
    EXPECT_EQ(result.dump(), R"({"success":true,"motor_id":5,"found_index":3,"baudrate":115200})");
    settle();
    ASSERT_EQ(bus->ids(), std::vector<int>{5});
    EXPECT_EQ(bus->read_register(5, "Baud_Rate"), 4);

    // The id write and its read-back, in the order of the line.
    const auto id_frames = host_frames(*bus, {kSyncWrite, kWrite, kSyncRead}, kIdAddress);
    const auto id_write = std::find_if(id_frames.begin(), id_frames.end(),
                                       [](const FrameRecord& frame) { return frame.code != kSyncRead; });
    // These ASSERTs guard the iterator: without a write, or with nothing after it, the lines that
    // follow would read past the end.
    ASSERT_NE(id_write, id_frames.end());
    EXPECT_EQ(id_write->host_baud, 115200);
    ASSERT_NE(id_write + 1, id_frames.end());
    // The read-back must be the very next frame at this address and go out at the new rate, which
    // shows that the host changed its speed as well as the servo.
    const bool read_back_at_new_rate = id_write[1].code == kSyncRead && id_write[1].host_baud == 115200 && id_write[1].heard;
    EXPECT_TRUE(read_back_at_new_rate);

    bus->power_cycle();
    EXPECT_EQ(bus->read_register(5, "Baud_Rate"), 4);
}

TEST_F(IdOperations, ServoOutsideTheScannedIdsIsNotFound) {
    // The servo is at the usual 1,000,000 baud, so its id is the one reason it is not found.
    start_bus({servo(12)});
    EXPECT_EQ(manager.configure_single_motor(port, 1).dump(),
              R"({"success":false,"error":"No motors detected. Please ensure you have one motor connected.","motor_id":1})");
    EXPECT_EQ(manager.check_motor_id(port).dump(),
              R"({"success":false,"error":"No motors detected. Please ensure a motor is connected."})");
    EXPECT_EQ(bus->ids(), std::vector<int>{12});
}

TEST_F(IdOperations, TwoServosAreRefusedByTheConfigurationAndBothReportedByTheCheck) {
    // Renaming with two servos on the line could hit the wrong one, so the configuration refuses
    // and both ids stay. The check changes nothing and can still succeed, with a list and a
    // warning in place of the single motor_id.
    start_bus({servo(2), servo(5)});
    EXPECT_EQ(manager.configure_single_motor(port, 1).dump(),
              R"({"success":false,"error":"More than one motor ID detected. Please disconnect all but one motor.","motor_id":1})");
    EXPECT_EQ(bus->ids(), (std::vector<int>{2, 5}));

    EXPECT_EQ(manager.check_motor_id(port).dump(),
              R"({"success":true,"motors":[{"id":2,"baudrate":1000000},{"id":5,"baudrate":1000000}],)"
              R"("warning":"Multiple motors detected (2). Please connect only one motor."})");
}

TEST_F(IdOperations, CheckScansEveryRateWhateverRateItIsGiven) {
    start_bus({servo(4, 4)});  // id 4 at 115,200 baud
    // The given 500,000 is neither the servo's rate nor a limit on the search: the answer names
    // the rate at which the servo was found.
    EXPECT_EQ(manager.check_motor_id(port, 500000).dump(), R"({"success":true,"motor_id":4,"baudrate":115200})");
    std::set<int> rates;
    for (const auto& frame : bus->frames()) {
        if (frame.direction == FrameRecord::Direction::Received) rates.insert(frame.host_baud);
    }
    // Eight different rates were used although the servo answers at one of them, so the check does
    // not stop at the first hit. It could otherwise overlook a second servo at another rate.
    EXPECT_EQ(rates.size(), 8u);
}

TEST_F(IdOperations, ResetRenamesTheServoAtTheTargetIdDirectly) {
    start_bus({servo(4)});
    // No new id is passed, so the default of 1 is used.
    EXPECT_EQ(manager.reset_motor_id(port, 4).dump(),
              R"({"success":true,"old_id":4,"new_id":1,"message":"Motor ID reset from 4 to 1"})");
    EXPECT_EQ(bus->ids(), std::vector<int>{1});
}

TEST_F(IdOperations, ResetFindsTheTargetIdAtAnotherRate) {
    start_bus({servo(7, 5)});  // id 7 at 57,600 baud; the reset talks at 1,000,000 first
    EXPECT_EQ(manager.reset_motor_id(port, 7, 2).dump(),
              R"({"success":true,"old_id":7,"new_id":2,"message":"Motor ID reset from 7 to 2"})");
    EXPECT_EQ(bus->ids(), std::vector<int>{2});
    // A reset changes the id alone: the servo keeps its 57,600 baud, where configure_single_motor
    // would have brought it to the requested rate.
    EXPECT_EQ(bus->read_register(2, "Baud_Rate"), 5);
}

TEST_F(IdOperations, ResetOfATargetIdThatNobodyAnswersFailsAndRenamesNothing) {
    // An id found in the scan is named in the error to help the user; id 30 is outside the scanned
    // ids, so that case reports no other motor.
    const std::pair<int, std::string> cases[] = {
        // The one servo has the new id already: no rename happened, so none is reported.
        {2, "No motor answers at ID 7 at any baud rate. The motor on the bus has ID 2: use that as the target ID."},
        {30, "No motor answers at ID 7 at any baud rate, and no other motor was detected. Please ensure the motor "
             "is connected."},
    };
    for (const auto& [present_id, error] : cases) {
        start_bus({servo(present_id)});
        EXPECT_EQ(manager.reset_motor_id(port, 7, 2), (Json{{"success", false}, {"error", error}, {"target_id", 7}}));
        EXPECT_EQ(bus->ids(), std::vector<int>{present_id});
        // Checks the frames and not just the ids, because in the first case writing id 2 over id 2
        // would leave no trace in the servo.
        EXPECT_TRUE(host_frames(*bus, {kWrite, kSyncWrite}, kIdAddress).empty()) << "an id was written";
    }
}

TEST_F(IdOperations, UnpluggedPortFailsEachOperationWithTheOpenError) {
    // The operations go through a link that vanishes with the cable: the freed /dev/pts number
    // may be taken at once by a terminal of another process.
    const std::string link = ::testing::TempDir() + "velkor-unplugged-" + std::to_string(::getpid());
    // start_bus is not used here, so `port` stays empty; TearDown skips its count because the bus
    // is unplugged.
    bus = std::make_unique<VirtualBus>(std::vector<ServoSpec>{ServoSpec::factory()}, sim::BusOptions{false, link});
    bus->unplug();
    const std::string open_error = "Failed to open port '" + link + "'.";
    // The three answers share the error but not the members: the configuration adds motor_id, the
    // reset adds target_id, and the check has no id to name.
    EXPECT_EQ(manager.configure_single_motor(link, 6), (Json{{"success", false}, {"error", open_error}, {"motor_id", 6}}));
    EXPECT_EQ(manager.reset_motor_id(link, 6), (Json{{"success", false}, {"error", open_error}, {"target_id", 6}}));
    EXPECT_EQ(manager.check_motor_id(link), (Json{{"success", false}, {"error", open_error}}));
}

TEST_F(IdOperations, RefusedRequestsTouchNoServo) {
    start_bus({ServoSpec::factory()});
    const Json bad_rate = manager.configure_single_motor(port, 6, 12345);
    EXPECT_FALSE(bad_rate["success"]);
    // The message has to repeat the refused rate, so the user can see which value was wrong.
    EXPECT_NE(bad_rate["error"].get<std::string>().find("12345"), std::string::npos) << bad_rate;
    // 254 addresses all servos at once on this bus, so writing to it or assigning it would affect
    // more than one servo.
    const Json broadcast_id = manager.configure_single_motor(port, 254);
    EXPECT_EQ(broadcast_id["error"], "Motor ID 254 is not a valid servo ID. Use an ID from 0 to 253.");
    const Json broadcast_target = manager.reset_motor_id(port, 254);
    EXPECT_EQ(broadcast_target["error"], "Motor ID 254 is not a valid servo ID. Use an ID from 0 to 253.");
    // Not a single frame went out: the requests are checked before anything is sent, scan
    // included.
    EXPECT_TRUE(bus->frames().empty());
    EXPECT_EQ(bus->ids(), std::vector<int>{1});
}

TEST_F(IdOperations, ASecondOperationWhileOneRunsIsRefused) {
    start_bus({ServoSpec::factory()});
    // A rate change makes the configuration wait half a second after its Baud_Rate write.
    auto running = std::async(std::launch::async, [&] { return manager.configure_single_motor(port, 2, 115200); });
    // Waits for the rate write itself and not for a fixed time, so the check below falls into the
    // pause that follows it, while the first operation still holds the manager.
    ASSERT_TRUE(bus->wait_for(
        [](const std::vector<FrameRecord>& frames) {
            for (const auto& frame : frames) {
                if (frame.valid && frame.code == kSyncWrite && frame.params()[0] == kBaudRateAddress) return true;
            }
            return false;
        },
        10s));
    // The second request comes back with the busy message at once and does not queue behind the
    // first.
    const Json refused = manager.check_motor_id(port);
    EXPECT_EQ(refused, (Json{{"success", false}, {"error", MotorSetupManager::BUSY_MESSAGE}}));
    // get() waits for the first operation to end, so the check after it runs alone and must
    // succeed, finding the servo under its new id and rate.
    EXPECT_TRUE(running.get()["success"]);
    EXPECT_EQ(manager.check_motor_id(port).dump(), R"({"success":true,"motor_id":2,"baudrate":115200})")
        << "the first operation did not let go";
}

}  // namespace
}  // namespace velkor
