#pragma once
// A block of black and white squares in a picture's top-left corner that carries when the
// picture was taken and its number, so a reader at the far end (a test, a benchmark, the
// page) can tell a frame's age from its pixels alone. It survives JPEG at quality 75.
//
// Layout, in cells of `cell` pixels (16 by default), from the picture's top-left pixel:
//   - 14 cells wide, 9 cells high.
//   - Row 0, the clock: cell k is white when k is even, black when odd. A reader finds the
//     cell size from it: the 13th black/white edge along the row is at 13 × cell.
//   - Rows 1..8: 112 bits, row by row, left to right, most significant first; white = 1.
//     Bytes 0..7: wall time in microseconds since 1970 (signed, big-endian); bytes 8..11:
//     frame number (big-endian); bytes 12..13: CRC-16/CCITT-FALSE (polynomial 0x1021,
//     initial 0xFFFF, no reflection, no final xor) of bytes 0..11, big-endian.
//   - Black is luma 16, white 235; a reader averages the middle half of each cell of the
//     luma (0.299 R + 0.587 G + 0.114 B) and compares it with 128.
// Thread: free functions, safe from any thread on pixels that thread owns.
#include "velkor_tandrel/cameras/image.hpp"

#include <cstdint>
#include <optional>

namespace velkor::cameras {

inline constexpr int kTimeCodeColumns = 14;
inline constexpr int kTimeCodeRows = 9;
inline constexpr int kTimeCodeCell = 16;

struct TimeCode {
    std::int64_t wall_us = 0;
    std::uint32_t number = 0;
    bool operator==(const TimeCode&) const = default;
};

// Draws the block into the luma's top-left corner. Throws std::invalid_argument when the
// block (14 × 9 cells) does not fit or the cell is smaller than 4 pixels.
void draw_time_code(GrayView luma, std::int64_t wall_us, std::uint32_t number, int cell = kTimeCodeCell);

// Reads the block back, whatever its cell size; nothing when there is no block or its
// checksum does not match, never a wrong value read from a damaged block.
std::optional<TimeCode> read_time_code(const GrayImage& luma);

// The cell size the virtual camera uses for a picture this wide: 8 below 640 pixels, else 16.
int time_code_cell_for_width(int width);

}  // namespace velkor::cameras
