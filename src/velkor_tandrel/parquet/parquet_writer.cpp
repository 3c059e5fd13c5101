/*
 * Writes a Parquet file front to back: the magic, then one Snappy-compressed data page per column
 * for each row group, then a footer that says where everything is. The constructors write the
 * magic, write_row_group adds data and collects its description in metadata_, and close writes
 * that description out. All bytes go through write_bytes, which keeps offset_ in step with the
 * output, and the footer's positions are taken from it. A non-null file_ marks the mode that
 * writes to a working file and renames it in close; otherwise the caller's stream is used.
 */
#include "velkor_tandrel/parquet/parquet_writer.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/parquet/arrow_schema.hpp"
#include "velkor_tandrel/parquet/encoding.hpp"

#include <fmt/format.h>
#include <snappy.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velkor::parquet {
namespace {

constexpr std::string_view magic = "PAR1";
// A row group's ordinal is a 16-bit number and a page's size a 32-bit one in the footer.
constexpr size_t max_row_groups = 32767;
// This is 65,535 below the largest signed 32-bit number, so a page that passes the check fits the
// header's int32 size field.
constexpr size_t max_page_bytes = 0x7fff0000;

// The case numbers follow the order of the alternatives in LeafValues; reordering that variant
// means changing them here too.
LeafType leaf_type_of(const LeafValues& values) {
    switch (values.index()) {
        case 0: return LeafType::int64;
        case 1: return LeafType::float32;
        case 2: return LeafType::float64;
        default: return LeafType::string;
    }
}

// Neighbouring offsets differ by the length of a list: with size 6, offsets {0, 6, 12} pass and
// {0, 6, 11} fail with a count of 5. Levels of size 0 are variable and are not checked.
void check_fixed_sizes(const Column& column, const ColumnValues& values) {
    for (int level = 0; level < column.depth(); ++level) {
        const int32_t size = column.list_sizes[level];
        const auto& offsets = values.offsets[level];
        for (size_t item = 0; size > 0 && item + 1 < offsets.size(); ++item) {
            const uint32_t count = offsets[item + 1] - offsets[item];
            if (count != static_cast<uint32_t>(size))
                throw ValueError(fmt::format("Parquet column '{}' needs lists of exactly {} values, but one holds {}",
                                             column.name, size, count));
        }
    }
}

// The caller's metadata goes both into the Arrow schema message and into the footer as plain
// entries. With arrow_schema off, a caller's own "ARROW:schema" entry is let through.
KeyValueList footer_entries(const Schema& schema, const WriterOptions& options) {
    KeyValueList entries;
    for (const KeyValue& entry : options.metadata)
        if (options.arrow_schema && entry.key == arrow_schema_key)
            throw ValueError("The Parquet writer makes the \"ARROW:schema\" footer entry itself; leave it out of the metadata");
    if (options.arrow_schema)
        entries.push_back({std::string(arrow_schema_key), base64_encode(arrow_schema_message(schema, options.metadata))});
    entries.insert(entries.end(), options.metadata.begin(), options.metadata.end());
    return entries;
}

// std::ofstream does not give out its descriptor in a portable way, so the file is opened again
// just for fsync.
void sync_to_disk(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw file_error(error, path);
    }
    ::close(fd);
}

}  // namespace

ParquetWriter::ParquetWriter(const std::filesystem::path& path, Schema schema, WriterOptions options)
    : schema_(std::move(schema)), path_(path) {
    // Runs before the file is opened, so refused metadata neither creates nor truncates a working
    // file. It must use schema_, as the parameter has been moved from.
    metadata_.key_value_metadata = footer_entries(schema_, options);
    file_ = std::make_unique<std::ofstream>(working_path(path), std::ios::binary | std::ios::trunc);
    if (!*file_) throw file_error(errno, working_path(path));
    out_ = file_.get();
    metadata_.schema = thrift::schema_elements(schema_);
    metadata_.created_by = options.created_by;
    metadata_.leaf_columns = static_cast<int32_t>(schema_.columns().size());
    write_bytes(std::string(magic));
}

// The caller keeps ownership of the stream, which must outlive the writer. Offsets count the bytes
// this writer puts out and are not read from the stream's position.
ParquetWriter::ParquetWriter(std::ostream& out, Schema schema, WriterOptions options)
    : schema_(std::move(schema)), out_(&out) {
    metadata_.key_value_metadata = footer_entries(schema_, options);
    metadata_.schema = thrift::schema_elements(schema_);
    metadata_.created_by = options.created_by;
    metadata_.leaf_columns = static_cast<int32_t>(schema_.columns().size());
    write_bytes(std::string(magic));
}

// Does not call close: without it no footer is written, and in file mode nothing appears under the
// final path.
ParquetWriter::~ParquetWriter() = default;

// The suffix goes after the whole name, so "a.parquet" becomes "a.parquet.partial" in the same
// folder, and the rename in close stays within one directory.
std::filesystem::path ParquetWriter::working_path(const std::filesystem::path& path) {
    return path.string() + ".partial";
}

