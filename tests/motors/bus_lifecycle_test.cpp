// Connect, disconnect and the worker thread's life, against the virtual servo bus.
#include <future>
#include <thread>

#include "sim_fixture.hpp"

namespace velkor {
namespace {

using namespace testing_support;

// Reads, writes and the other bus tasks fail with this text when no worker runs. Disconnecting
// checks the connection instead and fails with the other text and another error type.
constexpr char kNoWorker[] = "Worker thread is not running.";
constexpr char kNotConnected[] = "This robot device is not connected. Try calling `robot_device.connect()` first.";

using BusLifecycle = ArmOnVirtualBus;

TEST_F(BusLifecycle, EveryOperationOfABusThatNeverConnectedFails) {
    EXPECT_FALSE(bus->is_connected());
    EXPECT_EQ(error_of<ConnectionError>([&] { bus->read("ID"); }), kNoWorker);
    EXPECT_EQ(error_of<ConnectionError>([&] { bus->write("Torque_Enable", 1); }), kNoWorker);
    EXPECT_EQ(error_of<ConnectionError>([&] { bus->set_bus_baudrate(500000); }), kNoWorker);
    EXPECT_EQ(error_of<ConnectionError>([&] { bus->read_with_motor_ids({"sts3215"}, 1, "ID"); }), kNoWorker);
    EXPECT_EQ(error_of<ConnectionError>([&] { bus->find_motor_indices(std::vector<int>{1}); }), kNoWorker);
    EXPECT_EQ(error_of<RobotDeviceNotConnectedError>([&] { bus->disconnect(); }), kNotConnected);
}

TEST_F(BusLifecycle, SecondConnectFailsAndKeepsTheConnection) {
    bus->connect();
    EXPECT_TRUE(bus->is_connected());
    EXPECT_EQ(error_of<RobotDeviceAlreadyConnectedError>([&] { bus->connect(); }),
              "This robot device is already connected. Try not calling `robot_device.connect()` twice.");
    EXPECT_TRUE(bus->is_connected());
    // A real read shows that the refused connect left the link working, which the flag alone would
    // not prove.
    EXPECT_EQ(bus->read("ID", "gripper"), (MotorValues{6}));
    EXPECT_EQ(sim->host_baud(), 1000000);
}

TEST_F(BusLifecycle, AfterDisconnectOperationsFailAndASecondDisconnectToo) {
    bus->connect();
    bus->disconnect();
    EXPECT_FALSE(bus->is_connected());
    // A closed bus reports the same error as one that was never connected.
    EXPECT_EQ(error_of<ConnectionError>([&] { bus->read("ID"); }), kNoWorker);
    EXPECT_EQ(error_of<RobotDeviceNotConnectedError>([&] { bus->disconnect(); }), kNotConnected);
    // Reconnecting the same object works, on fresh groups.
    bus->connect();
    EXPECT_EQ(bus->read("ID", "gripper"), (MotorValues{6}));
}

// A failed connect stops the worker it started, so the bus is as one that never connected.
TEST(BusOnAMissingPort, ConnectFailsAndLeavesNoWorker) {
    FeetechMotorsBus bus("/dev/velkor-no-such-port", arm_motors());
    EXPECT_EQ(error_of<OSError>([&] { bus.connect(); }), "Failed to open port '/dev/velkor-no-such-port'.");
    EXPECT_FALSE(bus.is_connected());
    EXPECT_EQ(error_of<ConnectionError>([&] { bus.read("ID"); }), kNoWorker);
    EXPECT_EQ(error_of<ConnectionError>([&] { bus.write("Torque_Enable", 0); }), kNoWorker);
    // The failed connect doesn't count as a connection, so there is nothing to disconnect.
    EXPECT_EQ(error_of<RobotDeviceNotConnectedError>([&] { bus.disconnect(); }), kNotConnected);
}

TEST_F(BusLifecycle, TasksQueuedAroundADisconnectAreAllAnswered) {
    bus->connect();
    std::atomic<int> answered_ok{0};
    std::vector<std::future<std::string>> callers;
    for (int t = 0; t < 4; ++t) {
        // The async policy is needed: a deferred task would not start before get(), and the wait
        // for twenty answers below would never end.
        callers.push_back(std::async(std::launch::async, [&] {
            // There is no exit condition; a caller stops when a read throws, and hands the error
            // text back through its future.
            for (;;) {
                try {
                    bus->read("Present_Position");
                    ++answered_ok;
                } catch (const ConnectionError& error) {
                    return std::string(error.what());
                } catch (const std::exception& error) {
                    // The prefix makes an error of another type fail the comparison below, even if
                    // its text were the same.
                    return std::string("unexpected: ") + error.what();
                }
            }
        }));
    }
    while (answered_ok < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Called while the four callers are still reading in a loop, so tasks can be running, queued
    // or just arriving when the worker stops.
    bus->disconnect();
    for (auto& caller : callers) {
        // A task dropped without an answer would leave its caller blocked in read, and this limit
        // would be passed.
        ASSERT_EQ(caller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Whenever its last task arrived, a caller must end with the no-worker error and not with
        // a communication failure.
        EXPECT_EQ(caller.get(), kNoWorker);
    }
}

TEST_F(BusLifecycle, DestructorClosesAConnectedBus) {
    bus->connect();
    // Destroys the bus without a disconnect, while the simulator and its port live on.
    bus.reset();
    // The port is free again: a new bus opens it and reads.
    FeetechMotorsBus again(sim->port_path(), arm_motors());
    // Would fail if the destroyed bus still kept the port from being opened.
    again.connect();
    EXPECT_EQ(again.read("ID", "shoulder_pan"), (MotorValues{1}));
}

}  // namespace
}  // namespace velkor
