/*
 * Pins the text forms of the Engine.IO and Socket.IO packets that are read and written. Parsing
 * goes in layers: a polling payload splits into Engine.IO packets, the data of a message is parsed
 * as a Socket.IO packet, and event_of takes the name and argument from that. Malformed input gives
 * an empty result at each layer, so a caller has to test it before use.
 */
#include "velkor_tandrel/server/packets.hpp"

#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

namespace velkor::server {
namespace {

TEST(EngineIoPackets, ParseTypeAndData) {
    auto packet = parse_eio_packet("2probe");
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->type, EioType::Ping);
    EXPECT_EQ(packet->data, "probe");
    EXPECT_EQ(parse_eio_packet("6")->type, EioType::Noop);
}

TEST(EngineIoPackets, RefuseEmptyUnknownAndBinary) {
    // Type digits end at 6, so 7 is unknown, and a leading b marks a base64 binary packet.
    for (std::string_view bad : {"", "7", "x", "b4AQID", "\x1e"}) {
        EXPECT_FALSE(parse_eio_packet(bad)) << bad;
    }
}

TEST(EngineIoPackets, PollingPayloadSplitsOnRecordSeparator) {
    // The literals are split because a hex escape takes in every hex digit that follows: "\x1e42"
    // would be read as one escape.
    auto packets = parse_polling_payload("40\x1e" "42[\"a\",1]\x1e" "3");
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 3u);
    // Only the Engine.IO digit 4 is removed; the 2 is the Socket.IO type and stays in the data.
    EXPECT_EQ((*packets)[1].data, "2[\"a\",1]");
    EXPECT_EQ((*packets)[2].type, EioType::Pong);
}

TEST(EngineIoPackets, PollingPayloadRefusesEmptyPartsAndTooManyPackets) {
    EXPECT_FALSE(parse_polling_payload(""));
    EXPECT_FALSE(parse_polling_payload("40\x1e"));
    EXPECT_FALSE(parse_polling_payload("3\x1e\x1e" "3"));
    EXPECT_FALSE(parse_polling_payload("3\x1e" "3\x1e" "3", 2));
}

TEST(SocketIoPackets, EventWithNameAndOneArgument) {
    auto packet = parse_sio_packet(R"(2["control:key",{"key":"i"}])");
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->nsp, "/");
    auto event = event_of(*packet);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "control:key");
    EXPECT_EQ(event->argument["key"], "i");
}

TEST(SocketIoPackets, NamespaceAndAckId) {
    // After type 2 come the namespace, ended by a comma, the ack id 12 and the JSON data.
    auto packet = parse_sio_packet(R"(2/admin,12["x"])");
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->nsp, "/admin");
    EXPECT_EQ(packet->ack_id, 12u);
    auto event = event_of(*packet);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->argument.is_null());
    auto connect = parse_sio_packet("0/admin,");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->type, SioType::Connect);
    EXPECT_EQ(connect->nsp, "/admin");
}

TEST(SocketIoPackets, ConnectWithAndWithoutAuth) {
    EXPECT_TRUE(parse_sio_packet("0")->data.is_null());
    EXPECT_EQ(parse_sio_packet(R"(0{"token":"t"})")->data["token"], "t");
}

TEST(SocketIoPackets, RefuseMalformedAndBinary) {
    // "51-" announces a binary event with one attachment, and the long run of nines does not fit a
    // 64-bit ack id.
    for (std::string_view bad : {"", "9", "2[", "2{\"a\":}", "51-[\"a\",{\"_placeholder\":true,\"num\":0}]",
                                 "2999999999999999999999[\"a\"]"}) {
        EXPECT_FALSE(parse_sio_packet(bad)) << bad;
    }
}

TEST(SocketIoPackets, EventNeedsANameFirst) {
    for (std::string_view data : {"2[]", "2[1,2]", "2{\"a\":1}", "2\"x\""}) {
        // These are valid packets because their JSON parses. event_of is what refuses them, as it
        // needs an array that starts with a string.
        auto packet = parse_sio_packet(data);
        ASSERT_TRUE(packet) << data;
        EXPECT_FALSE(event_of(*packet)) << data;
    }
}

TEST(SocketIoPackets, EncodeEventFrame) {
    Json data = {{"status", "Disconnected"}, {"connection", nullptr}};
    // The 4 is the Engine.IO message type and the 2 the Socket.IO event type. The exact text can
    // be compared because ordered_json keeps the insertion order.
    EXPECT_EQ(encode_event_frame("state:update", data),
              R"(42["state:update",{"status":"Disconnected","connection":null}])");
    // Invalid UTF-8 is replaced instead of failing the broadcast.
    EXPECT_NO_THROW(encode_event_frame("x", Json("\xff")));
}

TEST(EngineIoPackets, OpenPacket) {
    EXPECT_EQ(encode_open_packet("abc", true, 25000, 20000, 1000000),
              R"(0{"sid":"abc","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
    EXPECT_EQ(encode_open_packet("abc", false, 1, 2, 3),
              R"(0{"sid":"abc","upgrades":[],"pingInterval":1,"pingTimeout":2,"maxPayload":3})");
}

TEST(EngineIoPackets, QueryParameters) {
    EioQuery query = parse_eio_query("EIO=4&transport=polling&t=PX1&sid=abc&flag");
    EXPECT_EQ(query.eio, "4");
    EXPECT_EQ(query.transport, "polling");
    EXPECT_EQ(query.sid, "abc");
}

TEST(Ids, RandomIdsAreUrlSafeAndDistinct) {
    std::string first = random_id();
    EXPECT_EQ(first.size(), 20u);
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(first, random_id());
}

}  // namespace
}  // namespace velkor::server
