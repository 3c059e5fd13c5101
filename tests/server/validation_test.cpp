/*
 * Checks how a JSON request body is tested against a RequestModel. validate_body yields either a
 * body completed with defaults and nulls or a list of errors, each with a type, a location and the
 * offending input; validation_failure turns that list into the HTTP answer. Two models serve the
 * tests: one with optional scalars only, and one with a required list, a default and a list of
 * integers.
 */
#include "velkor_tandrel/server/validation.hpp"

#include <gtest/gtest.h>
#include "tests/support/case_names.hpp"

namespace velkor::server {
namespace {

// Shaped like the connection request: every field optional.
RequestModel connect_model() {
    return RequestModel{"ConnectRequest",
                        {Field{"port", FieldType::String}, Field{"host", FieldType::String},
                         Field{"baudrate", FieldType::Integer}}};
}

// The third Field argument marks names as required, and the fourth gives speed its default of 1.5;
// ids has neither.
RequestModel required_list_model() {
    return RequestModel{"ListRequest", {Field{"names", FieldType::StringList, true},
                                        Field{"speed", FieldType::Number, false, 1.5},
                                        Field{"ids", FieldType::IntegerList}}};
}

TEST(Validation, EmptyObjectGivesEveryOptionalFieldAsNull) {
    auto result = validate_body(connect_model(), "{}");
    ASSERT_TRUE(result.body);
    // Comparing the dumped text also fixes the order: fields come out as the model declares them,
    // not alphabetically.
    EXPECT_EQ(result.body->dump(), R"({"port":null,"host":null,"baudrate":null})");
}

TEST(Validation, AbsentOptionalFieldTakesItsDefault) {
    auto result = validate_body(required_list_model(), R"({"names": []})");
    ASSERT_TRUE(result.body);
    EXPECT_EQ((*result.body)["speed"], 1.5);
}

TEST(Validation, UnknownFieldsAreIgnored) {
    auto result = validate_body(connect_model(), R"({"port": "/dev/ttyACM0", "colour": "red", "baudrate": 1000000})");
    ASSERT_TRUE(result.body);
    // The unknown "colour" is dropped without an error, while the absent host is still filled in
    // as null.
    EXPECT_EQ(result.body->dump(), R"({"port":"/dev/ttyACM0","host":null,"baudrate":1000000})");
}

TEST(Validation, IntegralRealsAndNumericTextBecomeIntegers) {
    auto result = validate_body(connect_model(), R"({"baudrate": 115200.0})");
    ASSERT_TRUE(result.body);
    // The type is checked because 115200.0 and 115200 compare equal as JSON numbers, so a value
    // check would not notice a missing conversion.
    EXPECT_TRUE((*result.body)["baudrate"].is_number_integer());
    result = validate_body(connect_model(), R"({"baudrate": "57600"})");
    ASSERT_TRUE(result.body);
    EXPECT_EQ((*result.body)["baudrate"], 57600);
}

struct Refusal {
    const char* body;
    const char* type;
    // The path to the fault: "body", then the field name, then the index for a list item.
    Json loc;
    // Chooses required_list_model() instead of connect_model(); being last with a default, it can
    // be left out of a row.
    bool list_model = false;
};

class RefusedBodies : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedBodies, GiveOneFieldLevelEntry) {
    const Refusal& refusal = GetParam();
    auto model = refusal.list_model ? required_list_model() : connect_model();
    auto result = validate_body(model, refusal.body);
    EXPECT_FALSE(result.body);
    // Stops the test here on a wrong count, since the lines below read the first entry.
    ASSERT_EQ(result.errors.size(), 1u) << result.errors.dump();
    const Json& entry = result.errors[0];
    EXPECT_EQ(entry["type"], refusal.type);
    EXPECT_EQ(entry["loc"], refusal.loc);
    EXPECT_TRUE(entry["msg"].is_string());
    EXPECT_TRUE(entry.contains("input"));
}

// The rows separate near misses for an integer field: 9600.5 is a number with a fraction
// (int_from_float), "fast" is text that cannot be read as a number (int_parsing), and true or [1]
// is the wrong kind of value altogether (int_type). A bad list item is located by its index from
// 0, so the 2 in ["a", 2] is reported at names, 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBodies,
    testing::Values(
        Refusal{"", "missing", Json::array({"body"})},
        Refusal{"{not json", "json_invalid", Json::array({"body"})},
        Refusal{"[1, 2]", "model_attributes_type", Json::array({"body"})},
        Refusal{"\"text\"", "model_attributes_type", Json::array({"body"})},
        Refusal{"null", "model_attributes_type", Json::array({"body"})},
        Refusal{R"({"baudrate": 9600.5})", "int_from_float", Json::array({"body", "baudrate"})},
        Refusal{R"({"baudrate": "fast"})", "int_parsing", Json::array({"body", "baudrate"})},
        Refusal{R"({"baudrate": true})", "int_type", Json::array({"body", "baudrate"})},
        Refusal{R"({"baudrate": [1]})", "int_type", Json::array({"body", "baudrate"})},
        Refusal{R"({"port": 3})", "string_type", Json::array({"body", "port"})},
        Refusal{R"({"port": {"a": 1}})", "string_type", Json::array({"body", "port"})},
        Refusal{R"({"speed": 1})", "missing", Json::array({"body", "names"}), true},
        Refusal{R"({"names": "a"})", "list_type", Json::array({"body", "names"}), true},
        Refusal{R"({"names": ["a", 2]})", "string_type", Json::array({"body", "names", 1}), true},
        Refusal{R"({"names": [], "speed": "quick"})", "float_parsing", Json::array({"body", "speed"}), true},
        Refusal{R"({"names": [], "ids": [1, 2.5]})", "int_from_float", Json::array({"body", "ids", 1}), true}),
    // "Case7IntTypeAtBaudrate": the refusal's type and where it points.
    [](const testing::TestParamInfo<Refusal>& info) {
        // The location ends in a number when a list item is at fault, and get<std::string>() would
        // throw on it. Those cases are called "item"; the index in front keeps their names
        // distinct.
        std::string where = info.param.loc.back().is_string() ? info.param.loc.back().get<std::string>() : "item";
        return velkor::testing_support::case_name("case " + std::to_string(info.index) + " " + info.param.type +
                                                  " at " + where);
    });

