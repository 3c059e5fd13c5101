/*
 * Checks the text forms of numbers, lists and JSON values, which follow Python's repr, and plain
 * rounding to two decimals. Each case compares exact text, so a change in digits, exponent style
 * or quotes shows up here.
 */
#include "velkor_tandrel/common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor {
namespace {

TEST(PyFloat, WritesShortestRoundTripFormKeepingThePoint) {
    // The cases sit on both sides of the switch to exponents: 0.0001 stays plain and 1e-05 does
    // not, and 1e16 has an exponent of its own.
    const std::pair<double, const char*> cases[] = {
        {180.0, "180.0"},   {92.109375, "92.109375"}, {-180.0, "-180.0"}, {0.0, "0.0"},
        {-0.0, "-0.0"},     {0.1, "0.1"},             {1e-05, "1e-05"},   {0.0001, "0.0001"},
        {1e16, "1e+16"},    {123456789012345.0, "123456789012345.0"},     {2.5e-7, "2.5e-07"},
        {179.912109375, "179.912109375"},             {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(py_float(value), text) << text;
    EXPECT_EQ(py_float(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(py_float(std::nan("")), "nan");
}

TEST(PyFloat32, WritesTheShortestTextThatReadsBackToTheFloat) {
    // Floats near 52 lie about 0.0000038 apart. Dropping the last digit, to -52.38281, would be
    // off by 0.0000025 and read back as a neighbour.
    EXPECT_EQ(py_float32(-52.3828125f), "-52.382812");  // fewest digits that read back as this float
    EXPECT_EQ(py_float32(0.1f), "0.1");
    EXPECT_EQ(py_float32(270.0f), "270.0");
}

TEST(PyRepr, WritesRecordsAndListsInBraceAndBracketForm) {
    const Json result = {{"action", "joint_move"}, {"joint", 0}, {"delta", 5.0}, {"success", true}};
    // The keys are not in alphabetical order, so Json has to keep the order of insertion.
    EXPECT_EQ(py_repr(result), "{'action': 'joint_move', 'joint': 0, 'delta': 5.0, 'success': True}");
    EXPECT_EQ(py_list(std::vector<double>{180.0, 92.109375, 0.52734375}), "[180.0, 92.109375, 0.52734375]");
    EXPECT_EQ(py_list(std::vector<std::vector<double>>{{-180.0, 180.0}}), "[[-180.0, 180.0]]");
    EXPECT_EQ(py_list(std::vector<std::string>{"90.00°", "0.00°"}), "['90.00°', '0.00°']");
    EXPECT_EQ(py_repr(Json::array()), "[]");
    EXPECT_EQ(py_repr(Json(nullptr)), "None");
    // Text that holds a single quote is put in double quotes instead of being escaped.
    EXPECT_EQ(py_repr(Json("it's")), "\"it's\"");
}

TEST(Fixed2, RoundsToTwoDecimals) {
    EXPECT_EQ(fixed2(90.0), "90.00");
    // The sign stays although the digits round to zero.
    EXPECT_EQ(fixed2(-0.004), "-0.00");
    EXPECT_EQ(fixed2(12.345678), "12.35");
}

}  // namespace
}  // namespace velkor
