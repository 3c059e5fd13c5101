// Levels, the hybrid level encoding, PLAIN values and min/max bytes against literal bytes.
#include "velkor_tandrel/parquet/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace pq = velkor::parquet;
using Bytes = std::string;

TEST(ParquetLevels, ScalarColumnsHaveOnlyFullDefinitionLevels) {
    // A scalar column is optional and has no list around it, so the definition level is 1 for a
    // present value, and with nothing to repeat the repetition levels are left out rather than
    // filled with zeroes.
    const pq::Levels levels = pq::compute_levels(pq::ColumnValues(std::vector<int64_t>{4, 5, 6}));
    EXPECT_TRUE(levels.repetition.empty());
    EXPECT_EQ(levels.definition, (std::vector<uint8_t>{1, 1, 1}));
}

TEST(ParquetLevels, FixedListsRepeatAtLevelOneAfterEachRowStart) {
    const pq::Levels levels =
        pq::compute_levels(pq::ColumnValues(std::vector<std::array<float, 2>>{{1, 2}, {3, 4}}));
    // Zero opens a row and 1 continues its list. Definition 3 counts the optional column, the
    // repeated list entry and the optional element, all of them present here.
    EXPECT_EQ(levels.repetition, (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(levels.definition, (std::vector<uint8_t>{3, 3, 3, 3}));
}

TEST(ParquetLevels, EmptyListsAtEachLevelGetTheirOwnDefinitionLevel) {
    // Rows: [[1, 2], []], [], [[3]]
    const std::vector<std::vector<std::vector<double>>> rows{{{1, 2}, {}}, {}, {{3}}};
    const pq::Levels levels = pq::compute_levels(pq::ColumnValues(rows));
    // Five slots come from only three leaf values, because an empty list still takes one slot. In
    // order they are 1 (0, 5), 2 (2, 5), the empty inner list (1, 3), the empty row (0, 1) and 3
    // (0, 5), as repetition and definition.
    EXPECT_EQ(levels.repetition, (std::vector<uint8_t>{0, 2, 1, 0, 0}));
    EXPECT_EQ(levels.definition, (std::vector<uint8_t>{5, 5, 3, 1, 5}));
}

TEST(ParquetColumnValues, NestedContainersBecomeOffsetsPerLevel) {
    const std::vector<std::vector<std::vector<double>>> rows{{{1, 2}, {}}, {}, {{3}}};
    const pq::ColumnValues values(rows);
    EXPECT_EQ(values.rows(), 3u);
    // Entry i to entry i + 1 is the span of list i one level down. Row 0 holds inner lists 0 to 2,
    // row 1 holds none (2 to 2) and row 2 holds the last one; the second level cuts the leaves the
    // same way.
    EXPECT_EQ(values.offsets[0], (std::vector<uint32_t>{0, 2, 2, 3}));
    EXPECT_EQ(values.offsets[1], (std::vector<uint32_t>{0, 2, 2, 3}));
    EXPECT_EQ(std::get<std::vector<double>>(values.leaves), (std::vector<double>{1, 2, 3}));
}

struct LevelCase {
    std::vector<uint8_t> levels;
    int max_level;
    Bytes expected;
};

TEST(ParquetLevels, EncodesRunsWithTheBitWidthOfTheMaximum) {
    // A run is a varint of count << 1, then the value in as few bytes as the bit width needs.
    // Three ones give 3 << 1 = 6 and then 1; a hundred sevens give 200, which is c8 01. No total
    // length precedes the runs, so no levels give no bytes.
    const std::vector<LevelCase> cases{
        {{}, 1, ""},
        {{1, 1, 1}, 1, Bytes("\x06\x01", 2)},
        {{0, 1, 1, 1, 1, 1}, 1, Bytes("\x02\x00\x0a\x01", 4)},
        {{3, 3, 1}, 3, Bytes("\x04\x03\x02\x01", 4)},
        {std::vector<uint8_t>(100, 7), 7, Bytes("\xc8\x01\x07", 3)},  // the count as a two-byte varint
    };
    for (const LevelCase& c : cases) EXPECT_EQ(pq::encode_levels(c.levels, c.max_level), c.expected);
}

TEST(ParquetPlain, EncodesLittleEndianNumbersAndLengthPrefixedStrings) {
    // The literals hold NUL bytes, so Bytes needs the explicit length; built from the pointer
    // alone it would stop at the first one.
    EXPECT_EQ(pq::encode_plain(std::vector<int64_t>{1, -2}),
              Bytes("\x01\0\0\0\0\0\0\0\xfe\xff\xff\xff\xff\xff\xff\xff", 16));
    EXPECT_EQ(pq::encode_plain(std::vector<float>{1.0f}), Bytes("\x00\x00\x80\x3f", 4));
    EXPECT_EQ(pq::encode_plain(std::vector<double>{-2.0}), Bytes("\0\0\0\0\0\0\0\xc0", 8));
    // The prefix is four bytes and an empty string still has one: 4 + 2 + 4 = 10 bytes.
    EXPECT_EQ(pq::encode_plain(std::vector<std::string>{"ab", ""}), Bytes("\x02\0\0\0ab\0\0\0\0", 10));
}

TEST(ParquetStatistics, FloatMinMaxSkipNanAndSignTheZeroes) {
    // The smallest number here is +0.0, yet the bound is written as -0.0, with the sign bit in the
    // last byte; an upper bound of zero becomes +0.0. The range then covers both zeroes whichever
    // one the data held. With nothing but NaN there is no range at all.
    const auto range = pq::min_max(std::vector<float>{0.0f, std::nanf(""), 2.0f});
    ASSERT_TRUE(range);
    EXPECT_EQ(range->min, Bytes("\x00\x00\x00\x80", 4));  // -0.0
    EXPECT_EQ(range->max, Bytes("\x00\x00\x00\x40", 4));  // 2.0
    const auto upper_zero = pq::min_max(std::vector<double>{-1.0, -0.0});
    ASSERT_TRUE(upper_zero);
    EXPECT_EQ(upper_zero->max, Bytes(8, '\0'));  // +0.0
    EXPECT_FALSE(pq::min_max(std::vector<double>{std::nan("")}));
}

TEST(ParquetStatistics, IntegersOrderSignedAndStringsByUnsignedBytes) {
    const auto integers = pq::min_max(std::vector<int64_t>{7, std::numeric_limits<int64_t>::min(), 3});
    ASSERT_TRUE(integers);
    EXPECT_EQ(integers->min, Bytes("\0\0\0\0\0\0\0\x80", 8));
    EXPECT_EQ(integers->max, Bytes("\x07\0\0\0\0\0\0\0", 8));
    // As a signed char \xff would be -1 and sort below "a". The string bounds are the bare bytes,
    // without the length prefix that PLAIN values carry.
    const auto strings = pq::min_max(std::vector<std::string>{"b", "\xff", "a"});
    ASSERT_TRUE(strings);
    EXPECT_EQ(strings->min, "a");
    EXPECT_EQ(strings->max, "\xff");
    EXPECT_FALSE(pq::min_max(std::vector<std::string>{}));
}
