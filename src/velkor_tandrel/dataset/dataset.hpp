#pragma once
// An episode dataset on disk in the public layout "v3.0": data Parquet files, one MP4 per
// camera holding many episodes, the episode table, tasks, statistics and info.json, plus
// this program's own meta/velkor_tandrel.json (units, sync figures, encoder settings).
//
// Recording: `begin_take` gives a Take that the recording threads append to; `save_take`
// later turns it into the next episode (the slow part: encoding, statistics, files).
// A save replaces every file whole and writes info.json last, as its commit point; a save
// that stops part way (a kill, a full disk) leaves a journal that `open` and the failed save
// itself use to put back the files of the last saved episode. The take stays pending then.
//
// Thread: every method may be called from any thread. `save_take` calls are serialised (one
// at a time, on a low-priority worker); `begin_take`, `pending_takes`, `discard_take`,
// `summary` and `setup` never wait for a save, so one take can record while the one before
// it is saved. Only one process may use a dataset folder at a time.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/dataset/dataset_setup.hpp"
#include "velkor_tandrel/dataset/sync.hpp"
#include "velkor_tandrel/dataset/take.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::dataset {

// Thrown when a save ran out of disk space; the dataset is as it was before that save.
class DiskFullError : public OSError {
    using OSError::OSError;
};

struct DatasetSummary {
    std::int64_t episodes = 0;
    std::int64_t frames = 0;
    double seconds = 0;  // frames / fps
    std::int64_t bytes_on_disk = 0;  // the dataset's files, working files excluded
    std::vector<DatasetCamera> cameras;
    std::int64_t tasks = 0;
};

struct SavedEpisode {
    std::int64_t episode_index = 0;
    std::int64_t length = 0;  // rows (frames)
    double seconds = 0;
    std::int64_t task_index = 0;
    SyncFigures sync;
};

// What a save is doing: step "video" (with the camera key), "statistics", "files";
// done/total count frames for video, else 0/1 and 1/1.
struct SaveProgress {
    std::string step;
    std::string camera;
    std::int64_t done = 0;
    std::int64_t total = 0;
};
using SaveProgressCallback = std::function<void(const SaveProgress&)>;

// Test-only: `before_step` runs before each named step of a save ("videos", "rows",
// "data", "episodes", "tasks", "stats", "own_meta", "info", "cleanup") and may throw to
// simulate a kill or a failed write there. Budgets in bytes override the MB ones.
struct DatasetTestHooks {
    std::function<void(std::string_view step)> before_step;
    std::optional<std::int64_t> data_file_budget_bytes;
    std::optional<std::int64_t> video_file_budget_bytes;
};

class DatasetImpl;

class Dataset {
public:
    // Creates the folder (refused when it exists and is not empty) and writes an empty
    // dataset's info.json and meta/velkor_tandrel.json. Throws ValueError for a bad setup,
    // OSError when the folder cannot be written.
    static Dataset create(const std::filesystem::path& root, const DatasetSetup& setup);
    // Opens a dataset this program wrote, first finishing or undoing a save that stopped
    // part way. Throws FileNotFoundError, ValueError for another layout version or a folder
    // that is not such a dataset.
    static Dataset open(const std::filesystem::path& root);
    // As `open`, and refuses (ValueError naming the difference) a dataset whose fps, robot
    // type, cameras or joints differ from `wanted`.
    static Dataset open_matching(const std::filesystem::path& root, const DatasetSetup& wanted);

    Dataset(Dataset&&) noexcept;
    Dataset& operator=(Dataset&&) noexcept;
    ~Dataset();

    const std::filesystem::path& root() const;
    const DatasetSetup& setup() const;
    // The first difference between this dataset and `wanted` in words, or nothing.
    std::optional<std::string> difference(const DatasetSetup& wanted) const;
    DatasetSummary summary() const;

    // Starts a take in a new working folder. `episode_number_hint` is kept for display.
    Take begin_take(int episode_number_hint);
    // Takes on disk that are not recording in this process: left by a crash, a failed
    // save, or finished and not yet saved. Oldest first.
    std::vector<PendingTake> pending_takes() const;
    // Deletes a take's working files. Throws LookupError for an unknown take, ValueError
    // for one still recording or being saved.
    void discard_take(const TakeId& id);

    // Saves a finished (or crash-left) take as the next episode and deletes its working
    // files. Throws ValueError for a blank task, an unknown take, one still recording or
    // one with nothing to save; DiskFullError or OSError when a write fails (the dataset
    // keeps its last saved episode and the take stays pending).
    SavedEpisode save_take(const TakeId& id, const std::string& task, bool virtual_hardware,
                           const SaveProgressCallback& progress = {});

    void set_test_hooks(DatasetTestHooks hooks);

private:
    explicit Dataset(std::unique_ptr<DatasetImpl> impl);
    std::unique_ptr<DatasetImpl> impl_;
};

}  // namespace velkor::dataset
