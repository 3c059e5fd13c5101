// Frame layout on the wire, written out byte by byte (no packed structs):
//   FF FF ID LEN CODE P1..PN CHK, LEN = N + 2, CHK = ~(ID + LEN + CODE + P1..PN) & 0xFF.
#pragma once

#include <cstdint>
#include <vector>

namespace velkor::sim {

namespace instr {
inline constexpr int kPing = 0x01;
inline constexpr int kRead = 0x02;
inline constexpr int kWrite = 0x03;
inline constexpr int kSyncRead = 0x82;
inline constexpr int kSyncWrite = 0x83;
}  // namespace instr

inline constexpr int kBroadcastId = 0xFE;

// Checksum over the bytes from ID up to the last parameter.
inline std::uint8_t frame_checksum(const std::uint8_t* from_id, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += from_id[i];
  return static_cast<std::uint8_t>(~sum & 0xFF);
}

inline std::vector<std::uint8_t> make_frame(int id, int code, const std::vector<std::uint8_t>& params) {
  std::vector<std::uint8_t> f;
  f.reserve(params.size() + 6);
  f.push_back(0xFF);
  f.push_back(0xFF);
  f.push_back(static_cast<std::uint8_t>(id));
  f.push_back(static_cast<std::uint8_t>(params.size() + 2));
  f.push_back(static_cast<std::uint8_t>(code));
  f.insert(f.end(), params.begin(), params.end());
  f.push_back(frame_checksum(f.data() + 2, f.size() - 2));
  return f;
}

// True when `f` is one whole frame with a consistent length and a correct checksum.
inline bool frame_is_valid(const std::vector<std::uint8_t>& f) {
  if (f.size() < 6 || f[0] != 0xFF || f[1] != 0xFF || f[2] == 0xFF) return false;
  if (f[3] < 2 || f.size() != static_cast<std::size_t>(f[3]) + 4) return false;
  return frame_checksum(f.data() + 2, f.size() - 3) == f.back();
}

}  // namespace velkor::sim
