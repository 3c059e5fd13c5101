// The virtual servo bus as a host sees it: literal request bytes written to the
// pseudo-terminal's slave, literal answer bytes expected back. Checksums are worked out by
// hand: CHK = ~(ID + LEN + CODE + params) & 0xFF.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "host_port.hpp"
#include "sim/virtual_bus.hpp"

namespace velkor::sim::test {
namespace {

using Direction = FrameRecord::Direction;

std::unique_ptr<VirtualBus> bench(std::vector<ServoSpec> servos) {
  return std::make_unique<VirtualBus>(std::move(servos));
}

// baud_index is the Baud_Rate register's code, not a rate: in these tests 0 goes with 1000000, 1
// with 500000, 2 with 250000, 3 with 128000 and 7 with 19200.
ServoSpec servo(int id, int baud_index = 0, int position = 2048) {
  ServoSpec s;
  s.id = id;
  s.baud_index = baud_index;
  s.position = position;
  return s;
}

// ID 1 + LEN 2 + PING 1 = 4, and ~4 gives the checksum 0xFB.
const Bytes kPing1 = {0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB};
// A status packet with error 0 and no parameters: 1 + 2 + 0 = 3, so 0xFC. A successful WRITE to id
// 1 is answered by the same bytes, so the WRITE tests compare with it too.
const Bytes kPing1Reply = {0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFC};

// ---- Framing.

struct ReadCase {
  const char* name;
  Bytes request;
  Bytes reply;
  // GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
  // bytes.
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ReadAnswers : public ::testing::TestWithParam<ReadCase> {};

// transact returns once the expected number of bytes is in, so surplus bytes would go unseen
// without the drain that follows. A missing byte costs the full time-out and then fails the
// comparison.
TEST_P(ReadAnswers, WithTheRegisterBytesLowByteFirst) {
  auto bus = VirtualBus::start_arm();
  HostPort host(bus->port_path());
  const auto& c = GetParam();
  EXPECT_EQ(host.transact(c.request, c.reply.size()), c.reply);
  EXPECT_TRUE(host.drain().empty()) << "nothing more than the one status packet";
}

// A READ carries a start address and a byte count, and the answer carries the error byte and then
// the data. For PresentPosition2048, 38 02 asks for two bytes from 0x38; 00 08 is 0x0800 = 2048,
// and 1 + 4 + 0 + 0 + 8 = 0x0D gives the checksum 0xF2. LEN counts the parameters plus two, so the
// one-byte answers have 3 where the two-byte ones have 4.
INSTANTIATE_TEST_SUITE_P(
    Registers, ReadAnswers,
    ::testing::Values(
        ReadCase{"Ping", kPing1, kPing1Reply},
        ReadCase{"PresentPosition2048", {0xFF, 0xFF, 0x01, 0x04, 0x02, 0x38, 0x02, 0xBE},
                 {0xFF, 0xFF, 0x01, 0x04, 0x00, 0x00, 0x08, 0xF2}},
        ReadCase{"Model777", {0xFF, 0xFF, 0x01, 0x04, 0x02, 0x03, 0x02, 0xF3},
                 {0xFF, 0xFF, 0x01, 0x04, 0x00, 0x09, 0x03, 0xEE}},
        ReadCase{"Voltage12V", {0xFF, 0xFF, 0x01, 0x04, 0x02, 0x3E, 0x01, 0xB9},
                 {0xFF, 0xFF, 0x01, 0x03, 0x00, 0x78, 0x83}},
        ReadCase{"IdAndBaudRate", {0xFF, 0xFF, 0x01, 0x04, 0x02, 0x05, 0x02, 0xF1},
                 {0xFF, 0xFF, 0x01, 0x04, 0x00, 0x01, 0x00, 0xF9}},
        ReadCase{"LockIsOne", {0xFF, 0xFF, 0x01, 0x04, 0x02, 0x37, 0x01, 0xC0},
                 {0xFF, 0xFF, 0x01, 0x03, 0x00, 0x01, 0xFA}},
        ReadCase{"TorqueIsOff", {0xFF, 0xFF, 0x01, 0x04, 0x02, 0x28, 0x01, 0xCF},
                 {0xFF, 0xFF, 0x01, 0x03, 0x00, 0x00, 0xFB}}),
    [](const auto& info) { return std::string(info.param.name); });

// Has no reply field, since silence is what each case expects.
struct IgnoredCase {
  const char* name;
  Bytes request;
  friend void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }
};

class BadFramesAreIgnored : public ::testing::TestWithParam<IgnoredCase> {};

// Silence alone would also fit a bus that had stopped working, so a good PING must be answered
// afterwards.
TEST_P(BadFramesAreIgnored, AndTheNextGoodFrameIsAnswered) {
  auto bus = VirtualBus::start_arm();
  HostPort host(bus->port_path());
  host.send(GetParam().request);
  EXPECT_TRUE(host.drain(50ms).empty());
  // A partial frame is given up after a bounded wait; then the line is clean again.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(host.transact(kPing1, kPing1Reply.size()), kPing1Reply);
}

// Each frame has one reason to be ignored. LengthTooShort has a correct checksum, but LEN 1 can't
// cover both the code and the checksum. TruncatedFrame announces four bytes after LEN and brings
// one. The last two are well formed: nobody is at id 7, and a broadcast PING gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFramesAreIgnored,
    ::testing::Values(IgnoredCase{"WrongChecksum", {0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFA}},
                      IgnoredCase{"LengthTooShort", {0xFF, 0xFF, 0x01, 0x01, 0x01, 0xFC}},
                      IgnoredCase{"TruncatedFrame", {0xFF, 0xFF, 0x01, 0x04, 0x02}},
                      IgnoredCase{"PingToAbsentId", {0xFF, 0xFF, 0x07, 0x02, 0x01, 0xF5}},
                      IgnoredCase{"BroadcastPing", {0xFF, 0xFF, 0xFE, 0x02, 0x01, 0xFE}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualBus, ResynchronisesOnGarbageBeforeAFrame) {
  auto bus = VirtualBus::start_arm();
  HostPort host(bus->port_path());
  // The lone 0xFF before 0x13 is a false start. Then three 0xFF come in a row: a reader that took
  // the first two as the header would read the third as the id, so it has to slide on by one byte.
  Bytes noisy = {0x00, 0xFF, 0x13, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB};
  EXPECT_EQ(host.transact(noisy, kPing1Reply.size()), kPing1Reply);
}

// The ids are asked for as 3, 1, 5, so an answer sorted by id would fail. A different position for
// each servo shows whose data each packet carries. LEN is 7: three ids plus code, address, count
// and checksum.
TEST(VirtualBus, SyncReadOfThreeIdsAnswersInTheListedOrder) {
  auto bus = VirtualBus::start_arm();
  bus->move_by_hand(3, 1000);
  bus->move_by_hand(1, 2000);
  bus->move_by_hand(5, 3000);
  HostPort host(bus->port_path());
  Bytes request = {0xFF, 0xFF, 0xFE, 0x07, 0x82, 0x38, 0x02, 0x03, 0x01, 0x05, 0x35};
  Bytes expected = {0xFF, 0xFF, 0x03, 0x04, 0x00, 0xE8, 0x03, 0x0D,   // id 3: 1000
                    0xFF, 0xFF, 0x01, 0x04, 0x00, 0xD0, 0x07, 0x23,   // id 1: 2000
                    0xFF, 0xFF, 0x05, 0x04, 0x00, 0xB8, 0x0B, 0x33};  // id 5: 3000
  EXPECT_EQ(host.transact(request, expected.size()), expected);
}

// Sends goals in three ways: SYNC WRITE, WRITE to one id and broadcast WRITE. In the first, LEN
// 0x0A is two groups of id and two data bytes plus four, and E8 0B is 0x0BE8 = 3048.
TEST(VirtualBus, SyncWriteActsWithoutAnswerAndIsRecordedAsGoals) {
  auto bus = VirtualBus::start_arm();
  HostPort host(bus->port_path());
  // Goal_Position of id 1 = 3048, id 2 = 1000; then WRITE of 700 to id 3; then broadcast 1500.
  host.send({0xFF, 0xFF, 0xFE, 0x0A, 0x83, 0x2A, 0x02, 0x01, 0xE8, 0x0B, 0x02, 0xE8, 0x03, 0x67});
  EXPECT_TRUE(host.drain(30ms).empty());
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x03, 0x05, 0x03, 0x2A, 0xBC, 0x02, 0x0C}, 6),
            (Bytes{0xFF, 0xFF, 0x03, 0x02, 0x00, 0xFA}));
  host.send({0xFF, 0xFF, 0xFE, 0x05, 0x03, 0x2A, 0xDC, 0x05, 0xEE});
  EXPECT_TRUE(host.drain(30ms).empty()) << "a broadcast WRITE gets no answer";
  // The broadcast brings no answer to wait for, so the bus is settled before its state is looked
  // at from inside.
  ASSERT_TRUE(bus->settle());

