#pragma once
// The journal of a save in progress, .working/journal.json, and how a save that stopped part
// way is finished or undone.
//
// Before a save changes anything it lists every file it will touch: files it replaces whole
// get a hard link in .working/backup/ (the replacement is a new file renamed over the name,
// so the link keeps the old content at no cost in space), files it creates are noted, and
// MP4s it appends to are noted (appended frames that no episode points to are harmless).
// info.json is written last. Then:
//   - info.json counts the new episode: the save is complete; backups and journal go.
//   - otherwise: every replaced file gets its backup back, every created file (and any
//     "<file>.partial" working file) is deleted, then the journal goes. Only renames and
//     deletions, so this works on a full disk too.
// Thread: the saving thread, or `open` before the dataset is shared.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkor::dataset {

enum class JournalAction { Replace, Create, Append };

struct JournalEntry {
    std::string path;  // relative to the dataset root
    JournalAction action = JournalAction::Replace;
    std::string backup;  // relative; empty when the file did not exist
};

struct SaveJournal {
    std::int64_t episodes_before = 0;
    std::int64_t episodes_after = 0;
    std::string take;  // the take being saved: deleted once the save is complete
    std::vector<JournalEntry> files;
};

// Makes the backups and writes the journal. Throws OSError (nothing is left behind then).
void start_journal(const std::filesystem::path& root, SaveJournal& journal);
std::optional<SaveJournal> read_journal(const std::filesystem::path& root);
// Removes backups and the journal of a complete save.
void complete_journal(const std::filesystem::path& root, const SaveJournal& journal);
// Puts back the files as they were before the save and removes the journal.
void roll_back_journal(const std::filesystem::path& root, const SaveJournal& journal);

}  // namespace velkor::dataset
