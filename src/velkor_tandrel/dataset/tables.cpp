/*
 * Writes a dataset's Parquet tables and keeps the per-episode row cache that feeds them.
 * encode_rows produces the cache bytes, and write_data_file later reads them back through
 * read_rows, one episode at a time, adding timestamps and indices as it goes. write_episode_table
 * takes its contents from the episode records alone, and write_tasks_file from the list of tasks.
 * Parquet stores columns, so each writer gathers its values column by column and hands them over
 * in the same order as the schema; that pairing is by position and must be kept when a column is
 * added.
 */
#include "velkor_tandrel/dataset/tables.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/parquet/parquet_writer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velkor::dataset {
namespace pq = velkor::parquet;
namespace {

// Two arrays of six 4-byte floats: 24 bytes of state, then 24 of action. The literal 24s in
// encode_rows and read_rows depend on the same layout.
constexpr std::size_t kRowBytes = 48;
// The position in this list is the `stat` number used below: stat_values maps 0 to 3 and 5 to 9 to
// fields, and 4 (count) is handled by add_stat_column. Reordering the names would put values under
// the wrong heading.
const char* const kStatNames[] = {"min", "max", "mean", "std", "count", "q01", "q10", "q50", "q90", "q99"};

using Nested3 = std::vector<std::vector<std::vector<double>>>;

// Wraps each channel's value in two one-element lists, so three channels become a 3 x 1 x 1
// nesting: {0.1, 0.2, 0.3} turns into [[[0.1]], [[0.2]], [[0.3]]].
Nested3 nest(const std::vector<double>& channels) {
    Nested3 out;
    for (double v : channels) out.push_back({{v}});
    return out;
}

// The conversion drops any fraction, so it suits values that are whole numbers already;
// add_stat_column uses it for the min and max of integer features.
std::vector<std::int64_t> as_integers(const std::vector<double>& values) {
    return {values.begin(), values.end()};
}

// Returns a reference into `s`, valid as long as the record it came from. Numbers 5 to 9 select
// quantiles 0 to 4, so 7 ("q50") reads quantiles[2]. Number 4 must not be passed, since 4 - 5 is
// no valid index.
const std::vector<double>& stat_values(const FeatureStats& s, int stat) {
    switch (stat) {
        case 0: return s.min;
        case 1: return s.max;
        case 2: return s.mean;
        case 3: return s.std;
        default: return s.quantiles[static_cast<std::size_t>(stat - 5)];
    }
}

// The column of statistic `stat` (index into kStatNames) of `feature` over `records`.
void add_stat_column(std::vector<pq::Column>& columns, std::vector<pq::ColumnValues>& values, const Feature& feature,
                     int stat, const std::vector<EpisodeRecord>& records) {
    const std::string name = "stats/" + feature.name + "/" + kStatNames[stat];
    // The count is a single number per feature, stored as a one-element list whatever the
    // feature's kind, so this case has to come before the tests on kind.
    if (stat == 4) {
        std::vector<std::vector<std::int64_t>> counts;
        for (const auto& r : records) counts.push_back({r.stats.at(feature.name).count});
        columns.push_back(pq::Column::list(name, pq::LeafType::int64));
        values.emplace_back(counts);
    } else if (feature.kind == FeatureKind::Camera) {
        // Camera statistics hold one value per channel and are stored as lists nested three deep,
        // which is what the 3 passed to the column below declares.
        std::vector<Nested3> rows;
        for (const auto& r : records) rows.push_back(nest(stat_values(r.stats.at(feature.name), stat)));
        columns.push_back(pq::Column::list(name, pq::LeafType::float64, 3));
        values.emplace_back(rows);
    } else if (feature.kind == FeatureKind::Integer && stat < 2) {
        // The min and max of an integer feature stay integers. Its mean, deviation and quantiles
        // can be fractional, so they go to the float64 branch.
        std::vector<std::vector<std::int64_t>> rows;
        for (const auto& r : records) rows.push_back(as_integers(stat_values(r.stats.at(feature.name), stat)));
        columns.push_back(pq::Column::list(name, pq::LeafType::int64));
        values.emplace_back(rows);
    } else {
        std::vector<std::vector<double>> rows;
        for (const auto& r : records) rows.push_back(stat_values(r.stats.at(feature.name), stat));
        columns.push_back(pq::Column::list(name, pq::LeafType::float64));
        values.emplace_back(rows);
    }
}

// `get` picks one field from a record. The column and its values are appended together, which
// keeps both vectors the same length and in step.
template <class Get>
void add_int_column(std::vector<pq::Column>& columns, std::vector<pq::ColumnValues>& values, const std::string& name,
                    const std::vector<EpisodeRecord>& records, Get get) {
    std::vector<std::int64_t> column;
    for (const auto& r : records) column.push_back(get(r));
    columns.push_back(pq::Column::int64(name));
    values.emplace_back(column);
}

}  // namespace

