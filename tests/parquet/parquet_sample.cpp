// Writes sample Parquet files of each kind the episode dataset needs into a directory, for
// the independent readers' test (tests/node/parquet/readers.test.js), which recomputes
// every value from the same rules:
//   data.parquet      two row groups (3 and 4 rows): fixed lists of 6 floats and scalars
//   episodes.parquet  two rows: strings in lists, doubles, lists up to three levels deep
//   tasks.parquet     task_index and __index_level_0__, with the "pandas" footer entry
//   edge.parquet      empty lists at every level, empty and non-ASCII strings, -0.0, NaN
// Usage: velkor_parquet_sample <directory>
#include "velkor_tandrel/parquet/parquet_writer.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <vector>

namespace pq = velkor::parquet;
using Nested3 = std::vector<std::vector<std::vector<double>>>;

namespace {

// Writes one row group per episode. The values are formulas of the row number, so a reader can
// recompute each cell without a stored copy of the expected data.
void write_data(const std::filesystem::path& path) {
    pq::Schema schema({pq::Column::float32_fixed_list("action", 6), pq::Column::float32_fixed_list("observation.state", 6),
                       pq::Column::float32("timestamp"), pq::Column::int64("frame_index"),
                       pq::Column::int64("episode_index"), pq::Column::int64("index"), pq::Column::int64("task_index")});
    pq::ParquetWriter writer(path, schema);
    // Runs on across episodes, from 0 to 6, while the frame number f starts again at 0 in the
    // second one.
    int64_t index = 0;
    for (int64_t episode = 0; episode < 2; ++episode) {
        std::vector<std::array<float, 6>> action, state;
        std::vector<float> timestamp;
        std::vector<int64_t> frame, episodes, indices, task;
        // Episode 0 gets 3 rows and episode 1 gets 4, so the row groups differ in size and a
        // reader that assumes equal groups is caught.
        for (int64_t f = 0; f < 3 + episode; ++f, ++index) {
            std::array<float, 6> a{}, s{};
            for (int j = 0; j < 6; ++j) {
                // Row 2, joint 3 gives 23.5 here and -23.25 in the state. With j below 10 no two
                // cells of a column are equal, and the halves and quarters are exact in a float,
                // so they can be compared for equality.
                a[j] = static_cast<float>(index * 10 + j) + 0.5f;
                s[j] = -static_cast<float>(index * 10 + j) - 0.25f;
            }
            action.push_back(a);
            state.push_back(s);
            // The division is done in double and then narrowed to float. 1/30 is not exact in
            // either, so whoever recomputes it has to round to 32 bits before comparing.
            timestamp.push_back(static_cast<float>(static_cast<double>(f) / 30.0));
            frame.push_back(f);
            episodes.push_back(episode);
            indices.push_back(index);
            task.push_back(episode);
        }
        // Columns are matched to the schema by position, not by name, so this order must follow
        // the one above. Swapping two columns of the same type, such as the frame and episode
        // numbers, would pass the writer's checks.
        writer.write_row_group({pq::ColumnValues(action), pq::ColumnValues(state), pq::ColumnValues(timestamp),
                                pq::ColumnValues(frame), pq::ColumnValues(episodes), pq::ColumnValues(indices),
                                pq::ColumnValues(task)});
    }
    // The file gets its final name only on close; a writer destroyed before that leaves just its
    // working file.
    writer.close();
}

void write_episodes(const std::filesystem::path& path) {
    const std::string front = "observation.images.front";
    // The last argument of a list column is its nesting depth. The mean uses 3, and the lists
    // without that argument are given one level deep below.
    pq::Schema schema({pq::Column::int64("episode_index"), pq::Column::list("tasks", pq::LeafType::string),
                       pq::Column::int64("length"), pq::Column::float64("videos/" + front + "/from_timestamp"),
                       pq::Column::list("stats/action/min", pq::LeafType::float64),
                       pq::Column::list("stats/action/count", pq::LeafType::int64),
                       pq::Column::list("stats/" + front + "/mean", pq::LeafType::float64, 3),
                       pq::Column::list("stats/frame_index/max", pq::LeafType::int64),
                       pq::Column::int64("meta/episodes/file_index")});
    // One inner vector per row, so this is a whole column of two rows.
    std::vector<std::vector<double>> action_min{{-1.5, -2.5, -3.5, -4.5, -5.5, 0.0}, {1, 2, 3, 4, 5, 6}};
    // Each of these is the value of a single row: three outer entries, each a 1 by 1 list. The
    // fractions over 255 have no exact double, so a loss of precision on the way shows.
    Nested3 mean0{{{6.0 / 255}}, {{11.0 / 255}}, {{27.0 / 255}}};
    Nested3 mean1{{{0.5}}, {{0.25}}, {{1.0}}};
    pq::ParquetWriter writer(path, schema);
    // The rows agree with each other: episode 0 has length 373, so its highest frame index is 372
    // and episode 1 starts at 373 / 30 seconds. The second row has two tasks, which makes the
    // string lists differ in length.
    writer.write_row_group({pq::ColumnValues(std::vector<int64_t>{0, 1}),
                            pq::ColumnValues(std::vector<std::vector<std::string>>{
                                {"Pick the orange cube and place it in the box"}, {"Stack the blocks", "Wave"}}),
                            pq::ColumnValues(std::vector<int64_t>{373, 374}),
                            pq::ColumnValues(std::vector<double>{0.0, 373.0 / 30.0}), pq::ColumnValues(action_min),
                            pq::ColumnValues(std::vector<std::vector<int64_t>>{{373}, {374}}),
                            pq::ColumnValues(std::vector<Nested3>{mean0, mean1}),
                            pq::ColumnValues(std::vector<std::vector<int64_t>>{{372}, {373}}),
                            pq::ColumnValues(std::vector<int64_t>{0, 0})});
    writer.close();
}

void write_tasks(const std::filesystem::path& path) {
    // The pieces join into one JSON text. It names __index_level_0__ as the index column, which
    // lets pandas restore the task strings as row labels instead of as a data column. The names
    // here must match the schema's columns.
    const std::string pandas =
        R"({"index_columns": ["__index_level_0__"], "column_indexes": [{"name": null, "field_name": null, )"
        R"("pandas_type": "unicode", "numpy_type": "object", "metadata": {"encoding": "UTF-8"}}], )"
        R"("columns": [{"name": "task_index", "field_name": "task_index", "pandas_type": "int64", )"
        R"("numpy_type": "int64", "metadata": null}, {"name": null, "field_name": "__index_level_0__", )"
        R"("pandas_type": "unicode", "numpy_type": "object", "metadata": null}], "attributes": {}, )"
        R"("creator": {"library": "velkor_parquet", "version": "0.1.0"}, "pandas_version": "2.0.0"})";
    pq::Schema schema({pq::Column::int64("task_index"), pq::Column::string("__index_level_0__")});
    // The entry goes into the footer's key-value metadata and does not affect how the columns are
    // stored.
    pq::ParquetWriter writer(path, schema, {.metadata = {{"pandas", pandas}}});
    writer.write_row_group({pq::ColumnValues(std::vector<int64_t>{0, 1}),
                            pq::ColumnValues(std::vector<std::string>{
                                "Pick the orange cube and place it in the box", "Stack the blocks"})});
    writer.close();
}

void write_edge_cases(const std::filesystem::path& path) {
    pq::Schema schema({pq::Column::list("nested", pq::LeafType::float64, 3),
                       pq::Column::list("words", pq::LeafType::string), pq::Column::float64("number"),
                       pq::Column::int64("id").with_metadata({{"unit", "frames"}})});
    const double nan = std::nan("");
    pq::ParquetWriter writer(path, schema);
    // The first three rows are empty at the outer, middle and innermost level, so they have no
    // leaf values and differ only in definition level: 1, 3 and 5, against 7 for a present value.
    // The last row mixes full and empty lists. In the words column, an empty list and a list
    // holding one empty string must likewise stay apart. The extreme ids cannot pass through a
    // double unharmed: INT64_MAX would be rounded.
    writer.write_row_group({pq::ColumnValues(std::vector<Nested3>{{}, {{}}, {{{}}}, {{{1.0, 2.0}, {}}, {}, {{3.0}}}}),
                            pq::ColumnValues(std::vector<std::vector<std::string>>{{}, {""}, {"größe", "日本"}, {"a"}}),
                            pq::ColumnValues(std::vector<double>{-0.0, nan, -1e300, 2.5}),
                            pq::ColumnValues(std::vector<int64_t>{INT64_MIN, -1, 0, INT64_MAX})});
    writer.close();
}

}  // namespace

// Exits with 2 for wrong usage, 1 when a file cannot be written and 0 on success, so a calling
// test can tell them apart.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        // An existing directory is no error, so the program can be run again on the same one.
        std::filesystem::create_directories(dir);
        // The first exception ends the run; files finished before it stay in the directory.
        write_data(dir / "data.parquet");
        write_episodes(dir / "episodes.parquet");
        write_tasks(dir / "tasks.parquet");
        write_edge_cases(dir / "edge.parquet");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