void ParquetWriter::validate(const std::vector<ColumnValues>& columns) const {
    const auto& schema_columns = schema_.columns();
    if (columns.size() != schema_columns.size())
        throw ValueError(fmt::format("A Parquet row group needs {} columns, but {} were given", schema_columns.size(),
                                     columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column& column = schema_columns[i];
        const ColumnValues& values = columns[i];
        if (leaf_type_of(values.leaves) != column.leaf || values.depth() != column.depth())
            throw ValueError(fmt::format("Parquet column '{}' holds {} in {} list levels, but {} in {} were given",
                                         column.name, leaf_type_name(column.leaf), column.depth(),
                                         leaf_type_name(leaf_type_of(values.leaves)), values.depth()));
        if (values.rows() != columns[0].rows())
            throw ValueError(fmt::format("Parquet column '{}' has {} rows, but column '{}' has {}", column.name,
                                         values.rows(), schema_columns[0].name, columns[0].rows()));
        check_fixed_sizes(column, values);
    }
    if (columns.empty() || columns[0].rows() == 0) throw ValueError("A Parquet row group needs at least one row");
}

void ParquetWriter::write_row_group(const std::vector<ColumnValues>& columns) {
    if (closed_) throw ValueError("The Parquet file is already closed; no more row groups can be added");
    if (metadata_.row_groups.size() >= max_row_groups)
        throw ValueError(fmt::format("A Parquet file holds at most {} row groups; start a new file", max_row_groups));
    // Every shape check comes before the first byte of the group is written.
    validate(columns);
    thrift::RowGroup group;
    group.file_offset = offset_;
    group.num_rows = static_cast<int64_t>(columns[0].rows());
    // The limit above keeps the ordinal between 0 and 32766, within int16.
    group.ordinal = static_cast<int16_t>(metadata_.row_groups.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        group.columns.push_back(write_column_chunk(schema_.columns()[i], columns[i]));
        group.total_byte_size += group.columns.back().total_uncompressed_size;
        group.total_compressed_size += group.columns.back().total_compressed_size;
    }
    // The totals and the group list change only after all chunks are written, so a group that
    // fails part way is not listed in the footer.
    metadata_.num_rows += group.num_rows;
    metadata_.row_groups.push_back(std::move(group));
}

// The page holds the repetition levels (only for columns with lists), the definition levels and
// the values, the two level parts each behind a 4-byte length. Two rows of 6 floats make four
// repetition runs (8 bytes), one definition run (2 bytes) and 48 bytes of values: 4 + 8 + 4 + 2 +
// 48 = 66 bytes before compression.
thrift::ColumnMetaData ParquetWriter::write_column_chunk(const Column& column, const ColumnValues& values) {
    const Levels levels = compute_levels(values);
    std::string page;
    if (column.max_repetition_level() > 0) {
        const std::string repetition = encode_levels(levels.repetition, column.max_repetition_level());
        append_u32_le(page, static_cast<uint32_t>(repetition.size()));
        page += repetition;
    }
    const std::string definition = encode_levels(levels.definition, column.max_definition_level());
    append_u32_le(page, static_cast<uint32_t>(definition.size()));
    page += definition;
    page += encode_plain(values.leaves);
    if (page.size() > max_page_bytes)
        throw ValueError(fmt::format("Parquet column '{}' holds {} bytes in one row group; at most {} fit in a page",
                                     column.name, page.size(), max_page_bytes));

    std::string compressed;
    snappy::Compress(page.data(), page.size(), &compressed);
    thrift::DataPageHeader header;
    header.uncompressed_page_size = static_cast<int32_t>(page.size());
    header.compressed_page_size = static_cast<int32_t>(compressed.size());
    // Counts slots, not leaves, so empty lists are included.
    header.num_values = static_cast<int32_t>(levels.definition.size());
    const std::string header_bytes = thrift::serialize(header);

    thrift::ColumnMetaData chunk;
    chunk.type = thrift::physical_type(column.leaf);
    chunk.path_in_schema = thrift::leaf_path(column);
    chunk.num_values = header.num_values;
    // Both totals include the page header, which is never compressed; that is why it is serialized
    // before the chunk is described.
    chunk.total_uncompressed_size = static_cast<int64_t>(header_bytes.size() + page.size());
    chunk.total_compressed_size = static_cast<int64_t>(header_bytes.size() + compressed.size());
    // Must be read before the writes below move offset_, so that it points at the page header.
    chunk.data_page_offset = offset_;
    thrift::Statistics statistics;
    // Slots without a leaf are the empty lists: the rows {1, 2} and {} have 3 slots and 2 leaves,
    // so the count is 1.
    statistics.null_count = static_cast<int64_t>(levels.definition.size() - values.leaf_count());
    if (auto range = min_max(values.leaves)) {
        statistics.min_value = std::move(range->min);
        statistics.max_value = std::move(range->max);
    }
    chunk.statistics = std::move(statistics);
    write_bytes(header_bytes);
    write_bytes(compressed);
    return chunk;
}

void ParquetWriter::close() {
    if (closed_) return;
    // Set before writing, so a later call returns at once even if this one throws, and
    // write_row_group refuses further data.
    closed_ = true;
    const std::string footer = thrift::serialize(metadata_);
    std::string tail;
    append_u32_le(tail, static_cast<uint32_t>(footer.size()));
    // A reader starts from the last 8 bytes, the footer length and the magic, and steps back from
    // there to the footer.
    write_bytes(footer + tail + std::string(magic));
    out_->flush();
    if (!file_) {
        if (!*out_) throw OSError("Could not write the Parquet file: the output stream failed");
        return;
    }
    file_->close();
    const std::filesystem::path working = working_path(path_);
    if (file_->fail()) throw file_error(errno, working);
    // The contents are synced before the rename, so the final name is not given to data that has
    // yet to reach the disk.
    sync_to_disk(working);
    std::error_code error;
    std::filesystem::rename(working, path_, error);
    if (error) throw file_error(error.value(), path_);
}

void ParquetWriter::write_bytes(const std::string& bytes) {
    out_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!*out_) {
        if (file_) throw file_error(errno, working_path(path_));
        throw OSError("Could not write the Parquet file: the output stream failed");
    }
    // Advanced only after a successful write.
    offset_ += static_cast<int64_t>(bytes.size());
}

}  // namespace velkor::parquet
