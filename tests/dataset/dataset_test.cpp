// Creating and opening datasets, refusals of bad input, takes left pending or recorded while
// another is saved, file rollover.
#include "dataset_test_support.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace dataset_test;

TEST(DatasetNames, AcceptOnlyShortNamesOfSafeCharacters) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"pick_cube-v2.1", true}, {"a", true}, {std::string(64, 'x'), true}, {"", false},
        {std::string(65, 'x'), false}, {".hidden", false}, {"../up", false}, {"a/b", false},
        {"with space", false}, {"semi;colon", false}, {"back\\slash", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(!ds::dataset_name_problem(name).has_value(), ok) << name;
}

TEST(DatasetCreate, RefusesBadSetupsWithAMessageAndWritesNothing) {
    TempDir dir;
    const std::vector<std::pair<const char*, std::function<void(ds::DatasetSetup&)>>> cases = {
        {"fps 0", [](auto& s) { s.fps = 0; }},
        {"fps 121", [](auto& s) { s.fps = 121; }},
        {"blank robot", [](auto& s) { s.robot_type = "  "; }},
        {"camera key with a slash", [](auto& s) { s.cameras[0].key = "a/b"; }},
        {"camera twice", [](auto& s) { s.cameras.push_back(s.cameras[0]); }},
        {"odd width", [](auto& s) { s.cameras[0].width = 161; }},
        {"five joints", [](auto& s) { s.joint_names = {"a", "b", "c", "d", "e"}; }},
    };
    for (const auto& [name, change] : cases) {
        ds::DatasetSetup setup = small_setup();
        change(setup);
        try {
            ds::Dataset::create(dir.path / "set", setup);
            ADD_FAILURE() << name << " was accepted";
        } catch (const velkor::ValueError& error) {
            EXPECT_FALSE(std::string(error.what()).empty());
        }
        EXPECT_FALSE(fs::exists(dir.path / "set")) << name;
    }
}

TEST(DatasetCreate, RefusesAFolderThatIsNotEmpty) {
    TempDir dir;
    fs::create_directories(dir.path / "set");
    std::ofstream(dir.path / "set" / "notes.txt") << "mine";
    EXPECT_THROW(ds::Dataset::create(dir.path / "set", small_setup()), velkor::ValueError);
    EXPECT_EQ(read_file(dir.path / "set" / "notes.txt"), "mine");
}

TEST(DatasetOpen, RefusesOtherLayoutVersionsForeignFoldersAndOtherCameras) {
    TempDir dir;
    { ds::Dataset::create(dir.path / "set", small_setup()); }
    EXPECT_NO_THROW(ds::Dataset::open_matching(dir.path / "set", small_setup()));
    try {
        ds::Dataset::open_matching(dir.path / "set", small_setup(2));
        ADD_FAILURE() << "other cameras were accepted";
    } catch (const velkor::ValueError& error) {
        EXPECT_NE(std::string(error.what()).find("front (160x120)"), std::string::npos) << error.what();
    }
    ds::DatasetSetup other_fps = small_setup();
    other_fps.fps = 15;
    EXPECT_THROW(ds::Dataset::open_matching(dir.path / "set", other_fps), velkor::ValueError);

    std::string info = read_file(dir.path / "set/meta/info.json");
    info.replace(info.find("v3.0"), 4, "v2.1");
    std::ofstream(dir.path / "set/meta/info.json") << info;
    EXPECT_THROW(ds::Dataset::open(dir.path / "set"), velkor::ValueError);
    fs::create_directories(dir.path / "plain");
    EXPECT_THROW(ds::Dataset::open(dir.path / "plain"), velkor::ValueError);
    EXPECT_THROW(ds::Dataset::open(dir.path / "missing"), velkor::FileNotFoundError);
}

TEST(DatasetOpen, RefusesAFolderThatIsAlreadyOpen) {
    TempDir dir;
    ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup());
    try {
        ds::Dataset::open(dir.path / "set");
        ADD_FAILURE() << "opened twice";
    } catch (const velkor::ValueError& error) {
        EXPECT_NE(std::string(error.what()).find("already open"), std::string::npos) << error.what();
    }
}

TEST(DatasetSave, RefusesABlankTaskOrAnUnknownTakeAndWritesNothing) {
    TempDir dir;
    ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup());
    const ds::Take take = record_take(dataset, 0.5);
    const auto before = snapshot(dataset.root());
    EXPECT_THROW(dataset.save_take(take.id(), "   ", false), velkor::ValueError);
    EXPECT_THROW(dataset.save_take("take-999999", "Pick", false), velkor::LookupError);
    EXPECT_THROW(dataset.save_take("../../etc", "Pick", false), velkor::LookupError);
    EXPECT_EQ(snapshot(dataset.root()), before);
    EXPECT_EQ(dataset.pending_takes().size(), 1u);
}

