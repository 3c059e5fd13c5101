/*
 * Writes recorded frames to disk and reads them back for listing, replay, renaming and deletion. A
 * frame goes from EpisodeWriter::add through csv_line into a working CSV; finish then syncs that
 * file, writes the final sidecar and moves the CSV to its final name. EpisodeStore keeps nothing
 * but the directory, so its answers come from the files as they are at that moment. csv_line,
 * episode_csv_header and replay_frames share one column order (time, leader, goals, present) and
 * have to change together.
 */
#include "velkor_tandrel/robot/teleop/episode_files.hpp"
#include "velkor_tandrel/robot/teleop/episode_text.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/calibration/calibration_file.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velkor::teleop {
namespace {

namespace fs = std::filesystem;

// Measured in sample time and checked only when a frame arrives, so a pause in the frames also
// pauses the flushing.
constexpr double kFlushEvery_s = 1.0;

void append_degrees(std::string& line, const Degrees& values) {
    for (double value : values) fmt::format_to(std::back_inserter(line), ",{:.3f}", value);
}

// append_degrees puts a comma before each value, so the six bare commas stand for six empty leader
// fields and keep the goals in the same columns with or without a leader.
std::string csv_line(double t_s, const CycleSample& sample) {
    std::string line = fmt::format("{:.6f}", t_s);
    if (sample.leader)
        append_degrees(line, *sample.leader);
    else
        line += ",,,,,,";
    append_degrees(line, sample.goals);
    append_degrees(line, sample.present);
    line += '\n';
    return line;
}

}  // namespace

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps empty fields as empty optionals so that columns do not shift: "1.5,,2" gives 1.5, nothing,
// 2, and a trailing comma gives one more empty field. Text that does not start with a number makes
// std::stod throw, which replay_frames turns into a broken-row error.
std::vector<std::optional<double>> fields_of(const std::string& line) {
    std::vector<std::optional<double>> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(line.find(',', start), line.size());
        const std::string text = line.substr(start, end - start);
        if (text.empty())
            fields.emplace_back();
        else
            fields.emplace_back(std::stod(text));
        if (end == line.size()) break;
        start = end + 1;
    }
    return fields;
}

std::string episode_csv_header() {
    std::string header = "t_s";
    for (const char* group : {"leader", "goal", "present"})
        for (const auto& joint : SOArm100AdapterV2::JOINT_NAMES) header += fmt::format(",{}_{}_deg", group, joint);
    return header;
}

// ---- EpisodeWriter

EpisodeWriter::EpisodeWriter(fs::path dir, std::string name, Json sidecar)
    : dir_(std::move(dir)), name_(std::move(name)), sidecar_(std::move(sidecar)) {
    require_episode_name(name_);
    const EpisodeStore store(dir_);
    // Has to come before the exists check, which also counts a working CSV and would answer with
    // the less helpful message.
    if (store.is_unfinished(name_))
        throw ValueError("An unfinished recording named '" + name_ + "' is kept: salvage or delete it first");
    if (store.exists(name_)) throw ValueError("An episode named '" + name_ + "' already exists");
    std::error_code ignored;
    // A failure here is not reported on its own; it shows up when the CSV cannot be opened below.
    fs::create_directories(dir_, ignored);
    // The sidecar's start waits beside the rows, so that a recording the program does not
    // finish can be salvaged with its arms, calibrations and rate.
    const auto sidecar_path = dir_ / (name_ + kWorkingSidecarSuffix);
    std::ofstream(sidecar_path, std::ios::binary) << format_calibration_json(sidecar_);
    const auto path = dir_ / (name_ + kWorkingCsvSuffix);
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        fs::remove(sidecar_path, ignored);
        throw OSError(fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    const std::string header = episode_csv_header() + "\n";
    std::fwrite(header.data(), 1, header.size(), file_);
    std::fflush(file_);
}

EpisodeWriter::~EpisodeWriter() {
    if (file_) std::fclose(file_);
}

// Times are stored relative to the first sample: one at 12.50 s is written as 0 and one at 13.75 s
// as 1.25. A sample that arrives after finish is dropped, as file_ is null by then. A failed write
// does not throw here; the first error is kept for finish to report.
void EpisodeWriter::add(const CycleSample& sample) {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    if (!first_t_) first_t_ = sample.t_s;
    const double t = sample.t_s - *first_t_;
    const std::string line = csv_line(t, sample);
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() && error_.empty())
        error_ = std::strerror(errno);
    last_t_ = t;
    ++frames_;
    // Handing the lines to the system once a second bounds what a crash of the program
    // can lose, at one system call a second.
    if (t - last_flush_t_ >= kFlushEvery_s) {
        std::fflush(file_);
        last_flush_t_ = t;
    }
}

