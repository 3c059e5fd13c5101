// Port finding over fake enumerations: what the user sees for each way the unplugging and
// the product-id search can turn out.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace velkor {
namespace {

// Leaving out the product id stands for a port without USB information. The description is fixed
// because the tests compare device names alone.
SerialPortListing port(std::string device, std::optional<int> pid = std::nullopt) {
    return {std::move(device), "a serial port", pid};
}

// The lister holds its own copy of the list, so the returned manager doesn't depend on the
// caller's vector, and each enumeration gives the same ports. The zero wait keeps the disconnect
// cases from sleeping.
MotorSetupManager manager_listing(std::vector<SerialPortListing> ports) {
    return MotorSetupManager([ports] { return ports; }, std::chrono::milliseconds{0});
}

// These ports carry no product id, so they suit the search by disconnect and not the one by
// product id.
MotorSetupManager manager_listing_names(const std::vector<std::string>& names) {
    std::vector<SerialPortListing> ports;
    for (const auto& name : names) ports.push_back(port(name));
    return manager_listing(ports);
}

struct PidCase {
    const char* name;
    std::vector<SerialPortListing> ports;
    // Empty when the search should end without a port, which is a normal result here and not an
    // error.
    std::optional<std::string> expected;
};

TEST(FindPortByPid, PicksTheFirstPortWithTheAdaptersProductId) {
    // The ids are given in decimal where they should match: 21971 is 0x55D3 and 29987 is 0x7523.
    // In the last case COM7 is passed over for its other id, and COM5 wins over COM4 by its place
    // in the list, not by its name.
    const PidCase cases[] = {
        {"no ports", {}, std::nullopt},
        {"ports without USB information", {port("/dev/ttyS0"), port("/dev/ttyS1")}, std::nullopt},
        {"other USB product", {port("/dev/ttyACM0", 0x6001)}, std::nullopt},
        {"0x55D3", {port("/dev/ttyS0"), port("/dev/ttyACM0", 21971)}, "/dev/ttyACM0"},
        {"0x7523", {port("/dev/ttyUSB3", 29987)}, "/dev/ttyUSB3"},
        {"two adapters: first listed", {port("COM7", 0x6001), port("COM5", 29987), port("COM4", 29987)}, "COM5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager_listing(c.ports).find_port_by_pid(), c.expected) << c.name;
    }
}

// Here the failure is swallowed and looks like "nothing found"; the search by disconnect passes
// the same kind of failure on.
TEST(FindPortByPid, AFailingEnumerationGivesNoPort) {
    // The return type must be written out, since a body that only throws would be deduced as
    // returning void.
    MotorSetupManager manager([]() -> std::vector<SerialPortListing> { throw OSError("no enumeration"); });
    EXPECT_EQ(manager.find_port_by_pid(), std::nullopt);
}

// Each no-difference case appends its own two lists to this head, so the full message is compared.
const char* const kNoDifferenceHead =
    "Could not detect the port. No difference was found. This usually means:\n"
    "1. The USB cable was not disconnected\n"
    "2. Another device was connected at the same time\n"
    "3. The port is still in use by another process\n";

struct DisconnectCase {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::optional<std::string> found;  // absent: expect the error below
    std::string error;
};

// What counts is what was listed before and is missing after. {COM3, COM4} against {COM4, COM7}
// leaves COM3, and the newly arrived COM7 plays no part.
TEST(FindPortByDisconnect, TellsTheOnePortThatWentAwayOrWhyNot) {
    const std::string several_tail =
        "\nThis usually means multiple USB devices were disconnected. "
        "Please disconnect only the MotorsBus USB cable.";
    const DisconnectCase cases[] = {
        {"one port gone", {"COM3", "COM4"}, {"COM4", "COM7"}, "COM3", ""},
        {"a name listed twice counts once", {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyS0"}, {"/dev/ttyS0"},
         "/dev/ttyUSB0", ""},
        {"nothing unplugged", {"COM3"}, {"COM3"}, std::nullopt,
         std::string(kNoDifferenceHead) + "Before: ['COM3'], After: ['COM3']"},
        {"empty list before", {}, {"/dev/ttyS0"}, std::nullopt,
         std::string(kNoDifferenceHead) + "Before: [], After: ['/dev/ttyS0']"},
        {"only a new port appeared", {"COM3"}, {"COM3", "COM9"}, std::nullopt,
         std::string(kNoDifferenceHead) + "Before: ['COM3'], After: ['COM3', 'COM9']"},
        {"two ports gone", {"COM3", "COM4", "COM5"}, {"COM5"}, std::nullopt,
         "Could not detect the port. More than one port was found: ['COM3', 'COM4']" + several_tail},
    };
    for (const auto& c : cases) {
        // The manager enumerates only the ports left after unplugging; the earlier list reaches it
        // as the argument.
        auto manager = manager_listing_names(c.after);
        if (c.found) {
            EXPECT_EQ(manager.find_port_by_disconnect(c.before), *c.found) << c.name;
            continue;
        }
        try {
            manager.find_port_by_disconnect(c.before);
            // This failure is not fatal, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const OSError& e) {
            EXPECT_EQ(e.message(), c.error) << c.name;
        }
    }
}

TEST(FindPortByDisconnect, WaitsBeforeListingTheLeftoverPorts) {
    auto listed_at = std::chrono::steady_clock::time_point{};
    // The lister writes to a local by reference, so that local is declared before the manager and
    // outlives it.
    MotorSetupManager manager(
        [&] {
            listed_at = std::chrono::steady_clock::now();
            return std::vector<SerialPortListing>{};
        },
        std::chrono::milliseconds{200});
    // Taken after construction and just before the call, so the wait has to happen inside the call
    // itself. Only a lower bound is checked, as a busy machine may take longer.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.find_port_by_disconnect({"COM3"}), "COM3");
    EXPECT_GE(listed_at - started, std::chrono::milliseconds{200});
}

TEST(FindPortByDisconnect, PassesAnEnumerationFailureOn) {
    MotorSetupManager manager([]() -> std::vector<SerialPortListing> { throw OSError("Could not list the serial ports: x"); },
                              std::chrono::milliseconds{0});
    try {
        manager.find_port_by_disconnect({"COM3"});
        ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
        EXPECT_EQ(e.message(), "Could not list the serial ports: x");
    }
}

}  // namespace
}  // namespace velkor
