// Port discovery over a fake machine: a fake enumeration and a fake device directory.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <unistd.h>

namespace velkor {
namespace {

// A machine described by its OS family, its enumeration and the entries of its "/dev".
struct FakeMachine {
    // Selects the scanning branch. Linux, Darwin and Windows each have one, and any other name
    // gives an empty scan.
    std::string os = "Linux";
    // No value and an empty list are different cases: nullopt means enumeration is unavailable,
    // while the default is an enumeration that ran and found nothing. Detection prints its
    // fallback message only in the second case.
    std::optional<std::vector<EnumeratedPort>> enumeration = std::vector<EnumeratedPort>{};
    // When false, path_exists() denies the directory and everything in it, although
    // list_directory() would still hand out the entries.
    bool dev_exists = true;
    std::vector<std::string> dev_entries;  // listing order
    std::set<std::string> vanished;        // listed but gone when tested
    // The default of -1 never equals an index, so the listing completes. With 1, the first entry
    // is visited and the failure comes before the second.
    int listing_fails_after = -1;          // entries given before the listing fails

    PortSources sources() const {
        PortSources s;
        s.os_family = os;
        // This lambda and the two below hold copies, not references, because tests call sources()
        // on temporary machines and use the result after the machine is gone.
        s.enumerate = [e = enumeration] { return e; };
        s.device_dir = "/dev";
        s.list_directory = [m = *this](const std::string&, const std::function<void(const std::string&)>& visit) {
            for (int i = 0; i < static_cast<int>(m.dev_entries.size()); ++i) {
                if (i == m.listing_fails_after) throw OSError("listing failed");
                visit(m.dev_entries[i]);
            }
        };
        s.path_exists = [m = *this](const std::string& path) {
            if (path == "/dev") return m.dev_exists;
            if (!m.dev_exists || !path.starts_with("/dev/")) return false;
            // Drops the five characters of "/dev/", so "/dev/ttyUSB0" is looked up as "ttyUSB0".
            const std::string name = path.substr(5);
            return !m.vanished.contains(name) &&
                   std::find(m.dev_entries.begin(), m.dev_entries.end(), name) != m.dev_entries.end();
        };
        return s;
    }
};

// Captures standard output lines printed by discovery.
std::string captured_stdout(const std::function<void()>& body) {
    // The body must return normally, since the capture ends only when the output is fetched after
    // it.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// The name becomes part of the test name, so it must be unique in its table and made of letters,
// digits or underscores.
struct ScanCase {
    const char* name;
    FakeMachine machine;
    std::vector<PortInfo> expected;
};

class ScanTable : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, ListsThePortsOfTheBranch) {
    // Compares whole lists, so the order of ports and repeated entries count too.
    EXPECT_EQ(scan_serial_ports(GetParam().machine.sources()), GetParam().expected);
}

// Leaves the enumeration present but empty, so the ports can come only from the directory entries.
FakeMachine linux_with(std::vector<std::string> entries) {
    FakeMachine m;
    m.dev_entries = std::move(entries);
    return m;
}

FakeMachine mac_with(std::vector<std::string> entries) {
    FakeMachine m;
    m.os = "Darwin";
    m.dev_entries = std::move(entries);
    return m;
}

// Leaves the directory empty, so the ports come from the enumeration or, without one, from the
// fixed COM names.
FakeMachine windows_with(std::optional<std::vector<EnumeratedPort>> enumeration) {
    FakeMachine m;
    m.os = "Windows";
    m.enumeration = std::move(enumeration);
    return m;
}

std::vector<PortInfo> twenty_com_ports() {
    std::vector<PortInfo> ports;
    // Numbering starts at COM1 and includes COM20.
    for (int i = 1; i <= 20; ++i) ports.push_back({"COM" + std::to_string(i), "Serial Port"});
    return ports;
}

// Linux matches name prefixes with exact case, so "ttyusb9" and "tty0" drop out. On the Mac a
// listing by substring is followed by a probe of fixed paths, which is why "cu.usbserial" appears
// twice with different descriptions. If that listing fails after one entry, "cu.usbmodem1" is
// kept, "cu.usbmodem2" is lost, and "tty.usbserial" is still found by the probe. Windows takes the
// enumeration as it is.
INSTANTIATE_TEST_SUITE_P(
    PortScan, ScanTable,
    testing::Values(
        ScanCase{"LinuxPrefixesInListingOrder",
                 linux_with({"tty0", "ttyS0", "null", "ttyUSB0", "ttyACM1", "ttyusb9", "pts"}),
                 {{"/dev/ttyS0", "Serial Port"}, {"/dev/ttyUSB0", "USB Serial Port"}, {"/dev/ttyACM1", "USB Serial Port"}}},
        ScanCase{"LinuxEntryThatVanishedIsSkipped",
                 [] { auto m = linux_with({"ttyUSB0", "ttyUSB1"}); m.vanished = {"ttyUSB0"}; return m; }(),
                 {{"/dev/ttyUSB1", "USB Serial Port"}}},
        ScanCase{"LinuxWithoutDev", [] { auto m = linux_with({"ttyUSB0"}); m.dev_exists = false; return m; }(), {}},
        ScanCase{"MacSubstringMatchAndFixedPathListedTwice",
                 mac_with({"cu.usbserial", "cu.SLAB_USBtoUART1", "cu.slab_usbtouart", "ttys000", "tty.usbmodem14101"}),
                 {{"/dev/cu.usbserial", "USB Serial Device"},
                  {"/dev/cu.SLAB_USBtoUART1", "USB Serial Device"},
                  {"/dev/tty.usbmodem14101", "USB Serial Device"},
                  {"/dev/cu.usbserial", "USB Serial Port"}}},
        ScanCase{"MacListingFailureKeepsPartialListAndProbesFixedPaths",
                 [] { auto m = mac_with({"cu.usbmodem1", "cu.usbmodem2", "tty.usbserial"}); m.listing_fails_after = 1; return m; }(),
                 {{"/dev/cu.usbmodem1", "USB Serial Device"}, {"/dev/tty.usbserial", "USB Serial Port"}}},
        ScanCase{"MacWithoutDev", [] { auto m = mac_with({"cu.usbserial"}); m.dev_exists = false; return m; }(), {}},
        ScanCase{"WindowsEnumerationOrderAndDescriptions",
                 windows_with(std::vector<EnumeratedPort>{{"COM5", "USB-SERIAL CH340 (COM5)", 0x7523}, {"COM1", "Communications Port", std::nullopt}}),
                 {{"COM5", "USB-SERIAL CH340 (COM5)"}, {"COM1", "Communications Port"}}},
        ScanCase{"WindowsWithoutEnumerationListsTwentyComNames", windows_with(std::nullopt), twenty_com_ports()},
        ScanCase{"OtherSystemGivesNothing", [] { auto m = linux_with({"ttyUSB0"}); m.os = "FreeBSD"; return m; }(), {}}),
    [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

TEST(PortScan, LinuxListingFailureReachesTheCaller) {
    auto machine = linux_with({"ttyUSB0", "ttyUSB1"});
    // The failure comes after ttyUSB0 was already seen. Unlike on the Mac, no partial list is
    // returned.
    machine.listing_fails_after = 1;
    EXPECT_THROW(scan_serial_ports(machine.sources()), OSError);
}

TEST(PortScan, EnumerationFailureReachesTheCaller) {
    PortSources sources = windows_with(std::nullopt).sources();
    // The return type has to be written out: a body that only throws would be deduced as void and
    // would not fit the enumerate function.
    sources.enumerate = []() -> std::optional<std::vector<EnumeratedPort>> { throw OSError("enumeration broke"); };
    EXPECT_THROW(scan_serial_ports(sources), OSError);
    // Detection must not turn a broken enumeration into "no port found".
    EXPECT_THROW(detect_robot_port(sources), OSError);
}

TEST(PortScan, JsonFormKeepsKeyOrder) {
    EXPECT_EQ(to_json({{"COM3", "Serial Port"}}).dump(), R"([{"port":"COM3","description":"Serial Port"}])");
    // No ports must give an empty array rather than null.
    EXPECT_EQ(to_json({}).dump(), "[]");
}

// An expected value of nullopt means no port is chosen. The expected output is compared exactly,
// so an empty string requires detection to print nothing.
struct DetectCase {
    const char* name;
    FakeMachine machine;
    std::optional<std::string> expected;
    std::string expected_output;
};

class DetectTable : public testing::TestWithParam<DetectCase> {};

TEST_P(DetectTable, PicksThePortOfTheFirstStageThatMatches) {
    std::optional<std::string> port;
    // Detection runs once inside the capture and passes its result out by reference, so the port
    // and the text come from the same call.
    const std::string output = captured_stdout([&] { port = detect_robot_port(GetParam().machine.sources()); });
    EXPECT_EQ(port, GetParam().expected);
    EXPECT_EQ(output, GetParam().expected_output);
}

// Detection tries a known product id, then a telling description, then the first scanned port. The
// id is printed in decimal: 0x7523 is 29987 and 0x55D3 is 21971. An id of 0x1234 is not
// recognised, so that adapter is found by its description, whatever the case of the letters.
// Without an enumeration the first scanned port is taken with no message, and with no ports the
// result is empty.
INSTANTIATE_TEST_SUITE_P(
    PortDetection, DetectTable,
    testing::Values(
        DetectCase{"FirstProductIdMatchInEnumerationOrder",
                   windows_with(std::vector<EnumeratedPort>{{"COM1", "Communications Port", std::nullopt},
                                                            {"COM5", "USB-SERIAL", 0x7523},
                                                            {"COM3", "USB-SERIAL", 0x55D3}}),
                   "COM5", "SO-100 detected on COM5 (PID: 29987)\n"},
        DetectCase{"NameStageMatchesDescriptionInAnyCase",
                   windows_with(std::vector<EnumeratedPort>{{"COM1", "Communications Port", std::nullopt},
                                                            {"COM7", "Wch Ch340 Adapter", 0x1234}}),
                   "COM7", "Possible SO-100 detected on COM7 (name-based detection)\n"},
        DetectCase{"FallbackToFirstPortWithoutKeywords",
                   windows_with(std::vector<EnumeratedPort>{{"COM2", "Bluetooth Link", std::nullopt},
                                                            {"COM4", "Modem", std::nullopt}}),
                   "COM2", "No SO-100 detected, using first available port: COM2\n"},
        DetectCase{"WithoutEnumerationTakesFirstScannedSilently", windows_with(std::nullopt), "COM1", ""},
        DetectCase{"WithoutEnumerationAndNoPortsGivesNothing",
                   [] { auto m = linux_with({}); m.enumeration = std::nullopt; return m; }(), std::nullopt, ""},
        DetectCase{"LinuxNameStageSkipsABuiltInPortListedFirst", linux_with({"ttyS0", "ttyUSB0"}), "/dev/ttyUSB0",
                   "Possible SO-100 detected on /dev/ttyUSB0 (name-based detection)\n"},
        DetectCase{"LinuxBuiltInPortOnlyAsTheLastResort", linux_with({"ttyS0"}), "/dev/ttyS0",
                   "No SO-100 detected, using first available port: /dev/ttyS0\n"},
        DetectCase{"LinuxProductIdBeatsListingOrder",
                   [] {
                       auto m = linux_with({"ttyS0", "ttyUSB0"});
                       // The directory lists ttyS0 first, but the product id is checked before the
                       // scan order has any say.
                       m.enumeration = std::vector<EnumeratedPort>{{"/dev/ttyUSB0", "USB2.0-Serial", 0x7523}};
                       return m;
                   }(),
                   "/dev/ttyUSB0", "SO-100 detected on /dev/ttyUSB0 (PID: 29987)\n"},
        DetectCase{"MacNameStage", mac_with({"cu.usbmodem5A7A"}), "/dev/cu.usbmodem5A7A",
                   "Possible SO-100 detected on /dev/cu.usbmodem5A7A (name-based detection)\n"},
        DetectCase{"OtherSystemOnlyThroughProductId",
                   [] {
                       auto m = linux_with({"ttyUSB0"});
                       m.os = "FreeBSD";
                       // The scan gives nothing on this system and the description is empty, so
                       // the product id alone can produce this port. It need not be among the
                       // directory entries.
                       m.enumeration = std::vector<EnumeratedPort>{{"/dev/cuaU0", "", 0x55D3}};
                       return m;
                   }(),
                   "/dev/cuaU0", "SO-100 detected on /dev/cuaU0 (PID: 21971)\n"},
        DetectCase{"OtherSystemWithoutProductIdGivesNothing",
                   [] { auto m = linux_with({"ttyUSB0"}); m.os = "FreeBSD"; return m; }(), std::nullopt, ""},
        DetectCase{"NoPortsAtAllGivesNothingSilently", linux_with({"null", "tty0"}), std::nullopt, ""}),
    [](const testing::TestParamInfo<DetectCase>& info) { return info.param.name; });

// The expected value holds paths only, without descriptions, in the order the ports were found.
struct UsbCase {
    const char* name;
    FakeMachine machine;
    std::vector<std::string> expected;
};

class UsbTable : public testing::TestWithParam<UsbCase> {};

TEST_P(UsbTable, OnlyUsbAdaptersAreLeaderCandidates) {
    EXPECT_EQ(usb_serial_ports(GetParam().machine.sources()), GetParam().expected);
}

// With an enumeration, having a product id is what marks a USB adapter, and it need not be one
// that detection knows: 0x1234 is enough. Without one, the choice on Linux follows the device
// name, so ttyACM and ttyUSB entries stay and ttyS entries go. There is no fallback to a built-in
// port here, so the list may be empty.
INSTANTIATE_TEST_SUITE_P(
    UsbPorts, UsbTable,
    testing::Values(
        UsbCase{"EnumerationKeepsPortsWithAProductId",
                [] {
                    auto m = linux_with({"ttyS0", "ttyUSB0", "ttyACM0"});
                    // The ttyACM0 entry has an empty description and is still kept, so the text
                    // plays no part in this choice.
                    m.enumeration = std::vector<EnumeratedPort>{
                        {"/dev/ttyS0", "ttyS0", std::nullopt}, {"/dev/ttyUSB0", "USB2.0-Serial", 0x7523}, {"/dev/ttyACM0", "", 0x1234}};
                    return m;
                }(),
                {"/dev/ttyUSB0", "/dev/ttyACM0"}},
        UsbCase{"LinuxWithoutEnumerationLeavesBuiltInPortsOut",
                [] { auto m = linux_with({"ttyS0", "ttyS1", "ttyACM0", "ttyUSB1"}); m.enumeration = std::nullopt; return m; }(),
                {"/dev/ttyACM0", "/dev/ttyUSB1"}},
        UsbCase{"OnlyBuiltInPortsGiveNone",
                [] { auto m = linux_with({"ttyS0"}); m.enumeration = std::vector<EnumeratedPort>{{"/dev/ttyS0", "", std::nullopt}}; return m; }(),
                {}},
        UsbCase{"WindowsComPortsWithoutUsbAreLeftOut",
                windows_with(std::vector<EnumeratedPort>{{"COM1", "Communications Port", std::nullopt}, {"COM5", "USB-SERIAL CH340", 0x7523}}),
                {"COM5"}}),
    [](const testing::TestParamInfo<UsbCase>& info) { return info.param.name; });

TEST(PortDetection, SystemScanOfARealDirectoryListsSerialEntries) {
    // A writable array rather than a string literal, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/velkor-dev-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Creates empty regular files. The scan accepts them, so it goes by name and existence and
    // does not check for a real serial device.
    for (const char* name : {"ttyUSB3", "random", "ttyACM0"}) std::fclose(std::fopen((dir + "/" + name).c_str(), "w"));
    // Keeps the real directory listing and path check, and replaces only the system name and the
    // directory, so the Linux branch runs whatever the host's own ports are.
    PortSources sources = system_port_sources();
    sources.os_family = "Linux";
    sources.device_dir = dir;
    auto ports = scan_serial_ports(sources);
    // A real directory gives its entries in no fixed order, so they are sorted before the
    // comparison.
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.port < b.port; });
    EXPECT_EQ(ports, (std::vector<PortInfo>{{dir + "/ttyACM0", "USB Serial Port"}, {dir + "/ttyUSB3", "USB Serial Port"}}));
    // Reached even when the comparison above fails, since EXPECT_EQ lets the test go on and the
    // temporary directory is then still removed.
    std::filesystem::remove_all(dir);
}

TEST(AutoConnectPort, PinnedPortWinsOverDetection) {
    // The last argument overwrites a value already present in the environment.
    setenv("ROBOT_PORT", "/dev/pinned-arm", 1);
    // The path comes back exactly as given, with no need for it to appear in a scan.
    EXPECT_EQ(auto_connect_port(), "/dev/pinned-arm");
    setenv("ROBOT_PORT", "", 1);
    // Empty means "not pinned": detection on this machine decides, and must not throw.
    EXPECT_NO_THROW(auto_connect_port());
    // The environment belongs to the whole process, so the variable is removed to keep it from
    // reaching tests that run later.
    unsetenv("ROBOT_PORT");
}

}  // namespace
}  // namespace velkor
