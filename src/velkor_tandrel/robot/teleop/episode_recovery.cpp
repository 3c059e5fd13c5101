// Recordings the program did not finish: listed, salvaged into episodes, or deleted.
#include "velkor_tandrel/robot/teleop/episode_files.hpp"
#include "velkor_tandrel/robot/teleop/episode_text.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/calibration/calibration_file.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace velkor::teleop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kColumns = 1 + 3 * JOINTS;

// The name a working file stands for: "a b.csv.recording" -> "a b"; none for other files.
std::optional<std::string> name_before(const fs::path& path, std::string_view suffix) {
    const std::string file = path.filename().string();
    // A file named exactly like the suffix has no name in front of it. Refusing it keeps the
    // result from being empty, which unfinished() relies on when it calls front().
    if (!file.ends_with(suffix) || file.size() == suffix.size()) return std::nullopt;
    return file.substr(0, file.size() - suffix.size());
}

// The file clock may count from another epoch than the system clock, so the time is converted
// before it becomes a calendar date, in whole seconds.
std::string utc_text(fs::file_time_type when) {
    const auto system = std::chrono::file_clock::to_sys(when);
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(system)));
}

// A row as the writer writes it: a time and eighteen numbers or blanks, ended by its newline.
bool whole_row(const std::string& line) {
    try {
        const auto fields = fields_of(line);
        // Blank joint fields pass, but the time must be present: whole_rows() dereferences it.
        return fields.size() == kColumns && fields[0].has_value();
    } catch (const std::exception&) {
        return false;
    }
}

struct KeptRows {
    std::string csv;  // the header and every whole row
    std::size_t rows = 0;
    std::size_t left_out = 0;
    double last_t_s = 0.0;
};

// Every whole row of a working file: a last line without its newline was cut by the crash.
KeptRows whole_rows(const std::string& text) {
    KeptRows kept{episode_csv_header() + "\n"};
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // the header row
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // getline sets eof only when the text ran out before a newline. Such a row is dropped even
        // if it parses, because a last field of 123 cut to 12 would still look like a number.
        if (in.eof() || !whole_row(line)) {
            ++kept.left_out;
            continue;
        }
        kept.csv += line + "\n";
        kept.last_t_s = *fields_of(line)[0];
        ++kept.rows;
    }
    return kept;
}

}  // namespace

bool EpisodeStore::is_unfinished(const std::string& id) const {
    std::error_code error;
    return fs::exists(working_csv_path(id), error);
}

Json EpisodeStore::unfinished(const std::string& except) const {
    std::vector<std::pair<fs::file_time_type, Json>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_, error)) {
        const auto id = name_before(entry.path(), kWorkingCsvSuffix);
        // require_episode_name() refuses a leading '.', so salvage() could not take such a name.
        if (!id || *id == except || id->front() == '.') continue;
        const auto modified = fs::last_write_time(entry.path(), error);
        found.emplace_back(modified, Json{{"id", *id},
                                          {"size_bytes", fs::file_size(entry.path(), error)},
                                          {"modified_utc", utc_text(modified)}});
    }
    // Oldest first, by time alone; the default order of pairs would go on to compare the Json.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json items = Json::array();
    for (auto& [when, item] : found) items.push_back(std::move(item));
    return items;
}

Json EpisodeStore::salvage(const std::string& id) {
    // Checked before any path is built from the id: a name such as "../x" is refused here.
    require_episode_name(id);
    if (!is_unfinished(id)) throw LookupError("Unfinished recording not found: " + id);
    if (finished(id)) throw ValueError("An episode named '" + id + "' already exists: rename it first");
    const KeptRows kept = whole_rows(read_text(working_csv_path(id)));
    if (kept.rows == 0) throw ValueError("Unfinished recording '" + id + "' has no whole row to keep: delete it");

    std::error_code error;
    // Parsing without exceptions turns a cut sidecar into a discarded value, which is not an
    // object. The rows are then still saved, with a fresh sidecar.
    Json sidecar = fs::exists(working_sidecar_path(id), error)
                       ? Json::parse(read_text(working_sidecar_path(id)), nullptr, false)
                       : Json();
    const bool started = sidecar.is_object();
    if (!started) sidecar = Json::object();
    sidecar["name"] = id;
    sidecar["frames"] = kept.rows;
    sidecar["duration_s"] = kept.last_t_s;
    // The rows have one gap fewer than their number: 101 rows ending at 2.0 s give 100 / 2.0 = 50
    // Hz. A last time of 0 gives 0 instead of a division by zero.
    sidecar["recorded_rate_hz"] = kept.last_t_s > 0.0 ? static_cast<double>(kept.rows - 1) / kept.last_t_s : 0.0;
    sidecar["recovered"] = true;
    sidecar["note"] = fmt::format(
        "Recovered from a recording the program did not finish: {} whole rows kept, {} cut row{} left out{}",
        kept.rows, kept.left_out, kept.left_out == 1 ? "" : "s",
        started ? "" : "; the arms, calibrations and rate were not saved with it");
    // The working files are deleted last, so if either write throws, the recorded rows are still
    // there.
    write_file_atomically(csv_path(id), kept.csv);
    write_file_atomically(sidecar_path(id), format_calibration_json(sidecar));
    remove_unfinished(id);
    return sidecar;
}

void EpisodeStore::remove_unfinished(const std::string& id) {
    std::error_code error;
    // The CSV alone makes a recording count as unfinished, so only its failure is reported. A file
    // already missing is no error to fs::remove.
    fs::remove(working_csv_path(id), error);
    if (error) throw OSError(fmt::format("Cannot delete unfinished recording '{}': {}", id, error.message()));
    fs::remove(working_sidecar_path(id), error);
}

Json EpisodeStore::adopt_unfinished() {
    std::error_code error;
    // Names are collected before any rename, since it is unspecified whether a directory iterator
    // sees changes made while it runs.
    std::vector<std::string> old;
    for (const auto& entry : fs::directory_iterator(dir_, error))
        if (const auto id = name_before(entry.path(), kOldWorkingCsvSuffix)) old.push_back(*id);
    for (const std::string& id : old) {
        // With its sidecar it is the finished episode "<id>.recording", not a working file.
        if (fs::exists(dir_ / (id + ".recording.json"), error) || exists(id)) continue;
        fs::rename(dir_ / (id + kOldWorkingCsvSuffix), working_csv_path(id), error);
    }
    return unfinished();
}

}  // namespace velkor::teleop
