// Engine.IO framing: single packets, polling payloads and query strings from arbitrary bytes.
#include "velkor_tandrel/server/packets.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace velkor::server;
    if (auto packet = parse_eio_packet(text)) {
        // The type character is the one byte left out of data, so "4abc" must come back with three
        // bytes.
        if (packet->data.size() + 1 != text.size()) std::abort();
    }
    if (auto packets = parse_polling_payload(text, 64)) {
        // An accepted payload holds 1 to 64 packets, 64 being the limit passed to the parser
        // above.
        if (packets->empty() || packets->size() > 64) std::abort();
        for (const EioPacket& packet : *packets) {
            if (packet.data.find(record_separator) != std::string_view::npos) std::abort();
        }
    }
    // The result is dropped: getting past this call is the whole check.
    parse_eio_query(text);
    return 0;
}