  // The record keeps each goal in order of arrival, not just the last: the broadcast 1500 comes
  // after each servo's own value.
  EXPECT_EQ(bus->goals_written(1), (std::vector<int>{3048, 1500}));
  EXPECT_EQ(bus->goals_written(2), (std::vector<int>{1000, 1500}));
  EXPECT_EQ(bus->goals_written(3), (std::vector<int>{700, 1500}));
  EXPECT_EQ(bus->read_register(2, "Goal_Position"), 1500);
  EXPECT_EQ(bus->read_register(2, "Present_Position"), 2048) << "torque is off: no motion";
  bus->clear_record();
  EXPECT_TRUE(bus->goals_written(1).empty());
}

TEST(VirtualBus, StatusLevelZeroSilencesWriteAnswersButNotReads) {
  auto bus = VirtualBus::start_arm();
  HostPort host(bus->port_path());
  // The WRITE that sets the level to 0 is itself still answered; the silence begins with the next
  // one.
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x01, 0x04, 0x03, 0x08, 0x00, 0xEF}, 6), kPing1Reply);
  host.send({0xFF, 0xFF, 0x01, 0x05, 0x03, 0x2A, 0xE8, 0x0B, 0xD9});
  EXPECT_TRUE(host.drain(30ms).empty());
  EXPECT_EQ(host.transact(kPing1, 6), kPing1Reply);
  // The goal has changed, so the unanswered WRITE was carried out and not dropped.
  EXPECT_EQ(bus->read_register(1, "Goal_Position"), 3048);
}

