#pragma once
// Episodes on disk: one CSV file of frames (with a header row) and one JSON sidecar per
// episode, both named after the episode, in the records directory.
//
// While an episode records, its frames go to the working file "<name>.csv.recording",
// flushed to the system at least once a second, so a crash loses at most the last second;
// the start of its sidecar waits in "<name>.json.recording". Finishing it writes the sidecar
// "<name>.json" atomically and renames the CSV to "<name>.csv": an episode is listed only
// once both are complete. Working files end in ".recording" and finished ones in ".csv" or
// ".json", so no name's files can be another name's.
//
// A recording the program did not finish (it was killed or the machine went down) leaves
// its working files: the store lists it as unfinished, salvages its whole rows into an
// episode, or deletes it.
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

// @throw ValueError "Episode name ..." for an empty name, one over 100 characters (not
// bytes: a Korean name of 100 characters is fine), one that is not UTF-8 text, or one with
// path characters ('/', '\\', a leading '.', control characters).
void require_episode_name(const std::string& name);
// The name a user typed as an episode's name: blanks around it trimmed (spaces, tabs, the
// no-break and the ideographic space), then checked as above.
// @throw ValueError, "Episode name must not be empty" for a name of blanks only
std::string episode_name(const std::string& typed);

// The CSV's header row, without its newline.
std::string episode_csv_header();

class EpisodeWriter {
public:
    // Creates "<name>.recording.csv" in `dir` with its header row. `sidecar` is the start
    // of the sidecar (name, arms, calibrations, rate); the writer adds the counts.
    // @throw ValueError (name, or an episode or an unfinished recording of that name
    //        exists), OSError
    EpisodeWriter(std::filesystem::path dir, std::string name, Json sidecar);
    ~EpisodeWriter();  // an unfinished writer leaves its working files behind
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
    // `new_name` as typed: blanks around it are trimmed. @throw ValueError (name), LookupError, OSError
    void rename(const std::string& id, const std::string& new_name);
    // Deletes episode `id`, or else the unfinished recording of that name.
    // @throw ValueError (name), LookupError, OSError
    void remove(const std::string& id);
    // Whether any file of that name is here: an episode's or a recording's working file.
    bool exists(const std::string& id) const;

    // Recordings the program did not finish, oldest first: [{"id", "size_bytes",
    // "modified_utc"}]; `except` is the one recording now, whose files are not unfinished.
    Json unfinished(const std::string& except = "") const;
    bool is_unfinished(const std::string& id) const;
    // Makes unfinished recording `id` an episode: every whole row kept (a row cut by the
    // crash is left out), the sidecar with the frame count and a note that it was
    // recovered. Gives the sidecar. @throw ValueError (name, an episode of that name, no
    // whole row), LookupError (no unfinished recording `id`), OSError
    Json salvage(const std::string& id);
    // At start: working files of earlier versions ("<name>.recording.csv" with no sidecar
    // "<name>.recording.json") take the present working name. Gives the unfinished
    // recordings, as `unfinished`.
    Json adopt_unfinished();

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path csv_path(const std::string& id) const;
    std::filesystem::path sidecar_path(const std::string& id) const;
    std::filesystem::path working_csv_path(const std::string& id) const;
    std::filesystem::path working_sidecar_path(const std::string& id) const;
    bool finished(const std::string& id) const;
    void remove_unfinished(const std::string& id);
    void require_episode(const std::string& id) const;

    std::filesystem::path dir_;
};

}  // namespace velkor::teleop
