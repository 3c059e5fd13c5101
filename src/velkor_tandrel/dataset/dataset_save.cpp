// Saving a take as the next episode: sync, statistics, videos, then every file whole, with
// info.json last (see journal.hpp for what a save that stops part way leaves).
#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/dataset/dataset_impl.hpp"
#include "velkor_tandrel/dataset/meta_files.hpp"
#include "velkor_tandrel/dataset/tables.hpp"
#include "velkor_tandrel/dataset/take_reading.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velkor::dataset {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;

// A missing or unreadable file counts as 0 bytes, so the budget checks in plan_episode see it as
// having room.
std::int64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Decides from the error text first, then from the space left: under 1 MB available counts as full
// even when the message doesn't mention it. If the space query itself fails, the answer is no and
// the caller keeps the original error.
bool looks_like_disk_full(const std::string& message, const fs::path& root) {
    if (message.find("No space left") != std::string::npos || message.find("ENOSPC") != std::string::npos) return true;
    std::error_code ec;
    const auto space = fs::space(root, ec);
    return !ec && space.available < static_cast<std::uintmax_t>(kMegabyte);
}

// Turns the rows into one value list per column, since stats_of_values takes columns: six each for
// action and state, one for each scalar feature. The index column runs through the whole dataset,
// the frame column restarts at 0. With from_index 150 and three rows, index holds 150, 151, 152
// and frame 0, 1, 2.
std::map<std::string, FeatureStats> row_stats(const SyncResult& sync, std::int64_t episode, std::int64_t from_index,
                                              std::int64_t task_index, int fps) {
    const std::size_t n = sync.rows.size();
    std::vector<std::vector<double>> action(6), state(6);
    std::vector<double> timestamp, frame, episodes(n, static_cast<double>(episode)), index, task(n, static_cast<double>(task_index));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < 6; ++j) {
            action[j].push_back(sync.rows[i].action[j]);
            state[j].push_back(sync.rows[i].state[j]);
        }
        // The time is rounded to single precision before it is widened again, so the statistics
        // describe the float value. Row 1 at 30 fps counts as about 0.033333335, not the nearest
        // double to 1/30.
        timestamp.push_back(static_cast<float>(static_cast<double>(i) / fps));
        frame.push_back(static_cast<double>(i));
        index.push_back(static_cast<double>(from_index + static_cast<std::int64_t>(i)));
    }
    return {{"action", stats_of_values(action)},       {"observation.state", stats_of_values(state)},
            {"timestamp", stats_of_values({timestamp})}, {"frame_index", stats_of_values({frame})},
            {"episode_index", stats_of_values({episodes})}, {"index", stats_of_values({index})},
            {"task_index", stats_of_values({task})}};
}

}  // namespace

// Everything a save decides before it touches a dataset file: where the episode goes, which
// earlier episodes share its files, and the journal that can undo it. Its record is completed
// later with statistics, sync figures and the undecodable frame count.
struct DatasetImpl::Plan {
    EpisodeRecord record;
    std::vector<EpisodeRecord> data_file_records;      // already in the chosen data file
    std::vector<EpisodeRecord> episodes_file_records;  // already in the chosen episode-table file
    std::vector<bool> appends;                         // per camera: onto the open MP4
    // State and action of each row; write_episode_files puts them in the episode's row cache.
    std::vector<CachedRow> rows;
    SaveJournal journal;
};

void DatasetImpl::step(std::string_view name) const {
    if (hooks.before_step) hooks.before_step(name);
}

// Checks and marks the take under one hold of state_mutex_, so no other thread can start using it
// in between. The id must begin with "take-" and hold no slash before it is used as a folder name,
// which keeps the path to a single folder name.
void DatasetImpl::claim_for_saving(const TakeId& id) {
    std::lock_guard lock(state_mutex_);
    if (id.rfind("take-", 0) != 0 || id.find('/') != std::string::npos || !fs::is_directory(take_folder(id)))
        throw LookupError("There is no take \"" + id + "\" to save");
    if (busy(id)) throw ValueError("The take " + id + " is still recording or already being saved");
    saving_.insert(id);
}

