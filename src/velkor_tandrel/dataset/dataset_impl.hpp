#pragma once
// The state behind a Dataset handle. Two locks: `state_mutex` guards the saved episodes and
// the takes' registry and is held only briefly; `save_mutex` serialises saves and guards the
// open video writers, which only the saving thread touches.
// Thread: see Dataset.
#include "velkor_tandrel/dataset/dataset.hpp"
#include "velkor_tandrel/dataset/episode_record.hpp"
#include "velkor_tandrel/dataset/folder_lock.hpp"
#include "velkor_tandrel/dataset/journal.hpp"
#include "velkor_tandrel/dataset/take_files.hpp"
#include "velkor_tandrel/video/episode_video_writer.hpp"

#include <map>
#include <mutex>
#include <set>

namespace velkor::dataset {

class DatasetImpl {
public:
    DatasetImpl(std::unique_ptr<FolderLock> lock, std::filesystem::path root, DatasetSetup setup,
                std::vector<EpisodeRecord> records);
    ~DatasetImpl();

    Take begin_take(int episode_number_hint);
    std::vector<PendingTake> pending_takes() const;
    void discard_take(const TakeId& id);
    SavedEpisode save_take(const TakeId& id, const std::string& task, bool virtual_hardware,
                           const SaveProgressCallback& progress);
    DatasetSummary summary() const;

    std::filesystem::path root;
    DatasetSetup setup;
    DatasetTestHooks hooks;

private:
    struct OpenVideo {
        FilePointer file;
        std::unique_ptr<video::EpisodeVideoWriter> writer;  // null: the next episode starts a new file
    };
    struct Plan;

    std::filesystem::path take_folder(const TakeId& id) const;
    bool busy(const TakeId& id) const;  // recording or being saved; caller holds state_mutex_
    void claim_for_saving(const TakeId& id);
    void step(std::string_view name) const;
    Plan plan_episode(std::int64_t length, const std::string& task) const;
    SavedEpisode save_claimed(const TakeId& id, const std::string& task, bool virtual_hardware,
                              const SaveProgressCallback& progress);
    void write_episode_files(Plan& plan, const EpisodeRecord& record);
    void drop_unneeded_row_caches(const EpisodeRecord& saved);

    std::unique_ptr<FolderLock> lock_;
    mutable std::mutex state_mutex_;
    std::vector<EpisodeRecord> records_;
    std::map<TakeId, std::weak_ptr<TakeState>> recording_;
    std::set<TakeId> saving_;

    std::mutex save_mutex_;
    std::vector<OpenVideo> videos_;
};

// Finishes or undoes a save that stopped part way, as its journal says.
void reconcile(const std::filesystem::path& root);

}  // namespace velkor::dataset