std::filesystem::path rows_file(std::int64_t episode_index) {
    // Pads to six digits, so episode 12 gives "episode-000012.rows"; longer numbers are written in
    // full. Callers join the result to the dataset root themselves.
    return kWorkingFolder / "rows" / fmt::format("episode-{:06d}.rows", episode_index);
}

std::string encode_rows(const std::vector<CachedRow>& rows) {
    std::string out;
    out.reserve(rows.size() * kRowBytes);
    for (const auto& row : rows) {
        // Copies the floats as they lie in memory, so the file has the little-endian format only
        // when the machine is little-endian too.
        out.append(reinterpret_cast<const char*>(row.state.data()), 24);
        out.append(reinterpret_cast<const char*>(row.action.data()), 24);
    }
    return out;
}

std::vector<CachedRow> read_rows(const std::filesystem::path& path, std::int64_t length) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw file_error(ENOENT, path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size must match exactly: 100 rows need 4800 bytes. This also keeps the copies below
    // within `bytes`.
    if (bytes.size() != static_cast<std::size_t>(length) * kRowBytes)
        throw OSError("The row cache '" + path.string() + "' does not hold " + std::to_string(length) + " rows");
    std::vector<CachedRow> rows(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row 2, for example, has its state at byte 96 and its action at byte 120.
        std::memcpy(rows[i].state.data(), bytes.data() + i * kRowBytes, 24);
        std::memcpy(rows[i].action.data(), bytes.data() + i * kRowBytes + 24, 24);
    }
    return rows;
}

void write_data_file(const std::filesystem::path& path, const std::filesystem::path& root, const DatasetSetup& setup,
                     const std::vector<EpisodeRecord>& records) {
    // The column order here must match the list given to write_row_group below.
    pq::Schema schema({pq::Column::float32_fixed_list("action", kJointCount),
                       pq::Column::float32_fixed_list("observation.state", kJointCount), pq::Column::float32("timestamp"),
                       pq::Column::int64("frame_index"), pq::Column::int64("episode_index"), pq::Column::int64("index"),
                       pq::Column::int64("task_index")});
    std::filesystem::create_directories(path.parent_path());
    pq::ParquetWriter writer(path, schema);
    for (const auto& record : records) {
        // The episode's cache file must still exist and hold exactly record.length rows, otherwise
        // read_rows throws and the writing stops here.
        const auto rows = read_rows(root / rows_file(record.episode_index), record.length);
        std::vector<std::array<float, 6>> action, state;
        std::vector<float> timestamp;
        std::vector<std::int64_t> frame, episode, index, task;
        for (std::int64_t i = 0; i < record.length; ++i) {
            action.push_back(rows[static_cast<std::size_t>(i)].action);
            state.push_back(rows[static_cast<std::size_t>(i)].state);
            // Time restarts at 0 in each episode and comes from the row number, not from the
            // capture time: row 45 at 30 fps gets 1.5 s.
            timestamp.push_back(static_cast<float>(static_cast<double>(i) / setup.fps));
            frame.push_back(i);
            episode.push_back(record.episode_index);
            // Position in the whole dataset: row 3 of an episode that starts at 500 gets 503,
            // while frame_index stays 3.
            index.push_back(record.dataset_from_index + i);
            task.push_back(record.task_index);
        }
        writer.write_row_group({pq::ColumnValues(action), pq::ColumnValues(state), pq::ColumnValues(timestamp),
                                pq::ColumnValues(frame), pq::ColumnValues(episode), pq::ColumnValues(index),
                                pq::ColumnValues(task)});
    }
    writer.close();
}