// Picks the files and index ranges for the next episode without writing anything. It reads
// records_ without state_mutex_ because the caller holds save_mutex_, and a save appends to
// records_ only while holding both.
DatasetImpl::Plan DatasetImpl::plan_episode(std::int64_t length, const std::string& task) const {
    Plan plan;
    EpisodeRecord& r = plan.record;
    r.episode_index = static_cast<std::int64_t>(records_.size());
    r.length = length;
    r.task = task;
    const auto tasks = task_texts(records_);
    // A task not seen before makes find return the end, so its index is the number of known tasks:
    // with two known, a new text gets 2. A repeated text gets its old index.
    r.task_index = std::find(tasks.begin(), tasks.end(), task) - tasks.begin();
    // Row ranges are half-open and join up: after episodes of 100 and 50 rows, the next one starts
    // at 150, and with 30 rows ends at 180.
    r.dataset_from_index = records_.empty() ? 0 : records_.back().dataset_to_index;
    r.dataset_to_index = r.dataset_from_index + length;

    const std::int64_t data_budget = hooks.data_file_budget_bytes.value_or(setup.data_files_size_in_mb * kMegabyte);
    if (!records_.empty()) {
        r.data = records_.back().data;
        for (const auto& e : records_)
            if (e.data == r.data) plan.data_file_records.push_back(e);
        // A data file is written whole, so adding to it needs the cached rows of each episode
        // already in it. If one cache is gone, the old file is left alone and the next one is
        // started.
        const bool cached = std::all_of(plan.data_file_records.begin(), plan.data_file_records.end(),
                                        [&](const auto& e) { return fs::exists(root / rows_file(e.episode_index)); });
        // The size is compared before the new episode is added, so a file just under the budget
        // still takes one more whole episode and may end above it. An episode is never split
        // between data files.
        if (!cached || file_size_or_zero(root / data_file(r.data)) >= data_budget) {
            r.data = r.data.next();
            plan.data_file_records.clear();
        }
        r.episodes_file = records_.back().episodes_file;
        for (const auto& e : records_)
            if (e.episodes_file == r.episodes_file) plan.episodes_file_records.push_back(e);
        if (file_size_or_zero(root / episodes_file(r.episodes_file)) >= data_budget) {
            r.episodes_file = r.episodes_file.next();
            plan.episodes_file_records.clear();
        }
    }
    const std::int64_t video_budget = hooks.video_file_budget_bytes.value_or(setup.video_files_size_in_mb * kMegabyte);
    for (std::size_t c = 0; c < setup.cameras.size(); ++c) {
        const OpenVideo& open = videos_[c];
        // Appending needs a writer still open from an earlier save. With none, as after a failed
        // save, the camera moves on to the file after the last saved episode's, even if that one
        // is small.
        const bool append = open.writer && open.writer->bytes_written() < video_budget;
        VideoPlacement placement;
        if (append) {
            placement.file = open.file;
            placement.first_frame = open.writer->frames();
        } else if (!records_.empty()) {
            placement.file = records_.back().videos[c].file.next();
        }
        // Times are positions within the MP4, not within the dataset. If the open file holds 300
        // frames at 30 fps and the episode has 90, it spans 10.0 to 13.0 seconds.
        placement.from_timestamp = static_cast<double>(placement.first_frame) / setup.fps;
        placement.to_timestamp = static_cast<double>(placement.first_frame + length) / setup.fps;
        r.videos.push_back(placement);
        plan.appends.push_back(append);
        // Journal paths are relative to the dataset root. The action tells the undo whether the
        // MP4 held earlier episodes (Append) or belongs to this save alone (Create).
        plan.journal.files.push_back({video_file(camera_feature(setup.cameras[c]), placement.file).string(),
                                      append ? JournalAction::Append : JournalAction::Create, ""});
    }
    plan.journal.episodes_before = r.episode_index;
    plan.journal.episodes_after = r.episode_index + 1;
    for (const fs::path& path : {rows_file(r.episode_index)})
        plan.journal.files.push_back({path.string(), JournalAction::Create, ""});
    // These files are listed as Replace even when the plan has just moved on to a new data or
    // episode-table file. info.json is not listed: it is written after all of them.
    for (const fs::path& path : {data_file(r.data), episodes_file(r.episodes_file), kTasksFile, kStatsFile, kOwnMetaFile})
        plan.journal.files.push_back({path.string(), JournalAction::Replace, ""});
    return plan;
}