// ---- Rates.

TEST(VirtualBus, FrameAtAnotherRateIsIgnored) {
  // valid and heard are separate marks: the first PING is a correct frame, but it comes at 1000000
  // and the servo listens at 500000. The record therefore holds it as valid and unheard.
  auto bus = bench({servo(1, /*500000*/ 1)});
  HostPort host(bus->port_path(), 1000000);
  host.send(kPing1);
  EXPECT_TRUE(host.drain(50ms).empty());
  host.set_baud(500000);
  EXPECT_EQ(host.transact(kPing1, 6), kPing1Reply);
  ASSERT_TRUE(bus->settle());
  auto record = bus->frames();
  // Two PINGs and one answer; the unheard PING takes a place too, which puts the second one at
  // index 1.
  ASSERT_GE(record.size(), 3u);
  EXPECT_EQ(record[0].host_baud, 1000000);
  EXPECT_TRUE(record[0].valid);
  EXPECT_FALSE(record[0].heard);
  EXPECT_EQ(record[1].host_baud, 500000);
  EXPECT_TRUE(record[1].heard);
}

TEST(VirtualBus, RatesWithoutATermiosConstantAreSeen) {
  // 128000 and 250000 have no Bnnn constant; a host sets them with BOTHER.
  auto bus = bench({servo(1, 3), servo(2, 2)});
  HostPort host(bus->port_path(), 128000);
  // The bus knows the rate before a single byte has been sent, from the line settings alone.
  EXPECT_EQ(bus->host_baud(), 128000);
  EXPECT_EQ(host.transact(kPing1, 6), kPing1Reply);
  host.set_baud(250000);
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x02, 0x02, 0x01, 0xFA}, 6),
            (Bytes{0xFF, 0xFF, 0x02, 0x02, 0x00, 0xFB}));
  // The servo at 128000 answered before; at 250000 it must stay silent although its neighbour
  // hears the line.
  host.send(kPing1);
  EXPECT_TRUE(host.drain(30ms).empty());
}

TEST(VirtualBus, BaudRateWriteMovesTheServoToTheNewRate) {
  auto bus = bench({ServoSpec::factory()});
  HostPort host(bus->port_path());
  // WRITE Baud_Rate = 1 (500000): answered at the old rate, then heard only at the new one.
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x01, 0x04, 0x03, 0x06, 0x01, 0xF0}, 6), kPing1Reply);
  // Silence at the old rate shows that the servo has moved and does not listen at both.
  host.send(kPing1);
  EXPECT_TRUE(host.drain(30ms).empty());
  host.set_baud(500000);
  EXPECT_EQ(host.transact(kPing1, 6), kPing1Reply);
}

