#pragma once
// Page contents: repetition and definition levels computed from a column's list offsets,
// levels in the RLE/bit-packed hybrid encoding, values in PLAIN encoding, and the
// column chunk's min/max statistics.
// Thread: free functions without shared state; any thread.
#include "velkor_tandrel/parquet/column_values.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::parquet {

// One entry per slot a reader reassembles: a present leaf (definition level = depth*2+1)
// or an empty list (a lower level). `repetition` is empty for a column without lists.
struct Levels {
    std::vector<uint8_t> repetition;
    std::vector<uint8_t> definition;
};
Levels compute_levels(const ColumnValues& values);

// The hybrid encoding of `levels` with the bit width that `max_level` needs, as runs of
// equal values (no length prefix).
std::string encode_levels(const std::vector<uint8_t>& levels, int max_level);

// PLAIN: little-endian numbers, strings as a 4-byte little-endian length and the bytes.
std::string encode_plain(const LeafValues& values);

// Min and max in PLAIN bytes (strings without the length), ordered as Parquet's type-defined
// order says: signed integers, IEEE numbers without NaN (a zero minimum is written as -0.0
// and a zero maximum as +0.0), strings byte by byte. Empty when there is no value to order.
struct MinMax {
    std::string min;
    std::string max;
};
std::optional<MinMax> min_max(const LeafValues& values);

void append_u32_le(std::string& out, uint32_t value);
void append_u64_le(std::string& out, uint64_t value);
void append_varint(std::string& out, uint64_t value);

}  // namespace velkor::parquet