Json EpisodeWriter::finish() {
    std::lock_guard lock(mutex_);
    if (!file_) throw OSError("Episode '" + name_ + "' is already finished");
    // fflush hands the buffered rows to the system and fsync puts them on the disk, both before
    // the file gets its final name.
    const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
    if (!flushed && error_.empty()) error_ = std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
    // Thrown before the sidecar and the rename, so a failed recording keeps its working files and
    // is not listed as an episode.
    if (!error_.empty()) throw OSError("Episode '" + name_ + "' could not be written: " + error_);
    sidecar_["frames"] = frames_;
    sidecar_["duration_s"] = last_t_;
    // A number of frames spans one period fewer: 101 frames over 2 s are 100 / 2 = 50 Hz. The
    // check on last_t_ also covers no frames at all, where frames_ - 1 would wrap around.
    sidecar_["recorded_rate_hz"] = last_t_ > 0.0 ? static_cast<double>(frames_ - 1) / last_t_ : 0.0;
    write_file_atomically(dir_ / (name_ + ".json"), format_calibration_json(sidecar_));
    std::error_code error;
    fs::rename(dir_ / (name_ + kWorkingCsvSuffix), dir_ / (name_ + ".csv"), error);
    if (error) throw OSError(fmt::format("Cannot finish episode '{}': {}", name_, error.message()));
    // Comes last, as the working sidecar is needed for salvage until both final files are in
    // place.
    fs::remove(dir_ / (name_ + kWorkingSidecarSuffix), error);
    return sidecar_;
}

// The time of the last frame added, not of a clock, so it stands still while no frames come.
double EpisodeWriter::elapsed_s() const {
    std::lock_guard lock(mutex_);
    return last_t_;
}

std::size_t EpisodeWriter::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

// ---- EpisodeStore

EpisodeStore::EpisodeStore(fs::path dir) : dir_(std::move(dir)) {}

fs::path EpisodeStore::csv_path(const std::string& id) const { return dir_ / (id + ".csv"); }
fs::path EpisodeStore::sidecar_path(const std::string& id) const { return dir_ / (id + ".json"); }
fs::path EpisodeStore::working_csv_path(const std::string& id) const { return dir_ / (id + kWorkingCsvSuffix); }
fs::path EpisodeStore::working_sidecar_path(const std::string& id) const {
    return dir_ / (id + kWorkingSidecarSuffix);
}

bool EpisodeStore::exists(const std::string& id) const {
    std::error_code error;
    return fs::exists(csv_path(id), error) || fs::exists(sidecar_path(id), error) ||
           fs::exists(working_csv_path(id), error);
}

bool EpisodeStore::finished(const std::string& id) const {
    std::error_code error;
    return fs::exists(csv_path(id), error) && fs::exists(sidecar_path(id), error);
}

void EpisodeStore::require_episode(const std::string& id) const {
    require_episode_name(id);
    if (finished(id)) return;
    if (is_unfinished(id))
        throw LookupError("Episode not found: " + id + " (its recording was not finished: salvage or delete it)");
    throw LookupError("Episode not found: " + id);
}

