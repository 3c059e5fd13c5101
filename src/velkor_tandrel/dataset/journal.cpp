/*
 * Records which files a save will touch, so that an interrupted save can be undone. start_journal
 * makes the backup links first and writes the journal last, so a journal on disk only names
 * backups that were made. read_journal loads it again, after which either complete_journal drops
 * the backups or roll_back_journal puts them back. Both remove the journal last, so a cleanup that
 * stops part way can be run again.
 */
#include "velkor_tandrel/dataset/journal.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/dataset/episode_record.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace velkor::dataset {
namespace fs = std::filesystem;
namespace {

const fs::path kJournal = kWorkingFolder / "journal.json";
const fs::path kBackups = kWorkingFolder / "backup";

const char* action_name(JournalAction action) {
    switch (action) {
        case JournalAction::Replace: return "replace";
        case JournalAction::Create: return "create";
        case JournalAction::Append: return "append";
    }
    return "replace";
}

JournalAction parse_action(const std::string& name) {
    if (name == "create") return JournalAction::Create;
    if (name == "append") return JournalAction::Append;
    return JournalAction::Replace;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

void start_journal(const fs::path& root, SaveJournal& journal) {
    // Old backups have to go first: the names count up from 0 for each save, and a hard link
    // cannot be made over an existing name.
    fs::remove_all(root / kBackups);
    fs::create_directories(root / kBackups);
    nlohmann::json files = nlohmann::json::array();
    int n = 0;
    try {
        for (auto& entry : journal.files) {
            // A Replace entry whose file does not exist yet keeps its empty backup, which tells
            // roll_back_journal to delete the file instead of restoring it.
            if (entry.action == JournalAction::Replace && fs::exists(root / entry.path)) {
                entry.backup = (kBackups / std::to_string(n++)).string();
                std::error_code ec;
                fs::create_hard_link(root / entry.path, root / entry.backup, ec);
                if (ec) throw OSError("Cannot keep a copy of '" + entry.path + "' while saving: " + ec.message());
            }
            files.push_back({{"path", entry.path}, {"action", action_name(entry.action)}, {"backup", entry.backup}});
        }
        const nlohmann::json json = {{"episodes_before", journal.episodes_before},
                                     {"episodes_after", journal.episodes_after},
                                     {"take", journal.take},
                                     {"files", files}};
        write_file_atomically(root / kJournal, json.dump(2) + "\n");
    } catch (...) {
        // No dataset file has changed at this point, so removing the journal and the links undoes
        // everything.
        remove_quietly(root / kJournal);
        fs::remove_all(root / kBackups);
        throw;
    }
}

std::optional<SaveJournal> read_journal(const fs::path& root) {
    std::ifstream in(root / kJournal);
    if (!in) return std::nullopt;
    try {
        const auto json = nlohmann::json::parse(in);
        SaveJournal journal{json.at("episodes_before"), json.at("episodes_after"), json.at("take"), {}};
        for (const auto& f : json.at("files"))
            journal.files.push_back({f.at("path"), parse_action(f.at("action")), f.at("backup")});
        return journal;
    } catch (const nlohmann::json::exception& error) {
        throw OSError("The save journal '" + (root / kJournal).string() +
                      "' is damaged; remove it to open the dataset as its info.json says: " + error.what());
    }
}

// Uses nothing from the journal itself; the take it names is not deleted here. Cleanup errors are
// ignored, since the save already counts.
void complete_journal(const fs::path& root, const SaveJournal&) {
    std::error_code ec;
    fs::remove_all(root / kBackups, ec);
    remove_quietly(root / kJournal);
}

void roll_back_journal(const fs::path& root, const SaveJournal& journal) {
    for (const auto& entry : journal.files) {
        remove_quietly(root / (entry.path + ".partial"));
        if (!entry.backup.empty()) {
            // Gone already when a roll back that was itself stopped put it back before.
            if (!fs::exists(root / entry.backup)) continue;
            // A backup that is still a link to the same file renames to nothing; remove it then.
            std::error_code ec;
            fs::rename(root / entry.backup, root / entry.path, ec);
            if (ec) throw OSError("Cannot put back '" + entry.path + "' after a failed save: " + ec.message());
            remove_quietly(root / entry.backup);
        } else if (entry.action != JournalAction::Append) {
            // Reached for created files and for replaced ones that had no earlier version.
            // Appended files stay, because they also hold the frames of earlier episodes.
            remove_quietly(root / entry.path);
        }
    }
    // If the process stops between these two steps, the next roll back finds the journal but no
    // backups, and skips the entries already put back.
    fs::remove_all(root / kBackups);
    remove_quietly(root / kJournal);
}

}  // namespace velkor::dataset
