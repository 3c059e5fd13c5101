// A save that stops part way, by a failed write or by the process being killed, leaves the
// dataset as it was after its last saved episode (or, once info.json is written, with the
// new one), and the take stays pending.
#include "dataset_test_support.hpp"
#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/dataset/journal.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dataset_test;

namespace {

const std::vector<std::string> kStepsBeforeInfo = {"videos", "rows", "data", "episodes", "tasks", "stats", "own_meta", "info"};

// Files as before, except that an MP4 the failed save appended to may have grown at its end.
void expect_as_before(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [name, content] : before) {
        ASSERT_TRUE(after.count(name)) << name;
        if (name.ends_with(".mp4")) EXPECT_EQ(after.at(name).substr(0, content.size()), content) << name;
        else EXPECT_EQ(after.at(name), content) << name;
    }
}

}  // namespace

TEST(SaveRecovery, AFullDiskAtAnyStepKeepsTheLastSavedEpisodeAndThePendingTake) {
    for (const auto& failing : kStepsBeforeInfo) {
        SCOPED_TRACE(failing);
        TempDir dir;
        std::optional<ds::Dataset> dataset(ds::Dataset::create(dir.path / "set", small_setup(2)));
        dataset->save_take(record_take(*dataset, 0.4).id(), "Pick", false);
        const ds::Take take = record_take(*dataset, 0.4);
        const auto before = snapshot(dataset->root());
        dataset->set_test_hooks({.before_step = [&](std::string_view step) {
            if (step == failing) throw velkor::OSError("[Errno 28] No space left on device: 'x'");
        }});
        try {
            dataset->save_take(take.id(), "Stack", false);
            ADD_FAILURE() << "the save went through";
        } catch (const ds::DiskFullError& error) {
            EXPECT_NE(std::string(error.what()).find("The disk is full"), std::string::npos);
        }
        expect_as_before(before, snapshot(dataset->root()));
        EXPECT_FALSE(fs::exists(dir.path / "set/.working/journal.json"));
        ASSERT_EQ(dataset->pending_takes().size(), 1u);
        EXPECT_EQ(dataset->summary().episodes, 1);

        dataset->set_test_hooks({});
        EXPECT_EQ(dataset->save_take(take.id(), "Stack", false).episode_index, 1);
        dataset.reset();
        EXPECT_EQ(ds::Dataset::open(dir.path / "set").summary().episodes, 2);
    }
}

TEST(SaveRecovery, AKillAtAnyStepIsUndoneOrCompletedWhenTheDatasetIsOpened) {
    std::vector<std::string> steps = kStepsBeforeInfo;
    steps.push_back("cleanup");
    for (const auto& killed_at : steps) {
        SCOPED_TRACE(killed_at);
        TempDir dir;
        ds::TakeId take_id;
        {
            ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup(2));
            dataset.save_take(record_take(dataset, 0.4).id(), "Pick", false);
            take_id = record_take(dataset, 0.4).id();
        }  // no encoder threads alive when the child is forked
        const auto before = snapshot(dir.path / "set");
        const pid_t child = fork();
        if (child == 0) {
            ds::Dataset dataset = ds::Dataset::open(dir.path / "set");
            dataset.set_test_hooks({.before_step = [&](std::string_view step) {
                if (step == killed_at) _exit(0);
            }});
            dataset.save_take(take_id, "Stack", false);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        ds::Dataset reopened = ds::Dataset::open(dir.path / "set");
        EXPECT_FALSE(fs::exists(dir.path / "set/.working/journal.json"));
        EXPECT_FALSE(fs::exists(dir.path / "set/.working/backup"));
        if (killed_at == "cleanup") {
            EXPECT_EQ(reopened.summary().episodes, 2);
            EXPECT_TRUE(reopened.pending_takes().empty());
        } else {
            EXPECT_EQ(reopened.summary().episodes, 1);
            EXPECT_EQ(snapshot(dir.path / "set"), before);
            ASSERT_EQ(reopened.pending_takes().size(), 1u);
            EXPECT_EQ(reopened.save_take(take_id, "Stack", false).episode_index, 1);
        }
    }
}

// A real full file system: a 3 MB tmpfs (needs root; skipped where mounting is not allowed).
TEST(SaveRecovery, ARealFullFileSystemStopsTheSaveWithTheDiskFullMessage) {
    TempDir dir;
    const fs::path mount_point = dir.path / "small";
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=3m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    {
        ds::Dataset dataset = ds::Dataset::create(mount_point / "set", small_setup());
        dataset.save_take(record_take(dataset, 0.4).id(), "Pick", false);
        const ds::Take take = record_take(dataset, 1.0);
        const auto before = snapshot(dataset.root());
        {  // fill the disk, then give back 32 KB: the save starts and runs out part way
            std::ofstream filler(mount_point / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size())) {
            }
        }
        fs::resize_file(mount_point / "filler", fs::file_size(mount_point / "filler") - 32 * 1024);
        try {
            dataset.save_take(take.id(), "Stack", false);
            ADD_FAILURE() << "the save went through on a full disk";
        } catch (const ds::DiskFullError& error) {
            EXPECT_NE(std::string(error.what()).find("The disk is full"), std::string::npos);
            RecordProperty("disk_full_message", error.what());
        }
        expect_as_before(before, snapshot(dataset.root()));
        EXPECT_EQ(dataset.pending_takes().size(), 1u);
        fs::remove(mount_point / "filler");
        EXPECT_EQ(dataset.save_take(take.id(), "Stack", false).episode_index, 1);
    }
}

TEST(SaveRecovery, ARollBackThatWasItselfStoppedRunsAgainFromItsJournal) {
    TempDir dir;
    const fs::path& root = dir.path;
    velkor::write_file_atomically(root / "a.txt", "old a");
    velkor::write_file_atomically(root / "b.txt", "old b");
    ds::SaveJournal journal{1, 2, "", {{"a.txt", ds::JournalAction::Replace, ""}, {"b.txt", ds::JournalAction::Replace, ""},
                                        {"new.txt", ds::JournalAction::Create, ""}}};
    ds::start_journal(root, journal);
    for (const char* name : {"a.txt", "b.txt", "new.txt"}) velkor::write_file_atomically(root / name, "new");
    fs::rename(root / journal.files[0].backup, root / "a.txt");  // the first roll back got this far

    const auto again = ds::read_journal(root);
    ASSERT_TRUE(again.has_value());
    ds::roll_back_journal(root, *again);
    EXPECT_EQ(read_file(root / "a.txt"), "old a");
    EXPECT_EQ(read_file(root / "b.txt"), "old b");
    EXPECT_FALSE(fs::exists(root / "new.txt"));
    EXPECT_FALSE(ds::read_journal(root).has_value());
}
