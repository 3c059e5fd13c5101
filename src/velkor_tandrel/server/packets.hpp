#pragma once
// Engine.IO v4 and Socket.IO v5 packet codecs: plain functions over text, no I/O,
// callable from any thread. Parsers never throw; they give nothing for bad input.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::server {

// ---- Engine.IO ----------------------------------------------------------------------

enum class EioType : char {
    Open = '0',
    Close = '1',
    Ping = '2',
    Pong = '3',
    Message = '4',
    Upgrade = '5',
    Noop = '6',
};

struct EioPacket {
    EioType type;
    std::string_view data;  // the rest of the frame; a view into the parsed text
};

// One packet of a text frame. Binary packets ("b..." over polling) are refused: this server
// speaks text only.
std::optional<EioPacket> parse_eio_packet(std::string_view text);

// Polling bodies carry packets separated by the record separator 0x1e. Gives nothing when
// any packet is malformed or there are more than `max_packets`.
inline constexpr char record_separator = '\x1e';
std::optional<std::vector<EioPacket>> parse_polling_payload(std::string_view body,
                                                            std::size_t max_packets = 256);

// ---- Socket.IO ----------------------------------------------------------------------

enum class SioType : char {
    Connect = '0',
    Disconnect = '1',
    Event = '2',
    Ack = '3',
    ConnectError = '4',
    BinaryEvent = '5',
    BinaryAck = '6',
};

struct SioPacket {
    SioType type;
    std::string nsp = "/";
    std::optional<std::uint64_t> ack_id;
    nlohmann::ordered_json data;  // null when the packet carries no payload
};

// The Socket.IO packet inside an Engine.IO message packet ("2[\"name\",{}]").
std::optional<SioPacket> parse_sio_packet(std::string_view text);

struct SioEvent {
    std::string name;
    nlohmann::ordered_json argument;  // the first argument, null when there is none
};

// An Event packet's name and first argument; nothing unless data is ["name", ...].
std::optional<SioEvent> event_of(SioPacket packet);

// The Engine.IO text frame of an event to the default namespace: 42["name",data].
// Invalid UTF-8 in texts is replaced, never thrown on.
std::string encode_event_frame(std::string_view name, const nlohmann::ordered_json& data);

// The open packet a new Engine.IO session starts with.
std::string encode_open_packet(std::string_view sid, bool can_upgrade, int ping_interval_ms,
                               int ping_timeout_ms, std::size_t max_payload);

// A fresh random id of 20 URL-safe characters (session ids and Socket.IO client ids).
std::string random_id();

}  // namespace velkor::server

namespace velkor::server {

// The Engine.IO parameters of a request's query string ("EIO=4&transport=polling&sid=...").
struct EioQuery {
    std::string eio;
    std::string transport;
    std::string sid;
};
EioQuery parse_eio_query(std::string_view query);

}  // namespace velkor::server
