// Thrift compact bytes of the page header and schema elements, the LIST structure of the
// schema, and the Arrow schema's framing and base64.
#include "velkor_tandrel/parquet/arrow_schema.hpp"
#include "velkor_tandrel/parquet/thrift_metadata.hpp"

#include <gtest/gtest.h>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>

namespace pq = velkor::parquet;
namespace th = velkor::parquet::thrift;
using Bytes = std::string;

namespace {
std::string compact_bytes(const th::SchemaElement& element) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer> out(buffer);
    // Writes the element alone, without a file footer around it, so the test can compare its bytes
    // one by one, including the closing stop byte.
    element.write(out);
    return buffer->getBufferAsString();
}
}  // namespace

TEST(ParquetThrift, DataPageHeaderHasCompactFieldsAndRleLevels) {
    th::DataPageHeader header{.uncompressed_page_size = 10, .compressed_page_size = 8, .num_values = 3};
    // type 0, sizes 10 and 8 (zigzag), data_page_header: 3 values, PLAIN, RLE, RLE.
    EXPECT_EQ(th::serialize(header), Bytes("\x15\x00\x15\x14\x15\x10\x2c\x15\x06\x15\x00\x15\x06\x15\x06\x00\x00", 17));
}

TEST(ParquetThrift, StringLeafCarriesUtf8AndTheStringLogicalType) {
    const th::SchemaElement element{"t", th::PhysicalType::byte_array, th::Repetition::optional, std::nullopt,
                                    th::ConvertedType::utf8, th::LogicalKind::string};
    // Unset fields leave no bytes, only a larger step: 25 after the name skips the child count.
    // The logical type is a struct holding an empty struct, so three stop bytes follow 1c.
    EXPECT_EQ(compact_bytes(element), Bytes("\x15\x0c\x25\x02\x18\x01t\x25\x00\x4c\x1c\x00\x00\x00", 14));
}

TEST(ParquetThrift, ListsBecomeThreeLevelGroupsPerNesting) {
    const pq::Schema schema({pq::Column::int64("i"), pq::Column::list("m", pq::LeafType::float64, 2)});
    const auto elements = th::schema_elements(schema);
    // The root, "i" and "m", plus a "list" and "element" pair for each of the two nesting levels.
    ASSERT_EQ(elements.size(), 7u);
    EXPECT_EQ(elements[0].name, "schema");
    // Counts the top-level columns, not the leaves or all the elements below the root.
    EXPECT_EQ(elements[0].num_children, 2);
    const std::vector<std::pair<std::string, th::Repetition>> expected{
        {"i", th::Repetition::optional},      {"m", th::Repetition::optional},
        {"list", th::Repetition::repeated},   {"element", th::Repetition::optional},
        {"list", th::Repetition::repeated},   {"element", th::Repetition::optional}};
    for (size_t i = 0; i < expected.size(); ++i) {
        // The elements are in depth-first order, and the + 1 steps over the root.
        EXPECT_EQ(elements[i + 1].name, expected[i].first) << i;
        EXPECT_EQ(elements[i + 1].repetition, expected[i].second) << i;
    }
    EXPECT_EQ(elements[2].converted_type, th::ConvertedType::list);
    // Element 4 is the first "element", which is itself the inner list, so it is marked as a list
    // too; only the last one has a physical type.
    EXPECT_EQ(elements[4].logical, th::LogicalKind::list);
    EXPECT_EQ(elements[6].type, th::PhysicalType::float64);
    // The path leaves out the root's name, "schema".
    EXPECT_EQ(th::leaf_path(schema.columns()[1]),
              (std::vector<std::string>{"m", "list", "element", "list", "element"}));
}

TEST(ArrowSchema, MessageIsFramedWithContinuationAndPaddedLength) {
    const pq::Schema schema({pq::Column::float32_fixed_list("action", 6), pq::Column::string("task")});
    const std::string message = pq::arrow_schema_message(schema, {{"pandas", "{}"}});
    ASSERT_GT(message.size(), 8u);
    // The frame is four ff bytes, a little-endian length of four bytes and then the message.
    EXPECT_EQ(message.substr(0, 4), Bytes("\xff\xff\xff\xff", 4));
    uint32_t length = 0;
    for (int byte = 3; byte >= 0; --byte) length = (length << 8) | static_cast<uint8_t>(message[4 + byte]);
    // The length leaves out the 8 bytes of the frame but includes the padding: a message of 264
    // bytes in all would state 256.
    EXPECT_EQ(length, message.size() - 8);
    EXPECT_EQ(message.size() % 8, 0u);
}

TEST(ArrowSchema, Base64MatchesTheStandardVectors) {
    // One, two and three input bytes cover both paddings and none. The last case gives '/' and has
    // the high bits set, so bytes widened with their sign would come out wrong.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(pq::base64_encode(bytes), text);
}
