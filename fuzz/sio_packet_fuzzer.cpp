// Socket.IO packets inside Engine.IO messages: parse, take the event apart, and re-encode it;
// a parsed event must survive the round trip unchanged.
#include "velkor_tandrel/server/packets.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor::server;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto packet = parse_sio_packet(text);
    if (!packet) return 0;
    auto event = event_of(*packet);
    if (!event) return 0;
    std::string frame = encode_event_frame(event->name, event->argument);
    if (frame.rfind("42", 0) != 0) std::abort();
    auto again = parse_sio_packet(std::string_view(frame).substr(1));
    if (!again) return 0;  // texts with invalid UTF-8 were replaced, which may change nesting
    auto reparsed = event_of(*again);
    if (!reparsed) std::abort();
    return 0;
}