TEST(VirtualBus, WireTimeOptionDelaysAnswersByTheirTimeOnTheLine) {
  // 6 answer bytes at 19200 baud: 60 bits, about 3.1 ms.
  BusOptions options;
  options.wire_time = true;
  // Built directly instead of through bench, which has no way to pass options.
  VirtualBus bus({servo(1, /*19200*/ 7)}, options);
  HostPort host(bus.port_path(), 19200);
  EXPECT_EQ(host.transact(kPing1, 6), kPing1Reply);
  ASSERT_TRUE(bus.settle());
  auto record = bus.frames();
  ASSERT_EQ(record.size(), 2u);
  // A byte takes ten bits with its start and stop bits, so 60 / 19200 s is exactly 3125 us. This
  // is a lower bound only, since a busy machine may add to it.
  EXPECT_GE(VirtualBus::between(record[0], record[1]), 3125us);
}

TEST(VirtualBus, ServosCanBeConnectedAndDisconnectedAtRunTime) {
  auto bus = bench({ServoSpec::factory()});
  HostPort host(bus->port_path());
  // The added servo has baud_index 0, so it shares the 1000000 line that the host has already
  // opened.
  bus->add_servo(servo(7));
  EXPECT_EQ(bus->ids(), (std::vector<int>{1, 7}));
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x07, 0x02, 0x01, 0xF5}, 6), (Bytes{0xFF, 0xFF, 0x07, 0x02, 0x00, 0xF6}));
  bus->remove_servo(1);
  host.send(kPing1);
  EXPECT_TRUE(host.drain(30ms).empty());
  // Removing an id that has gone is an error, not a no-op.
  EXPECT_THROW(bus->remove_servo(1), std::out_of_range);
}

// ---- Identity, Lock and power.

TEST(VirtualBus, WriteOfIdAnswersFromTheOldIdThenPingsAtTheNewId) {
  auto bus = bench({ServoSpec::factory()});
  HostPort host(bus->port_path());
  // The answer carries id 1, the address the request was sent to, although the servo is at id 7
  // from then on.
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x01, 0x04, 0x03, 0x05, 0x07, 0xEB}, 6), kPing1Reply);
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x07, 0x02, 0x01, 0xF5}, 6), (Bytes{0xFF, 0xFF, 0x07, 0x02, 0x00, 0xF6}));
  host.send(kPing1);
  EXPECT_TRUE(host.drain(30ms).empty()) << "nobody is at id 1 any more";
}

struct LockCase {
  const char* name;
  bool unlock_first;
  // 1 when the written id is lost with the power, 7 when it was kept.
  int id_after_power_cycle;
  friend void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }
};

class LockDecidesWhatSurvivesAPowerCycle : public ::testing::TestWithParam<LockCase> {};

