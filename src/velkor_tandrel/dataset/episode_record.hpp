#pragma once
// What the dataset keeps of each saved episode, and the features and file names of the
// layout. The records live in meta/velkor_tandrel.json, from which every other metadata
// file can be written again (no Parquet reader needed).
// Thread: plain values and pure functions; any thread.
#include "velkor_tandrel/dataset/dataset_setup.hpp"
#include "velkor_tandrel/dataset/stats.hpp"
#include "velkor_tandrel/dataset/sync.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velkor::dataset {

inline constexpr std::int64_t kChunkSize = 1000;  // files per chunk folder

struct FilePointer {
    std::int64_t chunk = 0;
    std::int64_t file = 0;
    bool operator==(const FilePointer&) const = default;
    // The file after this one: file+1, or the next chunk's file 0 past kChunkSize files.
    FilePointer next() const;
};

struct VideoPlacement {
    FilePointer file;
    std::int64_t first_frame = 0;  // frames of this camera file before the episode
    double from_timestamp = 0;     // first_frame / fps
    double to_timestamp = 0;       // (first_frame + length) / fps
};

struct EpisodeRecord {
    std::int64_t episode_index = 0;
    std::int64_t length = 0;
    std::string task;
    std::int64_t task_index = 0;
    std::int64_t dataset_from_index = 0;
    std::int64_t dataset_to_index = 0;
    FilePointer data;
    FilePointer episodes_file;
    std::vector<VideoPlacement> videos;         // the dataset's camera order
    std::map<std::string, FeatureStats> stats;  // by feature name
    SyncFigures sync;
    bool virtual_hardware = false;
    std::int64_t started_wall_us = 0;  // the take's start on the real-time clock
    std::int64_t undecodable_frames = 0;  // JPEGs the video repeated the previous frame for
};

enum class FeatureKind { JointVector, Camera, Float, Integer };

struct Feature {
    std::string name;
    FeatureKind kind;
};

// In info.json's order: action, observation.state, cameras, timestamp, frame_index,
// episode_index, index, task_index.
std::vector<Feature> features(const DatasetSetup& setup);

std::filesystem::path data_file(const FilePointer& pointer);                          // relative
std::filesystem::path video_file(const std::string& feature, const FilePointer& pointer);  // relative
std::filesystem::path episodes_file(const FilePointer& pointer);                      // relative
inline const std::filesystem::path kInfoFile = "meta/info.json";
inline const std::filesystem::path kStatsFile = "meta/stats.json";
inline const std::filesystem::path kTasksFile = "meta/tasks.parquet";
inline const std::filesystem::path kOwnMetaFile = "meta/velkor_tandrel.json";
inline const std::filesystem::path kWorkingFolder = ".working";

// Task texts in task_index order, as the records use them.
std::vector<std::string> task_texts(const std::vector<EpisodeRecord>& records);

}  // namespace velkor::dataset
