#include "velkor_tandrel/server/packets.hpp"

#include "velkor_tandrel/server/validation.hpp"

#include <array>
#include <random>

namespace velkor::server {

using Json = nlohmann::ordered_json;

std::optional<EioPacket> parse_eio_packet(std::string_view text) {
    if (text.empty()) return std::nullopt;
    char type = text.front();
    if (type < '0' || type > '6') return std::nullopt;
    return EioPacket{static_cast<EioType>(type), text.substr(1)};
}

std::optional<std::vector<EioPacket>> parse_polling_payload(std::string_view body,
                                                            std::size_t max_packets) {
    std::vector<EioPacket> packets;
    while (true) {
        std::size_t separator = body.find(record_separator);
        auto packet = parse_eio_packet(body.substr(0, separator));
        if (!packet || packets.size() == max_packets) return std::nullopt;
        packets.push_back(*packet);
        if (separator == std::string_view::npos) break;
        body = body.substr(separator + 1);
    }
    return packets;
}

std::optional<SioPacket> parse_sio_packet(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '6') return std::nullopt;
    SioPacket packet{static_cast<SioType>(text.front())};
    std::string_view rest = text.substr(1);
    if (packet.type == SioType::BinaryEvent || packet.type == SioType::BinaryAck) {
        return std::nullopt;  // binary attachments are not supported
    }
    if (!rest.empty() && rest.front() == '/') {
        std::size_t comma = rest.find(',');
        packet.nsp = std::string(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0) {
        if (digits > 18) return std::nullopt;
        packet.ack_id = std::stoull(std::string(rest.substr(0, digits)));
        rest = rest.substr(digits);
    }
    if (!rest.empty()) {
        auto data = parse_json_bounded(rest);
        if (!data) return std::nullopt;
        packet.data = std::move(*data);
    }
    return packet;
}

std::optional<SioEvent> event_of(SioPacket packet) {
    if (packet.type != SioType::Event || !packet.data.is_array() || packet.data.empty() ||
        !packet.data[0].is_string()) {
        return std::nullopt;
    }
    SioEvent event{packet.data[0].get<std::string>(), nullptr};
    if (packet.data.size() > 1) event.argument = std::move(packet.data[1]);
    return event;
}

std::string encode_event_frame(std::string_view name, const Json& data) {
    // The array is written out by hand, so the payload is not copied into one first.
    constexpr auto replace = Json::error_handler_t::replace;
    return "42[" + Json(std::string(name)).dump(-1, ' ', false, replace) + "," +
           data.dump(-1, ' ', false, replace) + "]";
}

std::string encode_open_packet(std::string_view sid, bool can_upgrade, int ping_interval_ms,
                               int ping_timeout_ms, std::size_t max_payload) {
    Json open;
    open["sid"] = std::string(sid);
    open["upgrades"] = can_upgrade ? Json::array({"websocket"}) : Json::array();
    open["pingInterval"] = ping_interval_ms;
    open["pingTimeout"] = ping_timeout_ms;
    open["maxPayload"] = max_payload;
    return "0" + open.dump();
}

std::string random_id() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string id(20, ' ');
    for (char& c : id) c = alphabet[generator() % alphabet.size()];
    return id;
}

}  // namespace velkor::server

namespace velkor::server {

EioQuery parse_eio_query(std::string_view query) {
    EioQuery result;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = pair.substr(0, equals);
        std::string value(pair.substr(equals + 1));
        if (key == "EIO") result.eio = value;
        else if (key == "transport") result.transport = value;
        else if (key == "sid") result.sid = value;
    }
    return result;
}

}  // namespace velkor::server