TEST(DatasetTakes, ATakeLeftByACrashIsListedOnTheNextStartAndCanBeSaved) {
    TempDir dir;
    {
        ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup(2));
        record_take(dataset, 1.0, 1'000'000, /*finish=*/false);  // the process "dies" mid-take
    }
    ds::Dataset dataset = ds::Dataset::open(dir.path / "set");
    const auto pending = dataset.pending_takes();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_FALSE(pending[0].finished);
    EXPECT_EQ(pending[0].joint_samples, 101);
    EXPECT_NEAR(pending[0].duration_s, 1.0, 1e-9);
    ASSERT_EQ(pending[0].cameras.size(), 2u);
    EXPECT_EQ(pending[0].cameras[1].key, "top");
    EXPECT_EQ(pending[0].cameras[1].frames, 30);
    EXPECT_GT(pending[0].bytes_on_disk, 0);

    const auto saved = dataset.save_take(pending[0].id, "Pick the cube", false);
    EXPECT_EQ(saved.episode_index, 0);
    EXPECT_EQ(saved.length, 30);
    EXPECT_TRUE(dataset.pending_takes().empty());
    EXPECT_EQ(dataset.summary().frames, 30);
}

TEST(DatasetTakes, DiscardRemovesAPendingTakeButNotOneThatIsRecording) {
    TempDir dir;
    ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup());
    const ds::Take done = record_take(dataset, 0.3);
    ds::Take live = dataset.begin_take(2);
    EXPECT_EQ(dataset.pending_takes().size(), 1u);  // the recording one is not pending
    EXPECT_THROW(dataset.discard_take(live.id()), velkor::ValueError);
    EXPECT_THROW(dataset.save_take(live.id(), "Pick", false), velkor::ValueError);
    dataset.discard_take(done.id());
    EXPECT_FALSE(fs::exists(dir.path / "set/.working" / done.id()));
    EXPECT_THROW(dataset.discard_take(done.id()), velkor::LookupError);
}

TEST(DatasetTakes, ANewTakeRecordsWhileThePreviousOneIsSaved) {
    TempDir dir;
    ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup());
    const ds::Take first = record_take(dataset, 0.5);
    std::optional<ds::Take> second;
    std::int64_t episodes_seen = -1;
    dataset.save_take(first.id(), "Pick", false, [&](const ds::SaveProgress& progress) {
        if (progress.step != "video" || second) return;
        second = dataset.begin_take(1);  // from the saving thread's callback: must not wait for the save
        second->append_samples(std::vector<ds::JointSample>(3));
        episodes_seen = dataset.summary().episodes;
    });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(episodes_seen, 0);
    EXPECT_EQ(second->joint_samples(), 3);
    EXPECT_EQ(dataset.summary().episodes, 1);
}

TEST(DatasetFiles, DataAndVideoFilesRollOverPastTheirBudgets) {
    TempDir dir;
    ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup());
    dataset.set_test_hooks({.before_step = {}, .data_file_budget_bytes = 1, .video_file_budget_bytes = 1});
    for (int e = 0; e < 2; ++e) dataset.save_take(record_take(dataset, 0.4).id(), "Pick", false);
    for (const char* file : {"data/chunk-000/file-000.parquet", "data/chunk-000/file-001.parquet",
                             "meta/episodes/chunk-000/file-001.parquet",
                             "videos/observation.images.front/chunk-000/file-001.mp4"})
        EXPECT_TRUE(fs::exists(dir.path / "set" / file)) << file;
    const std::string own = read_file(dir.path / "set/meta/velkor_tandrel.json");
    EXPECT_NE(own.find("\"from_timestamp\": 0.0"), std::string::npos);
}

TEST(DatasetFiles, WithoutCamerasRowsComeFromTheJointSamplesAndNoVideoPathIsDeclared) {
    TempDir dir;
    ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup(0));
    const auto saved = dataset.save_take(record_take(dataset, 1.0).id(), "Wave", false);
    EXPECT_EQ(saved.length, 31);
    EXPECT_NE(read_file(dir.path / "set/meta/info.json").find("\"video_path\": null"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "set/videos"));
}

TEST(DatasetTakes, TornTailsOfACrashedTakeAreSkippedAndTheRestSaved) {
    TempDir dir;
    ds::TakeId id;
    {
        ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup());
        id = record_take(dataset, 1.0, 1'000'000, /*finish=*/false).id();
    }
    const fs::path take = dir.path / "set/.working" / id;
    std::ofstream(take / "joints.log", std::ios::app | std::ios::binary) << std::string(37, '\x7f');
    std::ofstream(take / "cameras/front.jpglog", std::ios::app | std::ios::binary) << std::string(50, '\x01');
    ds::Dataset dataset = ds::Dataset::open(dir.path / "set");
    const auto pending = dataset.pending_takes();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].joint_samples, 101);
    EXPECT_EQ(pending[0].cameras[0].frames, 30);
    EXPECT_EQ(dataset.save_take(id, "Pick", false).length, 30);
}

TEST(DatasetTakes, ATakeRecordsOnItsOwnThreadsWhileAWorkerSavesThePreviousOne) {
    TempDir dir;
    ds::Dataset dataset = ds::Dataset::create(dir.path / "set", small_setup(2));
    const ds::Take first = record_take(dataset, 1.0);
    auto saving = std::async(std::launch::async, [&] { return dataset.save_take(first.id(), "Pick", false); });
    const ds::Take second = record_take(dataset, 0.5, 5'000'000);
    ASSERT_EQ(saving.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(saving.get().length, 30);
    EXPECT_EQ(dataset.save_take(second.id(), "Stack", false).length, 15);
    const auto summary = dataset.summary();
    EXPECT_EQ(summary.episodes, 2);
    EXPECT_EQ(summary.frames, 45);
    EXPECT_EQ(summary.tasks, 2);
}