// Validation does not stop at the first bad field. The errors follow the model's order, so port is
// entry 0 and baudrate entry 2, and input returns the refused value unchanged.
TEST(Validation, EveryFailingFieldIsListed) {
    auto result = validate_body(connect_model(), R"({"port": 1, "host": false, "baudrate": 0.5})");
    ASSERT_EQ(result.errors.size(), 3u);
    EXPECT_EQ(result.errors[0]["loc"][1], "port");
    EXPECT_EQ(result.errors[2]["input"], 0.5);
}

TEST(Validation, DeepNestingIsRefusedAsMalformed) {
    // A parser that recursed once per bracket could exhaust the stack on this input. The expected
    // result is an ordinary json_invalid error, not the model_attributes_type that a well-formed
    // array receives.
    std::string deep(100000, '[');
    auto result = validate_body(connect_model(), deep);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0]["type"], "json_invalid");
    // The counterpart to the refusal: ten levels, properly closed, are still accepted.
    std::string within = std::string(10, '[') + std::string(10, ']');
    EXPECT_TRUE(parse_json_bounded(within));
}

TEST(Validation, FailureAnswerIs422WithDetailList) {
    auto result = validate_body(connect_model(), "");
    Response response = validation_failure(result.errors);
    EXPECT_EQ(response.status, 422);
    // The answer's body is text, so it is parsed again; the empty request body gave one "missing"
    // error, which appears as the first entry under "detail".
    EXPECT_EQ(Json::parse(response.body)["detail"][0]["msg"], "Field required");
}

}  // namespace
}  // namespace velkor::server
