#pragma once
// The JSON files of the dataset: meta/info.json, meta/stats.json and this program's own
// meta/velkor_tandrel.json (the setup, units, and every episode's record), as text.
// Thread: pure functions; any thread.
#include "velkor_tandrel/dataset/episode_record.hpp"

#include <string>
#include <vector>

namespace velkor::dataset {

inline constexpr const char* kCodebaseVersion = "v3.0";
inline constexpr const char* kOwnMetaFormat = "velkor_tandrel dataset 1";

std::string info_json(const DatasetSetup& setup, const std::vector<EpisodeRecord>& records);
std::string stats_json(const DatasetSetup& setup, const std::vector<EpisodeRecord>& records);
std::string own_meta_json(const DatasetSetup& setup, const std::vector<EpisodeRecord>& records);

struct OwnMeta {
    DatasetSetup setup;
    std::vector<EpisodeRecord> records;
};
// Throws ValueError naming the file when the text is not this program's metadata.
OwnMeta parse_own_meta(const std::string& text);

// total_episodes and codebase_version of an info.json; throws ValueError for another version.
std::int64_t info_total_episodes(const std::string& text);

}  // namespace velkor::dataset
