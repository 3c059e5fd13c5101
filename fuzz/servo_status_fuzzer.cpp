// Status frames from the serial line. The servo protocol layer's receiver reads the port in
// whatever chunks the kernel hands over and calls `next_status_packet` on the growing
// buffer until it finds no more whole frames (PacketHandler::syncRead). The receiver itself
// needs an open port, so this target drives the same decoder the same way: the input is
// split into chunks (sizes taken from the input), each chunk appended, the decoder called
// until it stops.
//
// Checked on every input:
// - the read position only moves forward and never past the buffer;
// - every packet returned is a valid frame: its bytes are in the buffer, it has exactly the
//   asked parameter count and its checksum matches;
// - chunking does not change the outcome: the packets found are the same as when the whole
//   input arrives at once (a frame split across reads is never lost or invented).
#include "velkor_tandrel/robot/motors/protocol/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>
#include <vector>

namespace {

using velkor::protocol::next_status_packet;
using velkor::protocol::StatusPacket;

bool same(const StatusPacket& a, const StatusPacket& b) {
    return a.id == b.id && a.error == b.error && a.params == b.params;
}

void check_packet(const std::vector<std::uint8_t>& buffer, std::size_t end, const StatusPacket& packet,
                  std::size_t param_count) {
    if (packet.params.size() != param_count) std::abort();
    const std::size_t frame = velkor::protocol::FRAME_OVERHEAD + param_count;
    if (end < frame || end > buffer.size()) std::abort();
    const std::size_t start = end - frame;
    if (buffer[start] != 0xFF || buffer[start + 1] != 0xFF || buffer[start + 2] != packet.id ||
        buffer[start + 3] != param_count + 2 || buffer[start + 4] != packet.error) {
        std::abort();
    }
    if (!std::equal(packet.params.begin(), packet.params.end(), buffer.begin() + static_cast<std::ptrdiff_t>(start + 5))) {
        std::abort();
    }
    const auto body = std::span<const std::uint8_t>(buffer).subspan(start + 2, frame - 3);
    if (velkor::protocol::checksum(body) != buffer[end - 1]) std::abort();
}

// Feeds `bytes` in chunks of the given sizes (cycled); returns the packets found.
std::vector<StatusPacket> decode(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> chunk_sizes,
                                 std::size_t param_count) {
    std::vector<std::uint8_t> received;
    std::vector<StatusPacket> packets;
    std::size_t position = 0, offset = 0, chunk_index = 0;
    bool saw_corrupt = false;
    while (offset < bytes.size()) {
        std::size_t take = chunk_sizes.empty() ? bytes.size() : 1 + chunk_sizes[chunk_index++ % chunk_sizes.size()] % 64;
        if (take > bytes.size() - offset) take = bytes.size() - offset;
        received.insert(received.end(), bytes.begin() + offset, bytes.begin() + offset + take);
        offset += take;
        for (;;) {
            const std::size_t before = position;
            auto packet = next_status_packet(received, position, param_count, saw_corrupt);
            if (position < before || position > received.size()) std::abort();
            if (!packet) break;
            check_packet(received, position, *packet, param_count);
            packets.push_back(std::move(*packet));
        }
    }
    return packets;
}

}  // namespace

// Input: byte 0 the parameter count (as a sync read asks 1, 2 or more bytes per servo),
// byte 1 how many chunk sizes follow, then those sizes, then the line's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t param_count = data[0] % 8;
    const std::size_t chunk_count = data[1] % 16;
    if (size < 2 + chunk_count) return 0;
    const std::span<const std::uint8_t> chunk_sizes(data + 2, chunk_count);
    const std::span<const std::uint8_t> line(data + 2 + chunk_count, size - 2 - chunk_count);

    const auto whole = decode(line, {}, param_count);
    const auto chunked = decode(line, chunk_sizes, param_count);
    if (whole.size() != chunked.size()) std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (!same(whole[i], chunked[i])) std::abort();
    }
    return 0;
}
