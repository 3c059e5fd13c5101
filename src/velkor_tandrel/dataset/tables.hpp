#pragma once
// The Parquet files of the dataset, each written whole (to a working file renamed into
// place): a data file from the cached rows of its episodes, one row group per episode; an
// episode-table file; tasks.parquet.
// Thread: the saving thread.
#include "velkor_tandrel/dataset/episode_record.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace velkor::dataset {

// One row's joint values as the row cache keeps them.
struct CachedRow {
    std::array<float, 6> state{};
    std::array<float, 6> action{};
};

// The row cache of one episode: 48 bytes a row (state then action, float32 little-endian).
std::string encode_rows(const std::vector<CachedRow>& rows);
// Throws OSError when the file is missing or does not hold `length` rows.
std::vector<CachedRow> read_rows(const std::filesystem::path& path, std::int64_t length);
std::filesystem::path rows_file(std::int64_t episode_index);  // relative to the dataset root

// Writes `path` from the episodes `records` (in order) and their row caches under `root`.
void write_data_file(const std::filesystem::path& path, const std::filesystem::path& root, const DatasetSetup& setup,
                     const std::vector<EpisodeRecord>& records);
void write_episode_table(const std::filesystem::path& path, const DatasetSetup& setup,
                         const std::vector<EpisodeRecord>& records);
void write_tasks_file(const std::filesystem::path& path, const std::vector<std::string>& tasks);

}  // namespace velkor::dataset
