#pragma once
// Writes a Parquet file one row group at a time: PLAIN values, RLE levels, one Snappy-
// compressed version 1 data page per column chunk, min/max statistics per column chunk,
// and a footer with the key-value metadata and, unless turned off, the Arrow schema
// generated from the same Schema. A file is finished only when `close` has written its footer.
// Thread: one thread at a time (the thread that records); not safe for concurrent calls.
#include "velkor_tandrel/parquet/column_values.hpp"
#include "velkor_tandrel/parquet/schema.hpp"
#include "velkor_tandrel/parquet/thrift_metadata.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velkor::parquet {

struct WriterOptions {
    // Footer entries, in this order after "ARROW:schema". With the Arrow schema on they are
    // also its schema-level metadata, as Arrow writers do (a dataframe reader looks for
    // "pandas" there).
    KeyValueList metadata;
    bool arrow_schema = true;
    std::string created_by = "velkor_parquet version 0.1.0";
};

class ParquetWriter {
public:
    // Writes to "<path>.partial" beside `path` and renames it to `path` in `close`, so a file
    // at `path` is always complete; an interrupted write leaves the working file behind.
    // Throws `OSError` when the working file cannot be created, `ValueError` for metadata
    // that repeats the generated "ARROW:schema" key.
    ParquetWriter(const std::filesystem::path& path, Schema schema, WriterOptions options = {});
    // Writes to a stream the caller owns and finishes; `close` only writes the footer.
    ParquetWriter(std::ostream& out, Schema schema, WriterOptions options = {});
    ~ParquetWriter();
    ParquetWriter(const ParquetWriter&) = delete;
    ParquetWriter& operator=(const ParquetWriter&) = delete;

    // One row group from one ColumnValues per schema column, in schema order. Throws
    // `ValueError` (and writes nothing) when a column's count, type, nesting or fixed list
    // size does not match the schema, when columns disagree on the number of rows, or when
    // there are no rows, when the file already holds 32767 row groups or a column chunk
    // exceeds a page's 2 GB; `OSError` when the write fails.
    void write_row_group(const std::vector<ColumnValues>& columns);

    // Writes the footer (and renames the working file into place). Further calls do nothing.
    void close();

    // Bytes in the file so far (the footer counts only after `close`).
    int64_t bytes_written() const { return offset_; }
    int64_t rows_written() const { return metadata_.num_rows; }
    static std::filesystem::path working_path(const std::filesystem::path& path);

private:
    void validate(const std::vector<ColumnValues>& columns) const;
    thrift::ColumnMetaData write_column_chunk(const Column& column, const ColumnValues& values);
    void write_bytes(const std::string& bytes);

    Schema schema_;
    std::unique_ptr<std::ofstream> file_;
    std::ostream* out_ = nullptr;
    std::filesystem::path path_;
    int64_t offset_ = 0;
    thrift::FileMetaData metadata_;
    bool closed_ = false;
};

}  // namespace velkor::parquet