// Writes id 7 with Lock at 1 or 0 and then cycles the power. The id in use changes in both cases,
// so the difference shows only after the cycle.
TEST_P(LockDecidesWhatSurvivesAPowerCycle, IdWrite) {
  const auto& c = GetParam();
  auto bus = bench({ServoSpec::factory()});
  HostPort host(bus->port_path());
  if (c.unlock_first) {  // WRITE Lock = 0
    EXPECT_EQ(host.transact({0xFF, 0xFF, 0x01, 0x04, 0x03, 0x37, 0x00, 0xC0}, 6), kPing1Reply);
  }
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x01, 0x04, 0x03, 0x05, 0x07, 0xEB}, 6), kPing1Reply);
  ASSERT_TRUE(bus->settle());
  EXPECT_EQ(bus->ids(), std::vector<int>{7}) << "the new id takes effect at once either way";

  bus->power_cycle();
  EXPECT_EQ(bus->ids(), std::vector<int>{c.id_after_power_cycle});
  EXPECT_EQ(bus->read_register(c.id_after_power_cycle, "Lock"), 1) << "Lock is 1 at power-up";
  // The PING is built for whichever id is expected: for 7, ~(7 + 3) & 0xFF is 0xF5; for 1, ~(1 +
  // 3) & 0xFF is 0xFB.
  Bytes ping = {0xFF, 0xFF, static_cast<std::uint8_t>(c.id_after_power_cycle), 0x02, 0x01,
                static_cast<std::uint8_t>(~(c.id_after_power_cycle + 3) & 0xFF)};
  EXPECT_EQ(host.transact(ping, 6).size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Lock, LockDecidesWhatSurvivesAPowerCycle,
                         ::testing::Values(LockCase{"LockedWriteIsForgotten", false, 1},
                                           LockCase{"UnlockedWriteIsKept", true, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualBus, PowerCycleSwitchesTorqueOffAndKeepsTheShaftWhereItIs) {
  auto bus = VirtualBus::start_arm();
  bus->set_speed(2, 0);  // holds wherever the hand leaves it
  bus->write_register(2, "Torque_Enable", 1);
  bus->move_by_hand(2, 1234);
  bus->power_cycle();
  EXPECT_EQ(bus->read_register(2, "Torque_Enable"), 0);
  EXPECT_EQ(bus->read_register(2, "Present_Position"), 1234);
  // The goal equals the shaft's position after power-up, so the servo has no distance to travel
  // when torque comes back.
  EXPECT_EQ(bus->read_register(2, "Goal_Position"), 1234);
}

// ---- Motion.

int read_position_of_1(HostPort& host) {
  // A SYNC READ of one id. The answer has 8 bytes: two header bytes, id, LEN and error, then the
  // position low byte first in r[5] and r[6], then the checksum.
  auto r = host.transact({0xFF, 0xFF, 0xFE, 0x05, 0x82, 0x38, 0x02, 0x01, 0x3F}, 8);
  // -1 lies outside the positions the tests expect, so a missing answer fails their checks instead
  // of passing as a reading.
  if (r.size() != 8) return -1;
  return r[5] | (r[6] << 8);
}

TEST(VirtualBus, TorqueOnDrivesThePositionToTheGoal) {
  auto bus = VirtualBus::start_arm();
  bus->set_speed(1, 2000);  // 1000 steps: half a second
  HostPort host(bus->port_path());
  // The goal goes out while torque is still off, so motion starts only with the second frame.
  host.send({0xFF, 0xFF, 0xFE, 0x07, 0x83, 0x2A, 0x02, 0x01, 0xE8, 0x0B, 0x57});  // goal 3048
  host.send({0xFF, 0xFF, 0xFE, 0x06, 0x83, 0x28, 0x01, 0x01, 0x01, 0x4D});        // torque on
  int first = read_position_of_1(host);
  EXPECT_GE(first, 2048);
  EXPECT_LT(first, 3048) << "a finite speed: not there at once";
  int last = first;
  // Ten times the expected half second: a slow machine still passes, and a servo that stops short
  // ends the loop.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (last != 3048 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    int p = read_position_of_1(host);
    EXPECT_GE(p, last) << "moves toward the goal only";
    last = p;
  }
  EXPECT_EQ(last, 3048);
  EXPECT_EQ(bus->read_register(1, "Moving"), 0);
}

TEST(VirtualBus, TorqueOffMovesOnlyByHandAndTorqueOnReturnsToTheStaleGoal) {
  auto bus = VirtualBus::start_arm();
  bus->set_speed(1, 100000);
  HostPort host(bus->port_path());
  host.send({0xFF, 0xFF, 0xFE, 0x07, 0x83, 0x2A, 0x02, 0x01, 0xE8, 0x0B, 0x57});  // goal 3048
  // At 100000 steps/s, 30 ms would be enough for 3000 steps and the goal is 1000 away, so a
  // position still at 2048 shows that torque off holds the servo back.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(read_position_of_1(host), 2048);
  bus->move_by_hand(1, 500);
  EXPECT_EQ(read_position_of_1(host), 500);
  host.send({0xFF, 0xFF, 0xFE, 0x06, 0x83, 0x28, 0x01, 0x01, 0x01, 0x4D});  // torque on
  // The motion is timed from here, so the torque frame must have been taken before the sleep
  // begins.
  ASSERT_TRUE(bus->settle());
  std::this_thread::sleep_for(60ms);  // 2548 steps at 100000 steps/s take about 25 ms
  EXPECT_EQ(read_position_of_1(host), 3048);
}

TEST(VirtualBus, PresentValuesArePlausibleAndVoltageIsSettable) {
  auto bus = VirtualBus::start_arm();
  EXPECT_EQ(bus->read_register(4, "Present_Voltage"), 120);
  int t = bus->read_register(4, "Present_Temperature");
  EXPECT_GT(t, 15);
  EXPECT_LT(t, 60);
  EXPECT_EQ(bus->read_register(4, "Present_Load"), 0);
  // The register counts tenths of a volt, so 74 is 7.4 V.
  bus->set_voltage(4, 74);
  HostPort host(bus->port_path());
  // READ Present_Voltage of id 4: FF FF 04 04 02 3E 01 B6 -> 74 = 0x4A, no error bit (limits 4.0..14.0 V)
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x04, 0x04, 0x02, 0x3E, 0x01, 0xB6}, 7),
            (Bytes{0xFF, 0xFF, 0x04, 0x03, 0x00, 0x4A, 0xAE}));
  // 30 is 3.0 V, below the limit of 4.0 V. The answer has 0x01 in its error byte, and 4 + 3 + 1 +
  // 0x1E = 0x26 gives the checksum 0xD9.
  bus->set_voltage(4, 30);  // under Min_Voltage_Limit: error bit 0, data still carried
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0x04, 0x04, 0x02, 0x3E, 0x01, 0xB6}, 7),
            (Bytes{0xFF, 0xFF, 0x04, 0x03, 0x01, 0x1E, 0xD9}));
}

