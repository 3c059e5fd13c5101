#pragma once
// The parts of Parquet's Thrift metadata this writer fills in, each with a `write` that
// emits its fields under the field ids of parquet.thrift. `serialize_*` turn them into
// the compact protocol's bytes for a page header or the footer.
// Thread: plain values and free functions; any thread.
#include "velkor_tandrel/parquet/schema.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace apache::thrift::protocol {
class TProtocol;
}

namespace velkor::parquet::thrift {

using Protocol = apache::thrift::protocol::TProtocol;

// Enum values of parquet.thrift.
enum class PhysicalType : int32_t { int64 = 2, float32 = 4, float64 = 5, byte_array = 6 };
enum class Repetition : int32_t { required = 0, optional = 1, repeated = 2 };
enum class ConvertedType : int32_t { utf8 = 0, list = 3 };
enum class LogicalKind { none, string, list };
constexpr int32_t encoding_plain = 0;
constexpr int32_t encoding_rle = 3;
constexpr int32_t codec_snappy = 1;
constexpr int32_t page_type_data = 0;

struct Statistics {
    std::optional<int64_t> null_count;
    std::optional<std::string> max_value;
    std::optional<std::string> min_value;
    void write(Protocol& protocol) const;
};

// A version 1 data page: PLAIN values, RLE levels.
struct DataPageHeader {
    int32_t uncompressed_page_size = 0;
    int32_t compressed_page_size = 0;
    int32_t num_values = 0;
    void write(Protocol& protocol) const;
};

struct SchemaElement {
    std::string name;
    std::optional<PhysicalType> type;
    std::optional<Repetition> repetition;
    std::optional<int32_t> num_children;
    std::optional<ConvertedType> converted_type;
    LogicalKind logical = LogicalKind::none;
    void write(Protocol& protocol) const;
};

struct ColumnMetaData {
    PhysicalType type = PhysicalType::int64;
    std::vector<std::string> path_in_schema;
    int64_t num_values = 0;
    int64_t total_uncompressed_size = 0;
    int64_t total_compressed_size = 0;
    int64_t data_page_offset = 0;
    std::optional<Statistics> statistics;
    void write(Protocol& protocol) const;
};

struct RowGroup {
    std::vector<ColumnMetaData> columns;  // one column chunk each, in schema order
    int64_t total_byte_size = 0;
    int64_t num_rows = 0;
    int64_t file_offset = 0;
    int64_t total_compressed_size = 0;
    int16_t ordinal = 0;
    void write(Protocol& protocol) const;
};

struct FileMetaData {
    std::vector<SchemaElement> schema;  // depth first, the root first
    int64_t num_rows = 0;
    std::vector<RowGroup> row_groups;
    KeyValueList key_value_metadata;
    std::string created_by;
    int32_t leaf_columns = 0;  // one type-defined column order each
    void write(Protocol& protocol) const;
};

std::string serialize(const DataPageHeader& header);
std::string serialize(const FileMetaData& metadata);

// The schema elements of `schema` under a root, lists as the three-level LIST structure
// (`optional group name (LIST) { repeated group list { optional ... element } }`).
std::vector<SchemaElement> schema_elements(const Schema& schema);
// The path of each leaf column: name, then "list", "element" per list level.
std::vector<std::string> leaf_path(const Column& column);
PhysicalType physical_type(LeafType leaf);

}  // namespace velkor::parquet::thrift