// Runs one save at a time, marks the take for its duration and sorts failures into the error types
// callers see. The lock order is save_mutex_ first, then state_mutex_ for short moments only, so
// recording and summaries aren't held up by encoding.
SavedEpisode DatasetImpl::save_take(const TakeId& id, const std::string& task, bool virtual_hardware,
                                    const SaveProgressCallback& progress) {
    if (task.find_first_not_of(" \t\r\n") == std::string::npos)
        throw ValueError("The task text is empty; say in a few words what the episode shows");
    std::lock_guard save_lock(save_mutex_);
    // The claim stays outside the try because the handler removes the mark, which exists only once
    // the claim has succeeded.
    claim_for_saving(id);
    try {
        SavedEpisode saved = save_claimed(id, task, virtual_hardware, progress);
        std::lock_guard lock(state_mutex_);
        saving_.erase(id);
        recording_.erase(id);
        return saved;
    } catch (const std::exception& error) {
        std::int64_t episodes = 0;
        {
            std::lock_guard lock(state_mutex_);
            saving_.erase(id);
            episodes = static_cast<std::int64_t>(records_.size());
        }
        // Refusals concern the take or the request, not the disk, so they pass unchanged and skip
        // the free-space test. Without this, a bad take on a nearly full disk would be reported as
        // a full disk.
        const bool refusal = dynamic_cast<const ValueError*>(&error) || dynamic_cast<const LookupError*>(&error);
        if (refusal || dynamic_cast<const DiskFullError*>(&error)) throw;
        if (!looks_like_disk_full(error.what(), root)) {
            if (dynamic_cast<const fs::filesystem_error*>(&error))
                throw OSError(std::string("Cannot save the take: ") + error.what());
            throw;
        }
        throw DiskFullError(fmt::format("The disk is full: the take was not saved ({}). The dataset keeps its {} saved "
                                        "episodes and the take stays; free some space and save it again",
                                        error.what(), episodes));
    }
}

// Works in three stages: read the take and compute rows and statistics, write under the journal,
// then publish the episode in memory. Errors in the first stage need no undo, since no dataset
// file has been touched yet.
SavedEpisode DatasetImpl::save_claimed(const TakeId& id, const std::string& task, bool virtual_hardware,
                                       const SaveProgressCallback& progress) {
    auto report = [&](SaveProgress p) {
        if (progress) progress(p);
    };
    const fs::path folder = take_folder(id);
    const TakeInfo info = read_take_info(folder);
    std::vector<std::string> keys;
    for (const auto& camera : setup.cameras) keys.push_back(camera.key);
    // The order must match as well as the names: logs, chosen frames, videos_ and the record's
    // placements are all addressed by the same camera number.
    if (info.camera_keys != keys)
        throw ValueError("The take " + id + " was recorded with other cameras than the dataset's; discard it");
    auto samples = read_joint_log(folder / "joints.log");
    // Puts the samples in time order for synchronise; samples with equal times keep their order in
    // the log.
    std::stable_sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.time_us < b.time_us; });
    std::vector<std::unique_ptr<video::JpegFrameLogReader>> logs;
    std::vector<CameraTimes> times;
    for (const auto& key : keys) {
        logs.push_back(std::make_unique<video::JpegFrameLogReader>(camera_log_path(folder, key)));
        times.push_back(camera_times(key, *logs.back()));
    }
    const SyncResult sync = synchronise(samples, times, setup.fps);

    report({"statistics", "", 0, 1});
    Plan plan = plan_episode(static_cast<std::int64_t>(sync.rows.size()), task);
    EpisodeRecord& record = plan.record;
    record.stats = row_stats(sync, record.episode_index, record.dataset_from_index, record.task_index, setup.fps);
    for (std::size_t c = 0; c < setup.cameras.size(); ++c)
        record.stats[camera_feature(setup.cameras[c])] = camera_stats(*logs[c], sync.frames[c], setup.cameras[c].width);
    record.sync = sync.figures;
    for (const auto& row : sync.rows) plan.rows.push_back({row.state, row.action});
    record.virtual_hardware = virtual_hardware;
    record.started_wall_us = info.started_wall_us;
    report({"statistics", "", 1, 1});

    plan.journal.take = id;
    // The journal must be on disk before the first video write, because appending changes an MP4
    // that earlier episodes use.
    start_journal(root, plan.journal);
    // New writers stay out of videos_ until the episode is saved, so videos_ names only files that
    // saved episodes use.
    std::vector<std::unique_ptr<video::EpisodeVideoWriter>> new_writers(setup.cameras.size());
    try {
        step("videos");
        for (std::size_t c = 0; c < setup.cameras.size(); ++c) {
            const auto& camera = setup.cameras[c];
            video::EpisodeVideoWriter* writer = videos_[c].writer.get();
            if (!plan.appends[c]) {
                video::VideoSettings settings = setup.video;
                settings.width = camera.width;
                settings.height = camera.height;
                const fs::path path = root / video_file(camera_feature(camera), record.videos[c].file);
                fs::create_directories(path.parent_path());
                new_writers[c] = std::make_unique<video::EpisodeVideoWriter>(path, settings);
                writer = new_writers[c].get();
            }
            ChosenFrames frames(*logs[c], sync.frames[c]);
            const auto span = writer->add_episode(frames, [&](std::int64_t done, std::int64_t total) {
                report({"video", camera.key, done, total});
            });
            // The placement was planned before encoding and goes into the episode table. A writer
            // that starts at another frame or adds another number would make the episode's times
            // point at the wrong pictures, so the save is undone instead.
            if (span.first_frame != record.videos[c].first_frame || span.frames != record.length)
                throw video::VideoError("Camera \"" + camera.key + "\": the video holds other frames than the rows");
            // Summed over the cameras; it has to be complete before write_episode_files stores the
            // record.
            record.undecodable_frames += span.repeated_frames;
        }
        report({"files", "", 0, 1});
        write_episode_files(plan, record);
    } catch (...) {
        for (auto& open : videos_) open.writer.reset();  // appended frames no episode points to: start anew
        // Both sets of writers are destroyed before the rollback, so none is left for an MP4 that
        // is about to be put back or removed.
        new_writers.clear();
        roll_back_journal(root, plan.journal);
        throw;
    }
    {
        // Published only after info.json is written, so summary and the next plan never count an
        // episode that could still be rolled back.
        std::lock_guard lock(state_mutex_);
        records_.push_back(record);
    }
    for (std::size_t c = 0; c < setup.cameras.size(); ++c) {
        // Replaces the camera's finished writer with the new one; cameras that appended keep
        // theirs for the next save.
        if (new_writers[c]) videos_[c] = OpenVideo{record.videos[c].file, std::move(new_writers[c])};
    }
    // The episode is saved: nothing below may report a failure. What is left behind (journal,
    // backups, the take's folder) is removed by the next open, as info.json counts the episode.
    step("cleanup");
    complete_journal(root, plan.journal);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    drop_unneeded_row_caches(record);
    report({"files", "", 1, 1});
    return SavedEpisode{record.episode_index, record.length, static_cast<double>(record.length) / setup.fps,
                        record.task_index, record.sync};
}

