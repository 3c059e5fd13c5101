#include "velkor_tandrel/parquet/thrift_metadata.hpp"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>

namespace velkor::parquet::thrift {
namespace {

using apache::thrift::protocol::TType;
namespace protocol = apache::thrift::protocol;

void field_i32(Protocol& out, int16_t id, int32_t value) {
    out.writeFieldBegin("", protocol::T_I32, id);
    out.writeI32(value);
    out.writeFieldEnd();
}

void field_i64(Protocol& out, int16_t id, int64_t value) {
    out.writeFieldBegin("", protocol::T_I64, id);
    out.writeI64(value);
    out.writeFieldEnd();
}

void field_binary(Protocol& out, int16_t id, const std::string& value) {
    out.writeFieldBegin("", protocol::T_STRING, id);
    out.writeBinary(value);
    out.writeFieldEnd();
}

template <class T>
void field_struct(Protocol& out, int16_t id, const T& value) {
    out.writeFieldBegin("", protocol::T_STRUCT, id);
    value.write(out);
    out.writeFieldEnd();
}

// An empty struct: the members of Thrift unions such as LogicalType's StringType.
void field_empty_struct(Protocol& out, int16_t id) {
    out.writeFieldBegin("", protocol::T_STRUCT, id);
    out.writeStructBegin("");
    out.writeFieldStop();
    out.writeStructEnd();
    out.writeFieldEnd();
}

template <class T, class WriteItem>
void field_list(Protocol& out, int16_t id, TType item_type, const std::vector<T>& items, WriteItem write_item) {
    out.writeFieldBegin("", protocol::T_LIST, id);
    out.writeListBegin(item_type, static_cast<uint32_t>(items.size()));
    for (const T& item : items) write_item(item);
    out.writeListEnd();
    out.writeFieldEnd();
}

void write_key_value(Protocol& out, const KeyValue& entry) {
    out.writeStructBegin("KeyValue");
    field_binary(out, 1, entry.key);
    field_binary(out, 2, entry.value);
    out.writeFieldStop();
    out.writeStructEnd();
}

template <class T>
std::string serialize_struct(const T& value) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer> out(buffer);
    value.write(out);
    return buffer->getBufferAsString();
}

void append_column_elements(const Column& column, std::vector<SchemaElement>& out) {
    std::string name = column.name;
    for (int level = 0; level < column.depth(); ++level) {
        out.push_back({name, std::nullopt, Repetition::optional, 1, ConvertedType::list, LogicalKind::list});
        out.push_back({"list", std::nullopt, Repetition::repeated, 1, std::nullopt, LogicalKind::none});
        name = "element";
    }
    const bool text = column.leaf == LeafType::string;
    out.push_back({name, physical_type(column.leaf), Repetition::optional, std::nullopt,
                   text ? std::optional(ConvertedType::utf8) : std::nullopt,
                   text ? LogicalKind::string : LogicalKind::none});
}

}  // namespace

void Statistics::write(Protocol& out) const {
    out.writeStructBegin("Statistics");
    if (null_count) field_i64(out, 3, *null_count);
    if (max_value) field_binary(out, 5, *max_value);
    if (min_value) field_binary(out, 6, *min_value);
    out.writeFieldStop();
    out.writeStructEnd();
}

void DataPageHeader::write(Protocol& out) const {
    out.writeStructBegin("PageHeader");
    field_i32(out, 1, page_type_data);
    field_i32(out, 2, uncompressed_page_size);
    field_i32(out, 3, compressed_page_size);
    out.writeFieldBegin("data_page_header", protocol::T_STRUCT, 5);
    out.writeStructBegin("DataPageHeader");
    field_i32(out, 1, num_values);
    field_i32(out, 2, encoding_plain);
    field_i32(out, 3, encoding_rle);  // definition levels
    field_i32(out, 4, encoding_rle);  // repetition levels
    out.writeFieldStop();
    out.writeStructEnd();
    out.writeFieldEnd();
    out.writeFieldStop();
    out.writeStructEnd();
}

