#include "velkor_tandrel/dataset/dataset_impl.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/dataset/meta_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace velkor::dataset {
namespace fs = std::filesystem;
namespace {

std::string read_text(const fs::path& path, const std::string& missing_message) {
    std::ifstream in(path);
    if (!in) throw ValueError(missing_message);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string describe_cameras(const std::vector<DatasetCamera>& cameras) {
    if (cameras.empty()) return "no camera";
    std::string out;
    for (const auto& c : cameras)
        out += (out.empty() ? "" : ", ") + fmt::format("{} ({}x{})", c.key, c.width, c.height);
    return out;
}

std::int64_t wall_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void reconcile(const fs::path& root) {
    const auto journal = read_journal(root);
    if (!journal) return;
    const std::int64_t saved = info_total_episodes(read_text(root / kInfoFile, "meta/info.json is missing"));
    if (saved == journal->episodes_after) {
        complete_journal(root, *journal);
        std::error_code ec;
        if (!journal->take.empty()) fs::remove_all(root / kWorkingFolder / journal->take, ec);
    } else {
        roll_back_journal(root, *journal);
    }
}

DatasetImpl::DatasetImpl(std::unique_ptr<FolderLock> lock, fs::path root_, DatasetSetup setup_,
                         std::vector<EpisodeRecord> records)
    : root(std::move(root_)), setup(std::move(setup_)), lock_(std::move(lock)), records_(std::move(records)),
      videos_(setup.cameras.size()) {}

DatasetImpl::~DatasetImpl() = default;

fs::path DatasetImpl::take_folder(const TakeId& id) const { return root / kWorkingFolder / id; }

bool DatasetImpl::busy(const TakeId& id) const {
    if (saving_.count(id)) return true;
    const auto it = recording_.find(id);
    if (it == recording_.end()) return false;
    const auto state = it->second.lock();
    return state && !state->finished();
}

Take DatasetImpl::begin_take(int episode_number_hint) {
    std::lock_guard lock(state_mutex_);
    int number = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / kWorkingFolder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("take-", 0) == 0) number = std::max(number, std::atoi(name.c_str() + 5) + 1);
    }
    for (const auto& [id, state] : recording_) number = std::max(number, std::atoi(id.c_str() + 5) + 1);
    TakeInfo info{fmt::format("take-{:06d}", number), episode_number_hint, wall_now_us(), {}, false};
    for (const auto& camera : setup.cameras) info.camera_keys.push_back(camera.key);
    std::shared_ptr<TakeState> state;
    try {
        state = std::make_shared<TakeState>(take_folder(info.id), info);
    } catch (const fs::filesystem_error& error) {
        throw OSError(std::string("Cannot start a take: ") + error.what());
    }
    recording_[info.id] = state;
    return Take(state);
}

std::vector<PendingTake> DatasetImpl::pending_takes() const {
    std::vector<fs::path> folders;
    {
        std::lock_guard lock(state_mutex_);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / kWorkingFolder, ec)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory() && name.rfind("take-", 0) == 0 && !busy(name)) folders.push_back(entry.path());
        }
    }
    std::sort(folders.begin(), folders.end());
    std::vector<PendingTake> takes;
    for (const auto& folder : folders) {
        try {
            takes.push_back(describe_take(folder));
        } catch (const std::exception&) {
            PendingTake damaged;  // a take whose files cannot be read can still be discarded
            damaged.id = folder.filename().string();
            damaged.bytes_on_disk = folder_bytes(folder);
            takes.push_back(damaged);
        }
    }
    return takes;
}

void DatasetImpl::discard_take(const TakeId& id) {
    std::lock_guard lock(state_mutex_);
    if (id.rfind("take-", 0) != 0 || id.find('/') != std::string::npos || !fs::is_directory(take_folder(id)))
        throw LookupError("There is no take \"" + id + "\" to discard");
    if (busy(id)) throw ValueError("The take " + id + " is still recording or being saved; it cannot be discarded now");
    fs::remove_all(take_folder(id));
    recording_.erase(id);
}

DatasetSummary DatasetImpl::summary() const {
    DatasetSummary out;
    {
        std::lock_guard lock(state_mutex_);
        out.episodes = static_cast<std::int64_t>(records_.size());
        for (const auto& r : records_) out.frames += r.length;
        out.tasks = static_cast<std::int64_t>(task_texts(records_).size());
    }
    out.seconds = static_cast<double>(out.frames) / setup.fps;
    out.cameras = setup.cameras;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == kWorkingFolder) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec)) out.bytes_on_disk += static_cast<std::int64_t>(it->file_size(ec));
    }
    return out;
}

