/*
 * Checks how episodes live on disk, from the first recorded row to deletion. An EpisodeWriter
 * fills working files that end in .recording, finish() turns them into a CSV and a JSON sidecar,
 * and EpisodeStore lists, reads, renames, removes or salvages what it finds in the directory. The
 * tests start from a finished episode made by record() or from an interrupted one left by
 * abandon(). Rules for names are checked on their own and through the store.
 */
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
        // mkdtemp replaces the X's in place, so the string must be writable, and it holds the real
        // directory name only after the call.
        std::string pattern = (fs::temp_directory_path() / "velkor-episodes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

public:
    // The offsets keep the three groups apart: base 2 gives leader 2, goal 12 and present 22 for
    // the first joint, so a mixed-up column shows. Static and public, because abandon() calls it
    // from outside the fixture.
    static CycleSample sample(double t, double base) {
        CycleSample s;
        s.t_s = t;
        s.leader = Degrees{base, base + 1, base + 2, base + 3, base + 4, base + 5};
        s.goals = Degrees{base + 10, 1, 2, 3, 4, 5};
        s.present = Degrees{base + 20, 1, 2, 3, 4, 5};
        return s;
    }

protected:
    void record(const std::string& name, int frames) {
        EpisodeWriter writer(dir_, name, Json{{"name", name}, {"rate_hz", 100.0}});
        // Times start at 5.0, not 0, so a file that stored them unshifted would be noticed.
        for (int i = 0; i < frames; ++i) writer.add(sample(5.0 + i * 0.01, i));
        writer.finish();
    }

    fs::path dir_;
};

TEST_F(Episodes, RecordingIsReadableWhileItRunsAndRenamedIntoPlaceAtTheEnd) {
    EpisodeWriter writer(dir_, "pick", Json{{"name", "pick"}});
    for (int i = 0; i < 150; ++i) writer.add(sample(5.0 + i * 0.01, i));
    // Over a second recorded: what was flushed is on disk under the recording's name.
    std::ifstream partial(dir_ / "pick.csv.recording");
    std::string header;
    std::getline(partial, header);
    EXPECT_EQ(header, episode_csv_header());
    int rows = 0;
    for (std::string line; std::getline(partial, line);) ++rows;
    EXPECT_GE(rows, 100);  // a crash now would lose less than the last second
    EXPECT_FALSE(fs::exists(dir_ / "pick.csv"));
    // A recording still running is not listed as an episode.
    EXPECT_EQ(EpisodeStore(dir_).list().size(), 0u);

    const Json sidecar = writer.finish();
    EXPECT_EQ(sidecar["frames"], 150);
    // 150 frames span 149 gaps of 0.01 s.
    EXPECT_NEAR(sidecar["duration_s"].get<double>(), 1.49, 1e-9);
    EXPECT_FALSE(fs::exists(dir_ / "pick.csv.recording"));
    EXPECT_FALSE(fs::exists(dir_ / "pick.json.recording"));
    const auto listed = EpisodeStore(dir_).list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "pick");
}

TEST_F(Episodes, RowsCarryTimesFromTheFirstFrameAndReplayReadsTheGoals) {
    record("wave", 3);
    EpisodeStore store(dir_);
    std::istringstream csv(store.csv_text("wave"));
    std::string line;
    // The first getline passes over the header, the second reads the first row.
    std::getline(csv, line);
    std::getline(csv, line);
    EXPECT_EQ(line.substr(0, 35), "0.000000,0.000,1.000,2.000,3.000,4.");
    const auto frames = store.replay_frames("wave");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NEAR(frames[2].t_s, 0.02, 1e-9);
    // Frame 2 has base 2, so its goal is 12; the leader column would have given 2.
    EXPECT_DOUBLE_EQ(frames[2].goals[0], 12.0);
}

