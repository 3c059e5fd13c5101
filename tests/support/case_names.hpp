#pragma once
// Readable names for the cases of parameterised tests, so that a failing case reads
// "Cases/Mapping.LeaderPoseBecomesFollowerGoals/RangeOntoRangeMiddle" in the test list
// instead of the bytes of its parameter.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace velkor::testing_support {

// "0 range onto range, middle" -> "0RangeOntoRangeMiddle": words joined, each capitalised,
// everything but letters and digits left out (the only characters a test name may hold).
inline std::string case_name(std::string_view text) {
    std::string name;
    bool word_start = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte)) {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(byte)) : c;
        word_start = false;
    }
    return name.empty() ? "Case" : name;
}

// For INSTANTIATE_TEST_SUITE_P: each case named after its `what` text.
struct NamedByWhat {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return case_name(info.param.what);
    }
};

}  // namespace velkor::testing_support
