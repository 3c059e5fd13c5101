#pragma once
// Episodes on disk: one CSV file of frames (with a header row) and one JSON sidecar per
// episode, both named after the episode, in the records directory.
//
// While an episode records, its frames go to "<name>.recording.csv", flushed to the
// system at least once a second, so a crash loses at most the last second. Finishing it
// writes the sidecar "<name>.json" atomically and renames the CSV to "<name>.csv": an
// episode is listed only once both are complete.
//
// Threads: an EpisodeWriter is made and finished by its owner thread and fed by the
// follower loop's thread (one mutex). EpisodeStore functions run on any thread; they
// touch only the files.
#include "velkor_tandrel/robot/teleop/follower_loop.hpp"
#include "velkor_tandrel/robot/teleop/joint_mapping.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor::teleop {

using Json = nlohmann::ordered_json;

// @throw ValueError "Episode name ..." for an empty name, one over 100 characters, or one
// with path characters ('/', '\\', a leading '.', control characters).
void require_episode_name(const std::string& name);

// The CSV's header row, without its newline.
std::string episode_csv_header();

class EpisodeWriter {
public:
    // Creates "<name>.recording.csv" in `dir` with its header row. `sidecar` is the start
    // of the sidecar (name, arms, calibrations, rate); the writer adds the counts.
    // @throw ValueError (name, or an episode of that name exists), OSError
    EpisodeWriter(std::filesystem::path dir, std::string name, Json sidecar);
    ~EpisodeWriter();  // an unfinished writer leaves its ".recording.csv" behind
    EpisodeWriter(const EpisodeWriter&) = delete;
    EpisodeWriter& operator=(const EpisodeWriter&) = delete;

    // One frame; its time counts from the first frame of the episode.
    void add(const CycleSample& sample);
    // Flushes, writes the sidecar and renames the CSV into place; gives the sidecar.
    // @throw OSError
    Json finish();

    const std::string& name() const { return name_; }
    double elapsed_s() const;
    std::size_t frames() const;

private:
    const std::filesystem::path dir_;
    const std::string name_;
    Json sidecar_;
    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::optional<double> first_t_;
    double last_t_ = 0.0;
    double last_flush_t_ = 0.0;
    std::size_t frames_ = 0;
    std::string error_;  // the first write failure, reported by finish
};

// One frame of a finished episode as replay needs it.
struct ReplayFrame {
    double t_s = 0.0;
    Degrees goals{};
};

class EpisodeStore {
public:
    explicit EpisodeStore(std::filesystem::path dir);

    // Every finished episode's sidecar, oldest first, each with "id" (its name).
    Json list() const;
    // @throw LookupError "Episode not found: {id}"
    Json sidecar(const std::string& id) const;
    std::string csv_text(const std::string& id) const;
    std::string sidecar_text(const std::string& id) const;
    std::vector<ReplayFrame> replay_frames(const std::string& id) const;  // @throw ValueError for a broken file
    // @throw ValueError (name), LookupError, OSError
    void rename(const std::string& id, const std::string& new_name);
    void remove(const std::string& id);
    bool exists(const std::string& id) const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path csv_path(const std::string& id) const;
    std::filesystem::path sidecar_path(const std::string& id) const;
    void require_episode(const std::string& id) const;

    std::filesystem::path dir_;
};

}  // namespace velkor::teleop