TEST_F(Episodes, RenameAndDeleteKeepBothFilesTogether) {
    record("a", 2);
    record("b", 2);
    EpisodeStore store(dir_);
    // A rename onto a name in use is refused, so b's files are not overwritten.
    EXPECT_THROW(store.rename("a", "b"), ValueError);
    store.rename("a", "c");
    // The name inside the sidecar must change along with the file names.
    EXPECT_EQ(store.sidecar("c")["name"], "c");
    EXPECT_FALSE(fs::exists(dir_ / "a.csv"));
    EXPECT_FALSE(fs::exists(dir_ / "a.json"));
    store.remove("b");
    EXPECT_THROW(store.remove("b"), LookupError);
    EXPECT_EQ(store.list().size(), 1u);
    EXPECT_THROW(EpisodeWriter(dir_, "c", Json::object()), ValueError);  // the name is taken
}

// std::string's fill constructor repeats a single char, while one Hangul syllable takes three
// bytes in UTF-8.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST_F(Episodes, NamesWithPathCharactersAreRefused) {
    // The limit counts characters, not bytes, so 101 syllables fail like 101 letters. The last two
    // entries are invalid UTF-8: a three-byte sequence without its end, and a continuation byte
    // with nothing before it.
    const std::vector<std::string> refused{"",          "../x", "a/b", "a\\b", ".hidden", "tab\there", std::string(101, 'x'),
                                           repeated("집", 101), "broken \xed\x95", "\x80stray"};
    for (const std::string& name : refused) {
        EXPECT_THROW(require_episode_name(name), ValueError) << name;
        // ValueError and not LookupError: the name itself is refused, whether or not such an
        // episode exists.
        EXPECT_THROW(EpisodeStore(dir_).remove(name), ValueError) << name;
    }
    EXPECT_NO_THROW(require_episode_name("pick up 2 (left)"));
    EXPECT_NO_THROW(require_episode_name("집기 1"));
    EXPECT_NO_THROW(require_episode_name(repeated("집", 100)));  // 300 bytes, 100 characters
}

TEST_F(Episodes, TypedNamesAreTrimmedAndBlankOnesRefused) {
    // Besides ASCII blanks, the ideographic space U+3000 and the no-break space U+00A0 are
    // trimmed, while spaces inside a name stay.
    const std::vector<std::pair<std::string, std::string>> trimmed{
        {"  wave  ", "wave"}, {"\tpick up\n", "pick up"}, {"\u3000집기 1\u3000", "집기 1"}, {"\u00a0a b\u00a0", "a b"}};
    for (const auto& [typed, name] : trimmed) EXPECT_EQ(episode_name(typed), name) << typed;
    for (const char* blank : {"", "   ", "\t \u3000"}) {
        // Caught by hand because the message is compared too, which EXPECT_THROW can't do.
        try {
            episode_name(blank);
            ADD_FAILURE() << "accepted '" << blank << "'";
        } catch (const ValueError& error) {
            EXPECT_EQ(error.message(), "Episode name must not be empty");
        }
    }
    // 102 characters are typed and 100 remain, so the length must be checked after trimming.
    EXPECT_EQ(episode_name(" " + repeated("집", 100) + " "), repeated("집", 100));
}

TEST_F(Episodes, ANameEndingInRecordingSharesNoFileWithAnother) {
    // The finished episode owns take.recording.csv and the running one take.csv.recording; the
    // different order of the endings keeps them apart.
    record("take.recording", 2);
    EpisodeWriter writer(dir_, "take", Json{{"name", "take"}});
    writer.add(sample(1.0, 0));
    EXPECT_EQ(EpisodeStore(dir_).list().size(), 1u);
    // Given the name of the recording in progress, unfinished() leaves it out, so a live recording
    // is not taken for a crashed one.
    EXPECT_EQ(EpisodeStore(dir_).unfinished("take").size(), 0u);
    writer.finish();
    const auto listed = EpisodeStore(dir_).list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(EpisodeStore(dir_).sidecar("take.recording")["frames"], 2);
    EXPECT_EQ(EpisodeStore(dir_).sidecar("take")["frames"], 1);
}