// ---- Faults.

TEST(VirtualBus, SilentServoActsButNeverAnswers) {
  auto bus = VirtualBus::start_arm();
  bus->set_fault(1, Fault::NoReply);
  HostPort host(bus->port_path());
  host.send({0xFF, 0xFF, 0x01, 0x05, 0x03, 0x2A, 0xE8, 0x0B, 0xD9});  // WRITE goal 3048
  EXPECT_TRUE(host.drain(50ms).empty());
  EXPECT_EQ(bus->read_register(1, "Goal_Position"), 3048);
  // In a sync read of 1 and 2 (FF FF FE 06 82 38 02 01 02 3C), only id 2 answers.
  EXPECT_EQ(host.transact({0xFF, 0xFF, 0xFE, 0x06, 0x82, 0x38, 0x02, 0x01, 0x02, 0x3C}, 8),
            (Bytes{0xFF, 0xFF, 0x02, 0x04, 0x00, 0x00, 0x08, 0xF1}));
  bus->clear_faults();
  EXPECT_EQ(host.transact(kPing1, 6), kPing1Reply);
}

TEST(VirtualBus, BadChecksumFaultCorruptsOnlyTheChecksum) {
  auto bus = VirtualBus::start_arm();
  bus->set_fault(1, Fault::BadChecksum);
  HostPort host(bus->port_path());
  auto got = host.transact(kPing1, 6);
  ASSERT_EQ(got.size(), 6u);
  // The comparison leaves out the last byte, which the next check requires to be different.
  EXPECT_EQ(Bytes(got.begin(), got.end() - 1), Bytes(kPing1Reply.begin(), kPing1Reply.end() - 1));
  EXPECT_NE(got.back(), kPing1Reply.back());
  ASSERT_TRUE(bus->settle());
  // The bad answer is the latest frame in the record, where it is marked invalid.
  EXPECT_FALSE(bus->frames().back().valid);
}

TEST(VirtualBus, GarbageFaultPutsNoiseBeforeTheAnswer) {
  auto bus = VirtualBus::start_arm();
  bus->set_fault(1, Fault::Garbage);
  HostPort host(bus->port_path());
  host.send(kPing1);
  // The length of the noise is not known here, so the test drains to silence instead of asking for
  // a count.
  auto got = host.drain(50ms);
  ASSERT_GT(got.size(), kPing1Reply.size());
  // However much noise came, the real answer must be the last six bytes, whole.
  EXPECT_EQ(Bytes(got.end() - 6, got.end()), kPing1Reply);
  // These bytes reach the host without a request, so a plain receive picks them up.
  bus->inject_noise({0x12, 0x34});
  EXPECT_EQ(host.receive(2, 500ms), (Bytes{0x12, 0x34}));
}