Dataset::Dataset(std::unique_ptr<DatasetImpl> impl) : impl_(std::move(impl)) {}
Dataset::Dataset(Dataset&&) noexcept = default;
Dataset& Dataset::operator=(Dataset&&) noexcept = default;
Dataset::~Dataset() = default;

Dataset Dataset::create(const fs::path& root, const DatasetSetup& wanted) {
    check_setup(wanted);
    const DatasetSetup setup = normalized(wanted);
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_empty(root, ec))
        throw ValueError("The folder '" + root.string() + "' already exists and is not empty; choose another name");
    fs::create_directories(root / kWorkingFolder, ec);
    if (ec) throw OSError("Cannot create the dataset folder '" + root.string() + "': " + ec.message());
    auto lock = std::make_unique<FolderLock>(root);
    write_file_atomically(root / kOwnMetaFile, own_meta_json(setup, {}));
    write_file_atomically(root / kStatsFile, stats_json(setup, {}));
    write_file_atomically(root / kInfoFile, info_json(setup, {}));
    return Dataset(std::make_unique<DatasetImpl>(std::move(lock), root, setup, std::vector<EpisodeRecord>{}));
}

Dataset Dataset::open(const fs::path& root) {
    if (!fs::is_directory(root)) throw FileNotFoundError("There is no dataset folder '" + root.string() + "'");
    const std::string not_ours = "The folder '" + root.string() + "' is not a dataset this program wrote (";
    info_total_episodes(read_text(root / kInfoFile, not_ours + "meta/info.json is missing)"));
    read_text(root / kOwnMetaFile, not_ours + "meta/velkor_tandrel.json is missing)");
    auto lock = std::make_unique<FolderLock>(root);  // before touching anything another program may be saving
    reconcile(root);
    const std::int64_t saved = info_total_episodes(read_text(root / kInfoFile, not_ours + "meta/info.json is missing)"));
    OwnMeta meta = parse_own_meta(read_text(root / kOwnMetaFile, not_ours + "meta/velkor_tandrel.json is missing)"));
    if (static_cast<std::int64_t>(meta.records.size()) != saved)
        throw ValueError(fmt::format("The dataset '{}' is damaged: meta/info.json counts {} episodes, "
                                     "meta/velkor_tandrel.json {}", root.string(), saved, meta.records.size()));
    return Dataset(std::make_unique<DatasetImpl>(std::move(lock), root, meta.setup, std::move(meta.records)));
}

Dataset Dataset::open_matching(const fs::path& root, const DatasetSetup& wanted) {
    Dataset dataset = open(root);
    if (auto difference = dataset.difference(wanted)) throw ValueError(*difference);
    return dataset;
}

std::optional<std::string> Dataset::difference(const DatasetSetup& wanted_setup) const {
    const DatasetSetup wanted = normalized(wanted_setup);
    const DatasetSetup& have = impl_->setup;
    if (wanted.fps != have.fps)
        return fmt::format("The dataset records at {} fps, not {}; record into a new dataset", have.fps, wanted.fps);
    if (wanted.robot_type != have.robot_type)
        return "The dataset holds a " + have.robot_type + ", not a " + wanted.robot_type + "; record into a new dataset";
    if (wanted.cameras != have.cameras)
        return "The dataset's cameras are " + describe_cameras(have.cameras) + ", but " +
               describe_cameras(wanted.cameras) + " would record; use the same cameras or a new dataset";
    if (wanted.joint_names != have.joint_names) return std::string("The dataset's joints have other names");
    return std::nullopt;
}

const fs::path& Dataset::root() const { return impl_->root; }
const DatasetSetup& Dataset::setup() const { return impl_->setup; }
DatasetSummary Dataset::summary() const { return impl_->summary(); }
Take Dataset::begin_take(int hint) { return impl_->begin_take(hint); }
std::vector<PendingTake> Dataset::pending_takes() const { return impl_->pending_takes(); }
void Dataset::discard_take(const TakeId& id) { impl_->discard_take(id); }
SavedEpisode Dataset::save_take(const TakeId& id, const std::string& task, bool virtual_hardware,
                                const SaveProgressCallback& progress) {
    return impl_->save_take(id, task, virtual_hardware, progress);
}
void Dataset::set_test_hooks(DatasetTestHooks hooks) { impl_->hooks = std::move(hooks); }

}  // namespace velkor::dataset