// Writes the files in commit order. The row cache comes first because the new rows reach the data
// file only through it: write_data_file is given the records and the root, not plan.rows.
void DatasetImpl::write_episode_files(Plan& plan, const EpisodeRecord& record) {
    step("rows");
    write_file_atomically(root / rows_file(record.episode_index), encode_rows(plan.rows));

    // A copy that already includes the new episode; records_ itself must stay as it was in case a
    // later step throws.
    std::vector<EpisodeRecord> all = records_;
    all.push_back(record);
    step("data");
    plan.data_file_records.push_back(record);
    write_data_file(root / data_file(record.data), root, setup, plan.data_file_records);
    step("episodes");
    plan.episodes_file_records.push_back(record);
    write_episode_table(root / episodes_file(record.episodes_file), setup, plan.episodes_file_records);
    step("tasks");
    write_tasks_file(root / kTasksFile, task_texts(all));
    step("stats");
    write_file_atomically(root / kStatsFile, stats_json(setup, all));
    step("own_meta");
    write_file_atomically(root / kOwnMetaFile, own_meta_json(setup, all));
    step("info");
    write_file_atomically(root / kInfoFile, info_json(setup, all));
}

// Only the current data file is ever written again: the row caches of episodes in earlier
// files are not needed any more.
void DatasetImpl::drop_unneeded_row_caches(const EpisodeRecord& saved) {
    // The saved episode is already the last record, so n - 2 is the one before it. If episodes 0
    // to 4 are in one data file and 5 opens the next, n is 6, record 4 differs, and caches 0 to 4
    // go. Saving episode 6 into the same file returns early.
    const std::size_t n = records_.size();
    if (n < 2 || records_[n - 2].data == saved.data) return;  // still the same data file
    std::error_code ec;
    for (const auto& record : records_)
        if (!(record.data == saved.data)) fs::remove(root / rows_file(record.episode_index), ec);
}

}  // namespace velkor::dataset
