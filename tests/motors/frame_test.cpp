/*
 * Checks the servo protocol from single frames up to group transactions, on byte buffers and a
 * port that cannot be opened, so no hardware is needed. Requests are compared byte by byte with
 * their length and checksum. Replies go through the status scanner, which is called again and
 * again on one buffer and carries its position from call to call. The last tests cover the word
 * and byte helpers and the results that group reads and writes give on a closed port.
 */
#include <gtest/gtest.h>

#include "velkor_tandrel/robot/motors/protocol/frame.hpp"
#include "velkor_tandrel/robot/motors/protocol/servo_sdk.hpp"

namespace velkor::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Frame, EncodesInstructionsWithLengthAndChecksum) {
    // The length byte counts the parameters plus two, and the checksum is the inverted low byte of
    // the sum after the two FF bytes: 1 + 2 + 1 = 4, inverted 0xFB. In the sync read below the sum
    // is 0x1C5, so 0xC5 is inverted to 0x3A.
    EXPECT_EQ(encode_instruction(1, INST_PING, {}), (Bytes{0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB}));
    const Bytes params{0x38, 0x02, 0x06};
    EXPECT_EQ(encode_instruction(BROADCAST_ID, INST_SYNC_READ, params),
              (Bytes{0xFF, 0xFF, 0xFE, 0x05, 0x82, 0x38, 0x02, 0x06, 0x3A}));
}

TEST(Frame, LittleAndBigEndianValues) {
    Bytes out;
    // The last argument chooses the byte order, true for low byte first: 700 is 0x02BC, so BC
    // comes before 02.
    put_value(out, 700, 2, true);
    EXPECT_EQ(out, (Bytes{0xBC, 0x02}));
    EXPECT_EQ(get_value(out, true), 700u);
    out.clear();
    put_value(out, 700, 2, false);
    EXPECT_EQ(out, (Bytes{0x02, 0xBC}));
    EXPECT_EQ(get_value(Bytes{0x78, 0x56, 0x34, 0x12}, true), 0x12345678u);
}

struct ScanResult {
    std::vector<StatusPacket> packets;
    std::size_t position = 0;
    bool saw_corrupt = false;
};

// Collects packets until the scanner finds no further complete one. The position and the corrupt
// flag live in the result and are passed to each call, so the scan resumes where the last packet
// ended.
ScanResult scan(const Bytes& buffer, std::size_t param_count) {
    ScanResult result;
    while (auto packet = next_status_packet(buffer, result.position, param_count, result.saw_corrupt))
        result.packets.push_back(*packet);
    return result;
}

TEST(StatusScanner, FindsPacketsAmongGarbageAndRejectsCorruptOnes) {
    const Bytes ping_reply{0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFC};
    const Bytes position_reply{0xFF, 0xFF, 0x06, 0x04, 0x00, 0x00, 0x08, 0xED};  // id 6, 2048
    struct Case {
        const char* name;
        Bytes buffer;
        std::size_t params;
        std::vector<int> ids;
        bool corrupt;
    };
    // The good reply with its checksum one too high. The scanner has to report it as corrupt and
    // still find the intact frame behind it.
    Bytes corrupt_then_good{0xFF, 0xFF, 0x06, 0x04, 0x00, 0x00, 0x08, 0xEE};
    corrupt_then_good.insert(corrupt_then_good.end(), position_reply.begin(), position_reply.end());
    Bytes garbage_first{0x13, 0xFF, 0x00, 0xFF, 0x42};
    garbage_first.insert(garbage_first.end(), position_reply.begin(), position_reply.end());
    // With three FF bytes in a row the header is the last two; taking the first two would read the
    // third as the id.
    Bytes three_ff{0xFF};
    three_ff.insert(three_ff.end(), ping_reply.begin(), ping_reply.end());
    // A request echoed on the line has a valid checksum but length 5, where a reply with two
    // parameters has 4. It is passed over without being flagged as corrupt.
    Bytes echo_then_reply{0xFF, 0xFF, 0xFE, 0x05, 0x82, 0x38, 0x02, 0x06, 0x3A};
    echo_then_reply.insert(echo_then_reply.end(), position_reply.begin(), position_reply.end());
    const Case cases[] = {
        {"plain ping reply", ping_reply, 0, {1}, false},
        {"garbage before the header", garbage_first, 2, {6}, false},
        {"bad checksum then a good frame", corrupt_then_good, 2, {6}, true},
        {"three FF bytes", three_ff, 0, {1}, false},
        {"echo of the request", echo_then_reply, 2, {6}, false},
        {"wrong length for the register", ping_reply, 2, {}, false},
    };
    for (const auto& c : cases) {
        const auto result = scan(c.buffer, c.params);
        std::vector<int> ids;
        for (const auto& packet : result.packets) ids.push_back(packet.id);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(result.saw_corrupt, c.corrupt) << c.name;
    }
    const auto position = scan(position_reply, 2);
    ASSERT_EQ(position.packets.size(), 1u);
    EXPECT_EQ(get_value(position.packets[0].params, true), 2048u);
}

TEST(StatusScanner, StopsAtAnIncompleteFrameWithoutConsumingIt) {
    const Bytes partial{0x00, 0xFF, 0xFF, 0x06, 0x04, 0x00};
    ScanResult result = scan(partial, 2);
    EXPECT_TRUE(result.packets.empty());
    // The stray zero is dropped, but the position stays on the first FF so that the frame can be
    // completed by later bytes.
    EXPECT_EQ(result.position, 1u);  // waits at the header for the rest
}

TEST(Sdk, WordAndByteHelpersAndResultTexts) {
    EXPECT_EQ(SCS_LOWORD(-1), 0xFFFFu);
    EXPECT_EQ(SCS_HIWORD(0x12345678), 0x1234u);
    EXPECT_EQ(SCS_LOBYTE(0x1234), 0x34u);
    EXPECT_EQ(SCS_HIBYTE(0x1234), 0x12u);
    EXPECT_NE(PacketHandler::getTxRxResult(COMM_RX_TIMEOUT), PacketHandler::getTxRxResult(COMM_RX_CORRUPT));
    EXPECT_TRUE(PacketHandler::getTxRxResult(COMM_SUCCESS).starts_with("[TxRxResult]"));
}

TEST(Sdk, TransactionsOnAClosedPortFailWithoutWaiting) {
    PortHandler port("/dev/null-not-there");
    PacketHandler packet(0);
    EXPECT_FALSE(port.openPort());
    GroupSyncRead reader(port, packet, 56, 2);
    reader.addParam(1);
    EXPECT_EQ(reader.txRxPacket(), COMM_PORT_CLOSED);
    GroupSyncWrite writer(port, packet, 42, 2);
    EXPECT_FALSE(writer.addParam(1, {1}));  // wrong width
    // The refused call did not register id 1, so the same id is accepted once the data has the
    // right width of two bytes.
    EXPECT_TRUE(writer.addParam(1, {1, 2}));
    EXPECT_EQ(writer.txPacket(), COMM_PORT_CLOSED);
}

}  // namespace
}  // namespace velkor::protocol