// A recording whose program died: its writer never finished, and the crash cut its last row.
void abandon(const fs::path& dir, const std::string& name, int frames) {
    {
        // The writer is destroyed at the end of this scope without finish(), so its working files
        // stay behind.
        EpisodeWriter writer(dir, name, Json{{"name", name}, {"rate_hz", 50.0}});
        for (int i = 0; i < frames; ++i) writer.add(Episodes::sample(2.0 + i * 0.02, i));
    }
    // The row stops in the middle of a number and has no newline, as after a write cut short.
    std::ofstream(dir / (name + ".csv.recording"), std::ios::app) << "0.980000,1.000,2.0";
}

TEST_F(Episodes, AnUnfinishedRecordingIsListedKeepsItsNameAndIsSalvagedRowByWholeRow) {
    abandon(dir_, "crash1", 40);
    EpisodeStore store(dir_);
    EXPECT_EQ(store.list().size(), 0u);
    const auto unfinished = store.unfinished();
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished[0]["id"], "crash1");
    EXPECT_GT(unfinished[0]["size_bytes"].get<std::uintmax_t>(), 0u);
    EXPECT_THROW(EpisodeWriter(dir_, "crash1", Json::object()), ValueError);
    // The rows can't be read as an episode until they are salvaged.
    EXPECT_THROW(store.csv_text("crash1"), LookupError);

    const Json sidecar = store.salvage("crash1");
    EXPECT_EQ(sidecar["frames"], 40);
    EXPECT_EQ(sidecar["rate_hz"], 50.0);  // the sidecar's start was kept beside the rows
    EXPECT_EQ(sidecar["recovered"], true);
    EXPECT_NE(sidecar["note"].get<std::string>().find("40 whole rows kept, 1 cut row left out"), std::string::npos);
    // 39 gaps of 0.02 s; the cut row's own time of 0.98 is not counted.
    EXPECT_NEAR(sidecar["duration_s"].get<double>(), 0.78, 1e-9);
    EXPECT_EQ(store.unfinished().size(), 0u);
    EXPECT_EQ(store.replay_frames("crash1").size(), 40u);
    EXPECT_EQ(store.list()[0]["id"], "crash1");
    // The first salvage used up the working files, so there is nothing left under that name to
    // recover.
    EXPECT_THROW(store.salvage("crash1"), LookupError);
}

TEST_F(Episodes, AnUnfinishedRecordingCanBeDeletedAndItsNameUsedAgain) {
    abandon(dir_, "crash2", 3);
    fs::remove(dir_ / "crash2.json.recording");  // a salvage without it still works, with less to say
    EpisodeStore store(dir_);
    store.remove("crash2");
    EXPECT_FALSE(fs::exists(dir_ / "crash2.csv.recording"));
    EXPECT_EQ(store.unfinished().size(), 0u);
    EXPECT_THROW(store.remove("crash2"), LookupError);
    // Recording under the same name works again, which shows that the removal freed it.
    record("crash2", 2);

    abandon(dir_, "bare", 2);
    // Without the saved start of the sidecar, salvage has just the rows to go by, and its note has
    // to say so.
    fs::remove(dir_ / "bare.json.recording");
    EXPECT_NE(store.salvage("bare")["note"].get<std::string>().find("were not saved with it"), std::string::npos);
}

TEST_F(Episodes, WorkingFilesOfEarlierVersionsAreTakenOverAtStart) {
    // One whole row, a time and 18 empty fields for three groups of six joints, and then a row cut
    // after its time.
    std::ofstream(dir_ / "old.recording.csv") << episode_csv_header() << "\n0.000000" << std::string(18, ',') << "\n0.01";
    record("kept.recording", 1);  // a finished episode whose CSV has the old working name's form
    EpisodeStore store(dir_);
    const auto found = store.adopt_unfinished();
    // Only "old" is taken over; the finished episode with the similar file name must be left as it
    // is.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], "old");
    EXPECT_TRUE(fs::exists(dir_ / "kept.recording.csv"));
    EXPECT_EQ(store.salvage("old")["frames"], 1);
}

}  // namespace
}  // namespace velkor::teleop