TEST(VirtualBus, DelayedFaultAnswersAfterTheDelay) {
  auto bus = VirtualBus::start_arm();
  bus->set_fault(1, Fault::Delayed, 150ms);
  HostPort host(bus->port_path());
  // Taken before the send, so the time measured can't come out shorter than the delay.
  auto sent = std::chrono::steady_clock::now();
  host.send(kPing1);
  EXPECT_TRUE(host.receive(6, 60ms).empty()) << "a host with a 60 ms time-out sees nothing";
  // The late answer is not lost: a later receive on the same port still gets it.
  EXPECT_EQ(host.receive(6, 1000ms), kPing1Reply);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
  // The record shows the gap between the request and its answer.
  auto record = bus->frames();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_GE(VirtualBus::between(record[0], record[1]), 150ms);
}

TEST(VirtualBus, UnplugFailsTheHostsIoAndPlugComesBackOnTheSamePath) {
  auto bus = VirtualBus::start_arm();
  std::string path = bus->port_path();
  auto host = std::make_unique<HostPort>(path);
  EXPECT_EQ(host->transact(kPing1, 6), kPing1Reply);

  bus->unplug();
  EXPECT_FALSE(bus->plugged());
  EXPECT_EQ(bus->port_path(), "");
  std::uint8_t b;
  // Reads the descriptor directly, because receive returns the same empty result for end of file
  // and for a time-out.
  EXPECT_EQ(::read(host->fd(), &b, 1), 0) << "end of file on read";
  EXPECT_FALSE(host->send(kPing1));
  // errno must be looked at before another system call can change it.
  EXPECT_EQ(errno, EIO) << "EIO on write";

  host.reset();  // the host closes its port, as after any failed transfer
  EXPECT_EQ(bus->plug(), path);
  HostPort again(path);
  EXPECT_EQ(again.transact(kPing1, 6), kPing1Reply);
}

TEST(VirtualBus, LinkPathFollowsThePortAcrossUnplugAndPlug) {
  std::string link = ::testing::TempDir() + "velkor-sim-link-" + std::to_string(::getpid());
  VirtualBus bus({ServoSpec::factory()}, BusOptions{false, link});
  {
    // This port lives in an inner scope, so it is closed before plug() and the link is opened
    // afresh below.
    HostPort host(link);
    EXPECT_EQ(host.transact(kPing1, 6), kPing1Reply);
    bus.unplug();
  }
  bus.plug();
  HostPort host(link);
  EXPECT_EQ(host.transact(kPing1, 6), kPing1Reply);
}

// ---- The record.

TEST(VirtualBus, RecordHoldsEveryFrameInLineOrderWithMonotonicTimes) {
  auto bus = VirtualBus::start_arm();
  HostPort host(bus->port_path());
  host.transact(kPing1, 6);
  host.transact({0xFF, 0xFF, 0x01, 0x04, 0x02, 0x38, 0x02, 0xBE}, 8);
  ASSERT_TRUE(bus->settle());
  auto r = bus->frames();
  // Two requests, each followed by its answer.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].direction, Direction::Received);
  EXPECT_EQ(r[0].bytes, kPing1);
  EXPECT_EQ(r[0].code, 0x01);
  EXPECT_EQ(r[1].direction, Direction::Sent);
  EXPECT_EQ(r[1].bytes, kPing1Reply);
  EXPECT_EQ(r[2].code, 0x02);
  // params() leaves out the header, id, LEN, code and checksum, so a READ gives its address and
  // count.
  EXPECT_EQ(r[2].params(), (Bytes{0x38, 0x02}));
  // In an answer the error byte stands where a request has its code, so just the data 00 08
  // remains.
  EXPECT_EQ(r[3].params(), (Bytes{0x00, 0x08}));
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_GE(VirtualBus::between(r[i - 1], r[i]).count(), 0);
  EXPECT_TRUE(bus->wait_for([](const auto& rec) { return rec.size() == 4; }, 100ms));
  // Nothing more is sent, so a fifth frame can't come and the wait runs out with false.
  EXPECT_FALSE(bus->wait_for([](const auto& rec) { return rec.size() == 5; }, 20ms));
}

TEST(VirtualBus, UnknownIdsAndRegistersThrow) {
  auto bus = VirtualBus::start_arm();
  EXPECT_THROW(bus->move_by_hand(9, 100), std::out_of_range);
  // The lower-case p is deliberate: register names must match exactly.
  EXPECT_THROW(bus->read_register(1, "Present_position"), std::out_of_range);
  EXPECT_THROW(bus->set_fault(0, Fault::NoReply), std::out_of_range);
}

}  // namespace
}  // namespace velkor::sim::test
