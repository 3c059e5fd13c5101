/*
 * Draws a time and a number as a grid of black and white cells in a luma plane, and reads them
 * back. Drawing packs both values with a checksum into 14 bytes, then paints the clock row and one
 * cell per bit. Reading runs the other way: it measures the cell size from the clock row, samples
 * the cells into bytes and accepts them only if the checksum agrees. The two sides share the
 * payload layout and the bit order, so a change to either must be made in both.
 */
#include "velkor_tandrel/cameras/time_code.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velkor::cameras {
namespace {

constexpr std::uint8_t kBlack = 16;
constexpr std::uint8_t kWhite = 235;
constexpr int kThreshold = 128;
constexpr int kPayloadBytes = 14;
// Fourteen alternating cells have 13 borders between them; the right side of the last cell is not
// counted, since what follows it is picture content.
constexpr int kClockEdges = kTimeCodeColumns - 1;

using Payload = std::array<std::uint8_t, kPayloadBytes>;

std::uint16_t crc16_ccitt(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        // Each byte enters at the top of the register, because the loop below shifts bits out from
        // the top.
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

Payload encode_payload(std::int64_t wall_us, std::uint32_t number) {
    Payload bytes{};
    // Unsigned, so the shifts work on the plain bit pattern and a negative time survives the round
    // trip.
    const auto wall = static_cast<std::uint64_t>(wall_us);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(wall >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
    const std::uint16_t crc = crc16_ccitt(bytes.data(), 12);
    bytes[12] = static_cast<std::uint8_t>(crc >> 8);
    bytes[13] = static_cast<std::uint8_t>(crc);
    return bytes;
}

void fill_cell(GrayView luma, int column, int row, int cell, bool white) {
    for (int y = row * cell; y < (row + 1) * cell; ++y)
        std::memset(luma.data + static_cast<std::ptrdiff_t>(y) * luma.stride + column * cell, white ? kWhite : kBlack,
                    static_cast<std::size_t>(cell));
}

bool is_white(const GrayImage& luma, int x, int y) { return luma.pixels[static_cast<std::size_t>(y) * luma.width + x] >= kThreshold; }

// The cell size from the clock row: where its 13th edge is, scanning a few pixels below the top.
std::optional<double> measure_cell(const GrayImage& luma) {
    // Cells are at least 4 pixels high, so row 2 lies inside the clock row at any accepted size.
    constexpr int kScanRow = 2;
    if (luma.height <= kScanRow || luma.width < 2 || !is_white(luma, 0, kScanRow)) return std::nullopt;
    std::array<int, kClockEdges> edges{};
    int found = 0;
    bool white = true;
    // Stops at the 13th edge, so picture content to the right of the block cannot disturb the
    // measurement.
    for (int x = 1; x < luma.width && found < kClockEdges; ++x) {
        if (is_white(luma, x, kScanRow) == white) continue;
        white = !white;
        edges[found++] = x;
    }
    if (found < kClockEdges) return std::nullopt;
    // Dividing the last edge by 13 spreads a one-pixel error over all cells: an edge at 208 gives
    // 16. Fractions are kept, so a rescaled picture can be read too.
    const double cell = edges[kClockEdges - 1] / static_cast<double>(kClockEdges);
    if (cell < 4) return std::nullopt;
    // With 16-pixel cells, each edge may stray at most 4 pixels from its place.
    for (int k = 0; k < kClockEdges; ++k)  // evenly spaced, or it is no clock
        if (std::abs(edges[k] - (k + 1) * cell) > cell / 4) return std::nullopt;
    return cell;
}

// Mean of the middle half of a cell, compared with the threshold.
bool read_cell(const GrayImage& luma, double cell, int column, int row) {
    // Leaving out the outer quarters avoids samples blurred by neighbouring cells. For a 16-pixel
    // cell in column 0 this covers x from 4 to 12.
    const int x0 = static_cast<int>((column + 0.25) * cell), x1 = static_cast<int>((column + 0.75) * cell);
    const int y0 = static_cast<int>((row + 0.25) * cell), y1 = static_cast<int>((row + 0.75) * cell);
    long sum = 0, count = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x, ++count) sum += luma.pixels[static_cast<std::size_t>(y) * luma.width + x];
    // Comparing the sum with threshold times count gives the mean test without a rounding
    // division.
    return sum >= static_cast<long>(kThreshold) * count;
}

}  // namespace

void draw_time_code(GrayView luma, std::int64_t wall_us, std::uint32_t number, int cell) {
    if (cell < 4 || luma.width < kTimeCodeColumns * cell || luma.height < kTimeCodeRows * cell)
        throw std::invalid_argument("A time code of " + std::to_string(cell) + "-pixel cells does not fit a " +
                                    std::to_string(luma.width) + "x" + std::to_string(luma.height) + " picture");
    for (int column = 0; column < kTimeCodeColumns; ++column) fill_cell(luma, column, 0, cell, column % 2 == 0);
    const Payload bytes = encode_payload(wall_us, number);
    // Bit 17, for example, is bit 6 of byte 2 and lands in column 3 of row 2, as row 0 holds the
    // clock.
    for (int bit = 0; bit < kPayloadBytes * 8; ++bit) {
        const bool one = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
        fill_cell(luma, bit % kTimeCodeColumns, 1 + bit / kTimeCodeColumns, cell, one);
    }
}

std::optional<TimeCode> read_time_code(const GrayImage& luma) {
    if (luma.pixels.size() < static_cast<std::size_t>(luma.width) * luma.height) return std::nullopt;
    const auto cell = measure_cell(luma);
    // Keeps every sample that read_cell indexes inside the picture, as it does no bounds checks
    // itself.
    if (!cell || kTimeCodeRows * *cell > luma.height - 1 || kTimeCodeColumns * *cell > luma.width - 1) return std::nullopt;
    Payload bytes{};
    for (int bit = 0; bit < kPayloadBytes * 8; ++bit)
        if (read_cell(luma, *cell, bit % kTimeCodeColumns, 1 + bit / kTimeCodeColumns))
            bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (1 << (7 - bit % 8)));
    // Chance patterns can pass as a clock row, so nothing is decoded until the checksum matches.
    if (crc16_ccitt(bytes.data(), 12) != ((bytes[12] << 8) | bytes[13])) return std::nullopt;
    std::uint64_t wall = 0;
    std::uint32_t number = 0;
    for (int i = 0; i < 8; ++i) wall = (wall << 8) | bytes[i];
    for (int i = 8; i < 12; ++i) number = (number << 8) | bytes[i];
    return TimeCode{static_cast<std::int64_t>(wall), number};
}

int time_code_cell_for_width(int width) { return width < 640 ? 8 : 16; }

}  // namespace velkor::cameras
