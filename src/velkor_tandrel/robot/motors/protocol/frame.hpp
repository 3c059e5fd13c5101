#pragma once
// Frames of the serial bus servo protocol, encoded and decoded byte by byte:
//
//   instruction  FF FF ID LEN INSTR P1..PN CHK
//   status       FF FF ID LEN ERR   P1..PN CHK      LEN = N + 2, CHK = ~(ID+LEN+..+PN)
//
// Pure functions, callable from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkor::protocol {

inline constexpr std::uint8_t BROADCAST_ID = 0xFE;
inline constexpr std::uint8_t INST_PING = 0x01;
inline constexpr std::uint8_t INST_READ = 0x02;
inline constexpr std::uint8_t INST_WRITE = 0x03;
inline constexpr std::uint8_t INST_SYNC_READ = 0x82;
inline constexpr std::uint8_t INST_SYNC_WRITE = 0x83;

// Header, id, length, instruction or error, checksum.
inline constexpr std::size_t FRAME_OVERHEAD = 6;

// ~(sum of the bytes) & 0xFF.
std::uint8_t checksum(std::span<const std::uint8_t> bytes);

// A complete instruction frame.
std::vector<std::uint8_t> encode_instruction(std::uint8_t id, std::uint8_t instruction,
                                             std::span<const std::uint8_t> params);

// `width` bytes of `value`, low byte first when `little_endian`.
void put_value(std::vector<std::uint8_t>& out, std::uint32_t value, int width, bool little_endian);
std::uint32_t get_value(std::span<const std::uint8_t> bytes, bool little_endian);

struct StatusPacket {
    std::uint8_t id = 0;
    std::uint8_t error = 0;
    std::vector<std::uint8_t> params;
};

// Status packets are found by skipping garbage until "FF FF" and dropping frames whose
// length or checksum is wrong.
// Looks for the next whole, valid status frame carrying `param_count` parameters in
// buffer[position..]. Advances `position` past what it consumed (garbage, bad frames, the
// packet); stops at an incomplete frame so that more bytes can be appended. Sets
// `saw_corrupt` when a frame with a plausible header failed its checksum.
std::optional<StatusPacket> next_status_packet(std::span<const std::uint8_t> buffer, std::size_t& position,
                                               std::size_t param_count, bool& saw_corrupt);

}  // namespace velkor::protocol
