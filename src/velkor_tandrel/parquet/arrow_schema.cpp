/*
 * Describes a Parquet schema as an Arrow Schema message, writing the FlatBuffers tables by slot
 * number. Every column becomes a Field table, the fields are gathered in a Schema table, and that
 * becomes the header of a Message, which is then padded and framed. The base64 function turns such
 * bytes into text for the file footer. FlatBuffers cannot build one object inside another, so
 * strings, vectors and child tables are finished before the table that points to them is started.
 */
#include "velkor_tandrel/parquet/arrow_schema.hpp"

#include "velkor_tandrel/parquet/encoding.hpp"

#include <flatbuffers/flatbuffers.h>

#include <vector>

namespace velkor::parquet {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::uoffset_t;
using TableOffset = Offset<void>;

// Table field slots: a field's vtable slot is 4 + 2 * (its index in the .fbs table, a union
// counting twice for its type byte and its value).
constexpr flatbuffers::voffset_t slot(int field_index) { return static_cast<flatbuffers::voffset_t>(4 + 2 * field_index); }

// Type union members (Schema.fbs) and other enum values.
enum ArrowType : uint8_t { type_int = 2, type_floating_point = 3, type_utf8 = 5, type_list = 12, type_fixed_size_list = 16 };
constexpr int16_t precision_single = 1;
constexpr int16_t precision_double = 2;
constexpr uint8_t header_schema = 1;     // MessageHeader.Schema
// The enum counts from 0 for V1, so V5 is 4.
constexpr int16_t metadata_version_v5 = 4;

// EndTable returns a bare number; wrapping it as Offset<void> lets tables of different kinds pass
// through the same helpers and vectors.
TableOffset end_table(FlatBufferBuilder& builder, uoffset_t start) { return TableOffset(builder.EndTable(start)); }

Offset<flatbuffers::Vector<Offset<void>>> key_values(FlatBufferBuilder& builder, const KeyValueList& entries) {
    std::vector<TableOffset> tables;
    for (const KeyValue& entry : entries) {
        auto key = builder.CreateString(entry.key);
        auto value = builder.CreateString(entry.value);
        const uoffset_t start = builder.StartTable();
        builder.AddOffset(slot(0), key);
        builder.AddOffset(slot(1), value);
        tables.push_back(end_table(builder, start));
    }
    return builder.CreateVector(tables);
}

// The type table of a leaf, and its union tag.
std::pair<uint8_t, TableOffset> leaf_type(FlatBufferBuilder& builder, LeafType leaf) {
    // One table is open for all cases, so every way out must end it exactly once. The string case
    // leaves the switch and ends it without fields, because Utf8 has none.
    const uoffset_t start = builder.StartTable();
    switch (leaf) {
        case LeafType::int64:
            builder.AddElement<int32_t>(slot(0), 64, 0);   // bitWidth
            builder.AddElement<uint8_t>(slot(1), 1, 0);    // is_signed
            return {type_int, end_table(builder, start)};
        case LeafType::float32:
            builder.AddElement<int16_t>(slot(0), precision_single, 0);
            return {type_floating_point, end_table(builder, start)};
        case LeafType::float64:
            builder.AddElement<int16_t>(slot(0), precision_double, 0);
            return {type_floating_point, end_table(builder, start)};
        case LeafType::string: break;
    }
    return {type_utf8, end_table(builder, start)};
}

// Calls itself once per list level, so the innermost field is built first. With list_sizes {0, 6}
// the result is a variable list whose "item" is a fixed-size list of 6, whose "item" is the leaf.
// Only the outermost field gets the column's name and metadata.
TableOffset field(FlatBufferBuilder& builder, const std::string& name, const Column& column, int level,
                  const KeyValueList& metadata) {
    std::vector<TableOffset> children;
    uint8_t tag = 0;
    TableOffset type;
    if (level == column.depth()) {
        std::tie(tag, type) = leaf_type(builder, column.leaf);
    } else {
        children.push_back(field(builder, "item", column, level + 1, {}));
        const int32_t size = column.list_sizes[level];
        const uoffset_t start = builder.StartTable();
        // A size of 0 means a variable-length list: its type table stays empty, and only the tag
        // below tells the two list kinds apart.
        if (size > 0) builder.AddElement<int32_t>(slot(0), size, 0);  // listSize
        type = end_table(builder, start);
        tag = size > 0 ? type_fixed_size_list : type_list;
    }
    auto name_offset = builder.CreateString(name);
    auto children_offset = builder.CreateVector(children);
    auto metadata_offset = metadata.empty() ? Offset<flatbuffers::Vector<Offset<void>>>() : key_values(builder, metadata);
    const uoffset_t start = builder.StartTable();
    builder.AddOffset(slot(0), name_offset);
    builder.AddElement<uint8_t>(slot(1), 1, 0);  // nullable
    builder.AddElement<uint8_t>(slot(2), tag, 0);
    builder.AddOffset(slot(3), type);
    // Index 4 is the field's dictionary encoding, which is not set, hence the step from 3 to 5.
    builder.AddOffset(slot(5), children_offset);
    if (!metadata.empty()) builder.AddOffset(slot(6), metadata_offset);
    return end_table(builder, start);
}

std::string schema_flatbuffer(const Schema& schema, const KeyValueList& schema_metadata) {
    FlatBufferBuilder builder;
    std::vector<TableOffset> fields;
    for (const Column& column : schema.columns()) fields.push_back(field(builder, column.name, column, 0, column.metadata));
    auto fields_offset = builder.CreateVector(fields);
    auto metadata_offset = schema_metadata.empty() ? Offset<flatbuffers::Vector<Offset<void>>>()
                                                   : key_values(builder, schema_metadata);
    uoffset_t start = builder.StartTable();
    // The value equals the default passed as the third argument, so the builder stores nothing and
    // a reader falls back to that default. The same holds for bodyLength below.
    builder.AddElement<int16_t>(slot(0), 0, 0);  // endianness: little
    builder.AddOffset(slot(1), fields_offset);
    if (!schema_metadata.empty()) builder.AddOffset(slot(2), metadata_offset);
    const TableOffset schema_table = end_table(builder, start);

    start = builder.StartTable();
    builder.AddElement<int64_t>(slot(3), 0, 0);  // bodyLength: a schema message has no body
    builder.AddOffset(slot(2), schema_table);    // header
    builder.AddElement<int16_t>(slot(0), metadata_version_v5, 0);
    builder.AddElement<uint8_t>(slot(1), header_schema, 0);  // header_type
    builder.Finish(end_table(builder, start));
    // The builder owns the buffer, so the bytes are copied out before it goes out of scope.
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

}  // namespace

std::string arrow_schema_message(const Schema& schema, const KeyValueList& schema_metadata) {
    std::string body = schema_flatbuffer(schema, schema_metadata);
    // Rounds up to a multiple of 8: 132 bytes become 136, while 136 stay 136. The length written
    // below is the padded one, so the resize has to come first.
    body.resize((body.size() + 7) / 8 * 8, '\0');
    std::string message;
    append_u32_le(message, 0xFFFFFFFFu);  // continuation marker
    append_u32_le(message, static_cast<uint32_t>(body.size()));
    return message + body;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Without the cast to uint8_t, a byte of 0x80 or more could be sign-extended and overwrite
        // the other bits of the group.
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        // A short last group has zero bits where bytes are lacking, and '=' stands for each
        // missing byte: the single byte 0x4D gives the indices 19 and 16, so "TQ==".
        out.push_back(i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[group & 63] : '=');
    }
    return out;
}

}  // namespace velkor::parquet
