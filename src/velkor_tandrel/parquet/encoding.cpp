/*
 * Turns the flattened values of a column into the byte strings a Parquet data page is made of. The
 * list offsets are walked row by row to produce repetition and definition levels, which are then
 * run-length encoded, while the leaves are written separately in their stored order. Levels and
 * leaves must come from the same ColumnValues, since a reader pairs each slot at the full
 * definition level with the next leaf.
 */
#include "velkor_tandrel/parquet/encoding.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace velkor::parquet {
namespace {

// Walks one list item at `level` (0 = the row's outermost list) and appends its slots.
void walk(const ColumnValues& values, size_t level, size_t index, uint8_t repetition, Levels& out) {
    const auto depth = static_cast<size_t>(values.depth());
    if (level == depth) {
        if (depth > 0) out.repetition.push_back(repetition);
        // Each list level adds two definition levels, its optional group and its repeated one, and
        // the optional leaf adds one: 1 without lists, 3 for one list level, 5 for two.
        out.definition.push_back(static_cast<uint8_t>(2 * depth + 1));
        return;
    }
    const uint32_t begin = values.offsets[level][index];
    const uint32_t end = values.offsets[level][index + 1];
    if (begin == end) {
        // The list exists but holds nothing: its optional group is defined, its repeated one not.
        out.repetition.push_back(repetition);
        out.definition.push_back(static_cast<uint8_t>(2 * level + 1));
        return;
    }
    // The first child starts where its parent starts and inherits its repetition level; later ones
    // repeat at this list's own level. The row [[1, 2], [3]] gives repetition 0, 2, 1.
    for (uint32_t child = begin; child < end; ++child)
        walk(values, level + 1, child, child == begin ? repetition : static_cast<uint8_t>(level + 1), out);
}

template <class T>
void append_number(std::string& out, T value) {
    if constexpr (sizeof(T) == 4) {
        append_u32_le(out, std::bit_cast<uint32_t>(value));
    } else {
        append_u64_le(out, std::bit_cast<uint64_t>(value));
    }
}

template <class T>
std::optional<MinMax> numeric_min_max(const std::vector<T>& values) {
    std::optional<T> low;
    std::optional<T> high;
    for (T value : values) {
        if constexpr (std::is_floating_point_v<T>) {
            // A comparison with NaN is false, so a NaN taken as the first value would stay as both
            // bounds. If all values are NaN there is no range at all.
            if (std::isnan(value)) continue;
        }
        if (!low || value < *low) low = value;
        if (!high || value > *high) high = value;
    }
    if (!low) return std::nullopt;
    if constexpr (std::is_floating_point_v<T>) {
        // Both zeros compare equal, so whichever came first would be kept. Fixing the signs makes
        // the range cover both: {0.0, 2.0} has the minimum -0.0.
        if (*low == 0) low = -T{0};
        if (*high == 0) high = T{0};
    }
    MinMax result;
    append_number(result.min, *low);
    append_number(result.max, *high);
    return result;
}

}  // namespace

Levels compute_levels(const ColumnValues& values) {
    Levels levels;
    // Repetition level 0 marks the start of a new row.
    for (size_t row = 0; row < values.rows(); ++row) walk(values, 0, row, 0, levels);
    return levels;
}

// Each run is a varint of its length times two, then the level in as few whole bytes as the bit
// width needs. With max_level 3, twelve levels of 3 become 0x18 0x03.
std::string encode_levels(const std::vector<uint8_t>& levels, int max_level) {
    const int bit_width = std::bit_width(static_cast<unsigned>(max_level));
    const int value_bytes = (bit_width + 7) / 8;
    std::string out;
    for (size_t start = 0; start < levels.size();) {
        size_t end = start;
        while (end < levels.size() && levels[end] == levels[start]) ++end;
        append_varint(out, static_cast<uint64_t>(end - start) << 1);  // low bit 0: a repeated run
        for (int byte = 0; byte < value_bytes; ++byte) out.push_back(static_cast<char>(levels[start] >> (8 * byte)));
        start = end;
    }
    return out;
}

std::string encode_plain(const LeafValues& values) {
    std::string out;
    std::visit(
        [&out](const auto& typed) {
            using T = typename std::decay_t<decltype(typed)>::value_type;
            for (const T& value : typed) {
                if constexpr (std::is_same_v<T, std::string>) {
                    append_u32_le(out, static_cast<uint32_t>(value.size()));
                    out += value;
                } else {
                    append_number(out, value);
                }
            }
        },
        values);
    return out;
}

std::optional<MinMax> min_max(const LeafValues& values) {
    return std::visit(
        [](const auto& typed) -> std::optional<MinMax> {
            using T = typename std::decay_t<decltype(typed)>::value_type;
            if constexpr (std::is_same_v<T, std::string>) {
                if (typed.empty()) return std::nullopt;
                // std::string compares through char_traits, byte by byte as unsigned values.
                auto [low, high] = std::minmax_element(typed.begin(), typed.end());
                return MinMax{*low, *high};
            } else {
                return numeric_min_max(typed);
            }
        },
        values);
}

void append_u32_le(std::string& out, uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) out.push_back(static_cast<char>(value >> (8 * byte)));
}

void append_u64_le(std::string& out, uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) out.push_back(static_cast<char>(value >> (8 * byte)));
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02.
void append_varint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

}  // namespace velkor::parquet