// Sorted by the sidecar's modification time; rename writes a new sidecar, so a renamed episode
// moves to the end. A directory that cannot be opened gives an empty list.
Json EpisodeStore::list() const {
    std::vector<std::pair<fs::file_time_type, Json>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_, error)) {
        const auto path = entry.path();
        // "name.json.recording" has the extension ".recording", so working sidecars drop out here.
        if (path.extension() != ".json") continue;
        const std::string id = path.stem().string();
        if (id.empty() || id.front() == '.' || !fs::exists(csv_path(id), error)) continue;
        try {
            Json item = sidecar(id);
            item["id"] = id;
            found.emplace_back(fs::last_write_time(path, error), std::move(item));
        } catch (const std::exception&) {
            // A sidecar that cannot be read is left out rather than hiding every other episode.
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json items = Json::array();
    for (auto& [when, item] : found) items.push_back(std::move(item));
    return items;
}

Json EpisodeStore::sidecar(const std::string& id) const {
    // With exceptions switched off, bad JSON gives a discarded value, which is not an object and
    // so fails the check below.
    const Json data = Json::parse(sidecar_text(id), nullptr, false);
    if (!data.is_object()) throw ValueError("Episode '" + id + "' has a broken sidecar");
    return data;
}

std::string EpisodeStore::csv_text(const std::string& id) const {
    require_episode(id);
    return read_text(csv_path(id));
}

std::string EpisodeStore::sidecar_text(const std::string& id) const {
    require_episode(id);
    return read_text(sidecar_path(id));
}

std::vector<ReplayFrame> EpisodeStore::replay_frames(const std::string& id) const {
    std::istringstream in(csv_text(id));
    std::string line;
    std::getline(in, line);  // the header row
    std::vector<ReplayFrame> frames;
    constexpr std::size_t kGoalsAt = 1 + JOINTS;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            const auto fields = fields_of(line);
            // With six joints the goals sit in fields 7 to 12, so a row needs at least 13 fields.
            // The leader fields may be empty and the present ones are not looked at, but an empty
            // goal makes value() throw.
            if (fields.size() < kGoalsAt + JOINTS || !fields[0]) throw ValueError("short row");
            ReplayFrame frame{*fields[0], {}};
            for (std::size_t j = 0; j < JOINTS; ++j) frame.goals[j] = fields.at(kGoalsAt + j).value();
            frames.push_back(frame);
        } catch (const std::exception&) {
            // The header is row 1, so a fault in the first data row, with no frames read yet, is
            // reported as row 2. Blank lines are not counted.
            throw ValueError(fmt::format("Episode '{}' has a broken row {}", id, frames.size() + 2));
        }
    }
    if (frames.empty()) throw ValueError("Episode '" + id + "' has no frames");
    return frames;
}

void EpisodeStore::rename(const std::string& id, const std::string& typed_name) {
    require_episode(id);
    const std::string new_name = episode_name(typed_name);
    if (new_name == id) return;
    if (exists(new_name)) throw ValueError("An episode named '" + new_name + "' already exists");
    // Read before the CSV moves, because sidecar() requires both files under the old name.
    Json data = sidecar(id);
    data["name"] = new_name;
    std::error_code error;
    fs::rename(csv_path(id), csv_path(new_name), error);
    if (error) throw OSError(fmt::format("Cannot rename episode '{}': {}", id, error.message()));
    write_file_atomically(sidecar_path(new_name), format_calibration_json(data));
    // An old sidecar left behind by a failure here is not listed, since its CSV is gone.
    fs::remove(sidecar_path(id), error);
}

void EpisodeStore::remove(const std::string& id) {
    require_episode_name(id);
    // A finished episode goes first: the unfinished recording of that name is deleted only when
    // there is no finished one.
    if (!finished(id) && is_unfinished(id)) return remove_unfinished(id);
    require_episode(id);
    std::error_code error;
    // Deleting the CSV first takes the episode out of the list even if the sidecar then cannot be
    // deleted.
    fs::remove(csv_path(id), error);
    if (error) throw OSError(fmt::format("Cannot delete episode '{}': {}", id, error.message()));
    fs::remove(sidecar_path(id), error);
    if (error) throw OSError(fmt::format("Cannot delete episode '{}': {}", id, error.message()));
}

}  // namespace velkor::teleop
