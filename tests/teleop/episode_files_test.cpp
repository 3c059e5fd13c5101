#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/teleop/episode_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velkor::teleop {
namespace {

namespace fs = std::filesystem;

class Episodes : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velkor-episodes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static CycleSample sample(double t, double base) {
        CycleSample s;
        s.t_s = t;
        s.leader = Degrees{base, base + 1, base + 2, base + 3, base + 4, base + 5};
        s.goals = Degrees{base + 10, 1, 2, 3, 4, 5};
        s.present = Degrees{base + 20, 1, 2, 3, 4, 5};
        return s;
    }

    void record(const std::string& name, int frames) {
        EpisodeWriter writer(dir_, name, Json{{"name", name}, {"rate_hz", 100.0}});
        for (int i = 0; i < frames; ++i) writer.add(sample(5.0 + i * 0.01, i));
        writer.finish();
    }

    fs::path dir_;
};

TEST_F(Episodes, RecordingIsReadableWhileItRunsAndRenamedIntoPlaceAtTheEnd) {
    EpisodeWriter writer(dir_, "pick", Json{{"name", "pick"}});
    for (int i = 0; i < 150; ++i) writer.add(sample(5.0 + i * 0.01, i));
    // Over a second recorded: what was flushed is on disk under the recording's name.
    std::ifstream partial(dir_ / "pick.recording.csv");
    std::string header;
    std::getline(partial, header);
    EXPECT_EQ(header, episode_csv_header());
    int rows = 0;
    for (std::string line; std::getline(partial, line);) ++rows;
    EXPECT_GE(rows, 100);  // a crash now would lose less than the last second
    EXPECT_FALSE(fs::exists(dir_ / "pick.csv"));
    EXPECT_EQ(EpisodeStore(dir_).list().size(), 0u);

    const Json sidecar = writer.finish();
    EXPECT_EQ(sidecar["frames"], 150);
    EXPECT_NEAR(sidecar["duration_s"].get<double>(), 1.49, 1e-9);
    EXPECT_FALSE(fs::exists(dir_ / "pick.recording.csv"));
    const auto listed = EpisodeStore(dir_).list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "pick");
}

TEST_F(Episodes, RowsCarryTimesFromTheFirstFrameAndReplayReadsTheGoals) {
    record("wave", 3);
    EpisodeStore store(dir_);
    std::istringstream csv(store.csv_text("wave"));
    std::string line;
    std::getline(csv, line);
    std::getline(csv, line);
    EXPECT_EQ(line.substr(0, 35), "0.000000,0.000,1.000,2.000,3.000,4.");
    const auto frames = store.replay_frames("wave");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NEAR(frames[2].t_s, 0.02, 1e-9);
    EXPECT_DOUBLE_EQ(frames[2].goals[0], 12.0);
}

TEST_F(Episodes, RenameAndDeleteKeepBothFilesTogether) {
    record("a", 2);
    record("b", 2);
    EpisodeStore store(dir_);
    EXPECT_THROW(store.rename("a", "b"), ValueError);
    store.rename("a", "c");
    EXPECT_EQ(store.sidecar("c")["name"], "c");
    EXPECT_FALSE(fs::exists(dir_ / "a.csv"));
    EXPECT_FALSE(fs::exists(dir_ / "a.json"));
    store.remove("b");
    EXPECT_THROW(store.remove("b"), LookupError);
    EXPECT_EQ(store.list().size(), 1u);
    EXPECT_THROW(EpisodeWriter(dir_, "c", Json::object()), ValueError);  // the name is taken
}

TEST_F(Episodes, NamesWithPathCharactersAreRefused) {
    const std::vector<std::string> refused{"", "../x", "a/b", "a\\b", ".hidden", "tab\there", std::string(101, 'x')};
    for (const std::string& name : refused) {
        EXPECT_THROW(require_episode_name(name), ValueError) << name;
        EXPECT_THROW(EpisodeStore(dir_).remove(name), ValueError) << name;
    }
    EXPECT_NO_THROW(require_episode_name("pick up 2 (left)"));
    EXPECT_NO_THROW(require_episode_name("집기 1"));
}

}  // namespace
}  // namespace velkor::teleop
