/*
 * Builds outgoing instruction frames and picks status frames out of a received byte stream. Both
 * directions share checksum(), which covers everything between the two header bytes and the
 * checksum itself. The parser keeps no state of its own: the caller holds the buffer and the
 * position, and passes both again once more bytes have arrived.
 */
#include "velkor_tandrel/robot/motors/protocol/frame.hpp"

namespace velkor::protocol {

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t byte : bytes) sum += byte;
    // For the bytes 01 02 01 the sum is 4 and the result FB.
    return static_cast<std::uint8_t>(~sum & 0xFF);
}

std::vector<std::uint8_t> encode_instruction(std::uint8_t id, std::uint8_t instruction,
                                             std::span<const std::uint8_t> params) {
    std::vector<std::uint8_t> frame;
    frame.reserve(FRAME_OVERHEAD + params.size());
    frame.push_back(0xFF);
    frame.push_back(0xFF);
    frame.push_back(id);
    // The length also counts the instruction and the checksum. It is a single byte, so it can
    // describe at most 253 parameters.
    frame.push_back(static_cast<std::uint8_t>(params.size() + 2));
    frame.push_back(instruction);
    frame.insert(frame.end(), params.begin(), params.end());
    frame.push_back(checksum(std::span(frame).subspan(2)));
    return frame;
}

void put_value(std::vector<std::uint8_t>& out, std::uint32_t value, int width, bool little_endian) {
    for (int i = 0; i < width; ++i) {
        // For 0x1234 at width 2, little endian shifts by 0 then 8 and gives 34 12; big endian
        // shifts by 8 then 0 and gives 12 34.
        const int shift = 8 * (little_endian ? i : width - 1 - i);
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
}

std::uint32_t get_value(std::span<const std::uint8_t> bytes, bool little_endian) {
    std::uint32_t value = 0;
    const std::size_t width = bytes.size();
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t shift = 8 * (little_endian ? i : width - 1 - i);
        value |= static_cast<std::uint32_t>(bytes[i]) << shift;
    }
    return value;
}

std::optional<StatusPacket> next_status_packet(std::span<const std::uint8_t> buffer, std::size_t& position,
                                               std::size_t param_count, bool& saw_corrupt) {
    const std::size_t frame_size = FRAME_OVERHEAD + param_count;
    // A lone last byte is left unconsumed, since it may be the first half of a header.
    while (position + 1 < buffer.size()) {
        if (buffer[position] != 0xFF || buffer[position + 1] != 0xFF) {
            ++position;  // garbage before a header
            continue;
        }
        if (position + 2 < buffer.size() && buffer[position + 2] == 0xFF) {
            ++position;  // "FF FF FF": the header starts one byte later
            continue;
        }
        if (position + 4 > buffer.size()) return std::nullopt;  // header not complete yet
        const std::size_t length = buffer[position + 3];
        if (length != param_count + 2) {
            // Moving one byte, not a whole frame, still finds a real header inside the rejected
            // bytes.
            ++position;  // another kind of frame (an echo, a stale answer) or noise
            continue;
        }
        // `position` stays on the header, so the next call retries the same frame with more data.
        if (position + frame_size > buffer.size()) return std::nullopt;
        // Leaves out the two header bytes and the checksum: with 2 parameters the frame has 8
        // bytes and the body 5.
        const auto body = buffer.subspan(position + 2, frame_size - 3);
        if (checksum(body) != buffer[position + frame_size - 1]) {
            saw_corrupt = true;
            ++position;
            continue;
        }
        StatusPacket packet;
        packet.id = buffer[position + 2];
        packet.error = buffer[position + 4];
        const auto params = buffer.subspan(position + 5, param_count);
        packet.params.assign(params.begin(), params.end());
        position += frame_size;
        return packet;
    }
    return std::nullopt;
}

}  // namespace velkor::protocol