void write_episode_table(const std::filesystem::path& path, const DatasetSetup& setup,
                         const std::vector<EpisodeRecord>& records) {
    // Entry n of `values` holds the data of entry n of `columns`, so every step below appends to
    // both.
    std::vector<pq::Column> columns;
    std::vector<pq::ColumnValues> values;
    add_int_column(columns, values, "episode_index", records, [](const auto& r) { return r.episode_index; });
    std::vector<std::vector<std::string>> tasks;
    // One task per episode, stored as a one-element list because the column's type is a list of
    // strings.
    for (const auto& r : records) tasks.push_back({r.task});
    columns.push_back(pq::Column::list("tasks", pq::LeafType::string));
    values.emplace_back(tasks);
    add_int_column(columns, values, "length", records, [](const auto& r) { return r.length; });
    add_int_column(columns, values, "data/chunk_index", records, [](const auto& r) { return r.data.chunk; });
    add_int_column(columns, values, "data/file_index", records, [](const auto& r) { return r.data.file; });
    add_int_column(columns, values, "dataset_from_index", records, [](const auto& r) { return r.dataset_from_index; });
    add_int_column(columns, values, "dataset_to_index", records, [](const auto& r) { return r.dataset_to_index; });
    for (std::size_t c = 0; c < setup.cameras.size(); ++c) {
        const std::string prefix = "videos/" + camera_feature(setup.cameras[c]) + "/";
        // `c` indexes both setup.cameras and r.videos, so each record must list its videos in the
        // setup's camera order.
        add_int_column(columns, values, prefix + "chunk_index", records, [c](const auto& r) { return r.videos[c].file.chunk; });
        add_int_column(columns, values, prefix + "file_index", records, [c](const auto& r) { return r.videos[c].file.file; });
        std::vector<double> from, to;
        for (const auto& r : records) {
            from.push_back(r.videos[c].from_timestamp);
            to.push_back(r.videos[c].to_timestamp);
        }
        columns.push_back(pq::Column::float64(prefix + "from_timestamp"));
        values.emplace_back(from);
        columns.push_back(pq::Column::float64(prefix + "to_timestamp"));
        values.emplace_back(to);
    }
    for (const auto& feature : features(setup))
        for (int stat = 0; stat < 10; ++stat) add_stat_column(columns, values, feature, stat, records);
    add_int_column(columns, values, "meta/episodes/chunk_index", records, [](const auto& r) { return r.episodes_file.chunk; });
    add_int_column(columns, values, "meta/episodes/file_index", records, [](const auto& r) { return r.episodes_file.file; });
    std::filesystem::create_directories(path.parent_path());
    pq::ParquetWriter writer(path, pq::Schema(std::move(columns)));
    // The whole table is one row group with one row per record.
    writer.write_row_group(values);
    writer.close();
}

void write_tasks_file(const std::filesystem::path& path, const std::vector<std::string>& tasks) {
    // Tells pandas that "__index_level_0__" is the unnamed index of the frame, so on loading the
    // task texts become the row labels and task_index the one ordinary column.
    const std::string pandas =
        R"({"index_columns": ["__index_level_0__"], "column_indexes": [{"name": null, "field_name": null, )"
        R"("pandas_type": "unicode", "numpy_type": "object", "metadata": {"encoding": "UTF-8"}}], )"
        R"("columns": [{"name": "task_index", "field_name": "task_index", "pandas_type": "int64", )"
        R"("numpy_type": "int64", "metadata": null}, {"name": null, "field_name": "__index_level_0__", )"
        R"("pandas_type": "unicode", "numpy_type": "object", "metadata": null}], "attributes": {}, )"
        R"("creator": {"library": "velkor_parquet", "version": "0.1.0"}, "pandas_version": "2.0.0"})";
    pq::Schema schema({pq::Column::int64("task_index"), pq::Column::string("__index_level_0__")});
    std::vector<std::int64_t> indices;
    // A task's number is its position in `tasks`, so the order passed in decides the numbering.
    for (std::size_t i = 0; i < tasks.size(); ++i) indices.push_back(static_cast<std::int64_t>(i));
    std::filesystem::create_directories(path.parent_path());
    pq::ParquetWriter writer(path, schema, {.metadata = {{"pandas", pandas}}});
    writer.write_row_group({pq::ColumnValues(indices), pq::ColumnValues(tasks)});
    writer.close();
}

}  // namespace velkor::dataset