void SchemaElement::write(Protocol& out) const {
    out.writeStructBegin("SchemaElement");
    if (type) field_i32(out, 1, static_cast<int32_t>(*type));
    if (repetition) field_i32(out, 3, static_cast<int32_t>(*repetition));
    field_binary(out, 4, name);
    if (num_children) field_i32(out, 5, *num_children);
    if (converted_type) field_i32(out, 6, static_cast<int32_t>(*converted_type));
    if (logical != LogicalKind::none) {
        out.writeFieldBegin("logicalType", protocol::T_STRUCT, 10);
        out.writeStructBegin("LogicalType");
        field_empty_struct(out, logical == LogicalKind::string ? 1 : 3);
        out.writeFieldStop();
        out.writeStructEnd();
        out.writeFieldEnd();
    }
    out.writeFieldStop();
    out.writeStructEnd();
}

void ColumnMetaData::write(Protocol& out) const {
    out.writeStructBegin("ColumnMetaData");
    field_i32(out, 1, static_cast<int32_t>(type));
    field_list(out, 2, protocol::T_I32, std::vector<int32_t>{encoding_plain, encoding_rle},
               [&out](int32_t encoding) { out.writeI32(encoding); });
    field_list(out, 3, protocol::T_STRING, path_in_schema, [&out](const std::string& part) { out.writeBinary(part); });
    field_i32(out, 4, codec_snappy);
    field_i64(out, 5, num_values);
    field_i64(out, 6, total_uncompressed_size);
    field_i64(out, 7, total_compressed_size);
    field_i64(out, 9, data_page_offset);
    if (statistics) field_struct(out, 12, *statistics);
    out.writeFieldStop();
    out.writeStructEnd();
}

void RowGroup::write(Protocol& out) const {
    out.writeStructBegin("RowGroup");
    field_list(out, 1, protocol::T_STRUCT, columns, [&out](const ColumnMetaData& column) {
        out.writeStructBegin("ColumnChunk");
        field_i64(out, 2, column.data_page_offset);  // file_offset: where the chunk starts
        field_struct(out, 3, column);
        out.writeFieldStop();
        out.writeStructEnd();
    });
    field_i64(out, 2, total_byte_size);
    field_i64(out, 3, num_rows);
    field_i64(out, 5, file_offset);
    field_i64(out, 6, total_compressed_size);
    out.writeFieldBegin("ordinal", protocol::T_I16, 7);
    out.writeI16(ordinal);
    out.writeFieldEnd();
    out.writeFieldStop();
    out.writeStructEnd();
}

void FileMetaData::write(Protocol& out) const {
    out.writeStructBegin("FileMetaData");
    field_i32(out, 1, 2);  // version: a format 2 file (logical types, min_value/max_value)
    field_list(out, 2, protocol::T_STRUCT, schema, [&out](const SchemaElement& element) { element.write(out); });
    field_i64(out, 3, num_rows);
    field_list(out, 4, protocol::T_STRUCT, row_groups, [&out](const RowGroup& group) { group.write(out); });
    if (!key_value_metadata.empty())
        field_list(out, 5, protocol::T_STRUCT, key_value_metadata,
                   [&out](const KeyValue& entry) { write_key_value(out, entry); });
    field_binary(out, 6, created_by);
    // Column orders tell readers that min_value/max_value follow each type's own order.
    field_list(out, 7, protocol::T_STRUCT, std::vector<int>(leaf_columns), [&out](int) {
        out.writeStructBegin("ColumnOrder");
        field_empty_struct(out, 1);
        out.writeFieldStop();
        out.writeStructEnd();
    });
    out.writeFieldStop();
    out.writeStructEnd();
}

std::string serialize(const DataPageHeader& header) { return serialize_struct(header); }
std::string serialize(const FileMetaData& metadata) { return serialize_struct(metadata); }

std::vector<SchemaElement> schema_elements(const Schema& schema) {
    std::vector<SchemaElement> elements;
    elements.push_back({"schema", std::nullopt, std::nullopt, static_cast<int32_t>(schema.columns().size()),
                        std::nullopt, LogicalKind::none});
    for (const Column& column : schema.columns()) append_column_elements(column, elements);
    return elements;
}

std::vector<std::string> leaf_path(const Column& column) {
    std::vector<std::string> path{column.name};
    for (int level = 0; level < column.depth(); ++level) {
        path.push_back("list");
        path.push_back("element");
    }
    return path;
}

PhysicalType physical_type(LeafType leaf) {
    switch (leaf) {
        case LeafType::int64: return PhysicalType::int64;
        case LeafType::float32: return PhysicalType::float32;
        case LeafType::float64: return PhysicalType::float64;
        case LeafType::string: return PhysicalType::byte_array;
    }
    return PhysicalType::int64;
}

}  // namespace velkor::parquet::thrift
