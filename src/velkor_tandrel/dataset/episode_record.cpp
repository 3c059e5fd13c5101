/*
 * Turns file pointers into paths relative to the dataset root, and derives the feature list from
 * the setup and the task table from the records.
 */
#include "velkor_tandrel/dataset/episode_record.hpp"

#include <fmt/format.h>

namespace velkor::dataset {

FilePointer FilePointer::next() const {
    // With 1000 files to a chunk, {0, 998} is followed by {0, 999}, and {0, 999} by {1, 0}.
    if (file + 1 >= kChunkSize) return {chunk + 1, 0};
    return {chunk, file + 1};
}

std::vector<Feature> features(const DatasetSetup& setup) {
    std::vector<Feature> list = {{"action", FeatureKind::JointVector}, {"observation.state", FeatureKind::JointVector}};
    for (const auto& camera : setup.cameras) list.push_back({camera_feature(camera), FeatureKind::Camera});
    list.push_back({"timestamp", FeatureKind::Float});
    for (const char* name : {"frame_index", "episode_index", "index", "task_index"})
        list.push_back({name, FeatureKind::Integer});
    return list;
}

std::filesystem::path data_file(const FilePointer& p) {
    return fmt::format("data/chunk-{:03d}/file-{:03d}.parquet", p.chunk, p.file);
}

std::filesystem::path video_file(const std::string& feature, const FilePointer& p) {
    return fmt::format("videos/{}/chunk-{:03d}/file-{:03d}.mp4", feature, p.chunk, p.file);
}

std::filesystem::path episodes_file(const FilePointer& p) {
    return fmt::format("meta/episodes/chunk-{:03d}/file-{:03d}.parquet", p.chunk, p.file);
}

std::vector<std::string> task_texts(const std::vector<EpisodeRecord>& records) {
    std::vector<std::string> texts;
    for (const auto& record : records) {
        // Grows the table on demand, so records may come in any order. Task indices 0 and 2 give
        // three texts, with an empty one at 1; a repeated index writes its text again.
        if (record.task_index >= static_cast<std::int64_t>(texts.size()))
            texts.resize(static_cast<std::size_t>(record.task_index) + 1);
        texts[static_cast<std::size_t>(record.task_index)] = record.task;
    }
    return texts;
}

}  // namespace velkor::dataset
