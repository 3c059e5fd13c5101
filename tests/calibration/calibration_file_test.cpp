// The calibration file's exact text, its atomic replacement and the checks made on reading.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/calibration/calibration_file.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Compared character by character: two spaces of indent, zeros written as 0.0, the keys in this
// order, and no newline after the last brace.
constexpr const char* kFreshFile = R"({
  "joint_offsets": [
    0.0,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0
  ],
  "tcp_offset": {
    "x": 0.0,
    "y": 0.0,
    "z": 0.0,
    "rx": 0.0,
    "ry": 0.0,
    "rz": 0.0
  },
  "home_pose": {
    "joints": [
      0.0,
      0.0,
      0.0,
      0.0,
      0.0,
      0.0
    ]
  }
})";

// The manager has neither an arm nor a log callback here, so saving must need neither of them.
TEST(CalibrationFile, FreshManagerSavesTheThreeDefaultsExactly) {
    TempDir dir;
    CalibrationManager manager(std::shared_ptr<CalibrationArm>{}, nullptr);
    manager.save(dir.path / "calibration.json");
    EXPECT_EQ(read_text(dir.path / "calibration.json"), kFreshFile);
}

TEST(CalibrationFile, WritesEveryValueKindAsPythonsJsonModuleWould) {
    const Json data = Json::parse(R"({"a": -0.0, "b": -180, "c": "전 \"q\" \\ \n \u0001 \u007f é",
        "d": [], "e": {}, "f": [1.5, true, null, {"x": []}], "g": 1e-05, "h": 1e16, "i": 1e15,
        "j": 93.251953125, "k": 18446744073709551615})");
    EXPECT_EQ(format_calibration_json(data),
              "{\n"
              "  \"a\": -0.0,\n"
              "  \"b\": -180,\n"
              "  \"c\": \"전 \\\"q\\\" \\\\ \\n \\u0001 \x7f é\",\n"
              "  \"d\": [],\n"
              "  \"e\": {},\n"
              "  \"f\": [\n"
              "    1.5,\n"
              "    true,\n"
              "    null,\n"
              "    {\n"
              "      \"x\": []\n"
              "    }\n"
              "  ],\n"
              "  \"g\": 1e-05,\n"
              "  \"h\": 1e+16,\n"
              "  \"i\": 1000000000000000.0,\n"
              "  \"j\": 93.251953125,\n"
              "  \"k\": 18446744073709551615\n"
              "}");
}

TEST(CalibrationFile, RealWithoutJsonFormIsRefusedAndTheOldFileStays) {
    TempDir dir;
    const auto path = dir.path / "calibration.json";
    write_text(path, "{}");
    // NaN, like the infinity below, has no form in JSON, so the formatter throws and writes no
    // substitute.
    EXPECT_THROW(format_calibration_json(Json{{"x", std::nan("")}}), ValueError);
    CalibrationManager manager(std::shared_ptr<CalibrationArm>{}, nullptr);
    // The setter takes the infinity without complaint; the refusal comes only at `save`.
    manager.set_tcp_offset(INFINITY, 0, 0, 0, 0, 0);
    EXPECT_THROW(manager.save(path), ValueError);
    // The old text is still whole, which shows that the refused save left the target file alone.
    EXPECT_EQ(read_text(path), "{}");
}

TEST(CalibrationFile, SaveCreatesMissingDirectoriesAndReplacesTheFileLeavingNoTemporaryFile) {
    TempDir dir;
    const auto path = dir.path / "a" / "b" / "calibration.json";
    // The first write has to make both missing directories, the second has to replace an existing
    // file.
    write_file_atomically(path, "old");
    write_file_atomically(path, "new");
    EXPECT_EQ(read_text(path), "new");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    // Only calibration.json may be there; a temporary file left beside it would make the count 2.
    EXPECT_EQ(entries, 1);
}

TEST(CalibrationFile, WriteFailureNamesTheFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir.path / "calibration.json";
    // The directory is not empty either, so no replacement can quietly take its place.
    std::filesystem::create_directories(path / "occupied");  // a directory where the file should go
    try {
        write_file_atomically(path, "text");
        FAIL() << "writing over a directory succeeded";
    } catch (const OSError& error) {
        // Error 21 is EISDIR on Linux. The message follows Python's form and names the target, not
        // a temporary file.
        EXPECT_EQ(error.message(), "[Errno 21] Is a directory: '" + path.string() + "'");
    }
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) ++entries;
    // The one entry is the directory calibration.json itself. The iterator does not go down into
    // it, so "occupied" is not counted.
    EXPECT_EQ(entries, 1);

    // Here the parent cannot be made, because "plain" is a regular file. Only the error's form and
    // the path are checked, not which error number comes.
    const auto below_a_file = dir.path / "plain" / "calibration.json";
    write_text(dir.path / "plain", "x");
    try {
        write_file_atomically(below_a_file, "text");
        FAIL() << "a directory was made below a regular file";
    } catch (const OSError& error) {
        EXPECT_NE(error.message().find("[Errno "), std::string::npos) << error.message();
        EXPECT_NE(error.message().find((dir.path / "plain").string()), std::string::npos) << error.message();
    }
}

TEST(CalibrationFile, ReadingRefusesWhatIsNotACalibrationObject) {
    TempDir dir;
    try {
        read_calibration_file(dir.path / "missing.json");
        FAIL();
    } catch (const FileNotFoundError& error) {
        EXPECT_EQ(error.message(), "Calibration file not found: " + (dir.path / "missing.json").string());
    }
    struct Case {
        const char* text;
        const char* expected_start;
    };
    // The empty file counts as invalid JSON. The array and the bare string parse well, so they
    // must get the other message: the top level has to be an object.
    for (const Case& bad : {Case{"{not json", "Invalid JSON in "}, Case{"", "Invalid JSON in "},
                            Case{"[1, 2]", "Calibration file does not hold a JSON object: "},
                            Case{"\"text\"", "Calibration file does not hold a JSON object: "}}) {
        write_text(dir.path / "bad.json", bad.text);
        try {
            read_calibration_file(dir.path / "bad.json");
            FAIL() << bad.text;
        } catch (const ValueError& error) {
            // `rfind` with position 0 can match only at the start, so this tests the beginning of
            // the message and leaves the path after it open.
            EXPECT_EQ(error.message().rfind(bad.expected_start, 0), 0u) << error.message();
        }
    }
}

TEST(CalibrationFile, UnknownKeysSurviveLoadAndSaveInTheirPlace) {
    TempDir dir;
    // Mixes what a careless rewrite would lose: the sign of -0.0, the integer 1 among reals, an
    // emoji, empty containers, and unknown keys both between the known ones and inside them.
    const std::string original = R"({
  "joint_offsets": [
    -0.0,
    1,
    0.5,
    0.0,
    0.0,
    0.0
  ],
  "operator": "김 🤖",
  "tcp_offset": {
    "x": 1.5,
    "y": 0.0,
    "z": 0.0,
    "rx": 0.0,
    "ry": 0.0,
    "rz": 0.0,
    "note": {}
  },
  "home_pose": {
    "joints": [
      0.0,
      0.0,
      0.0,
      0.0,
      0.0,
      0.0
    ],
    "speed": []
  },
  "extra": [
    true,
    null
  ]
})";
    write_text(dir.path / "in.json", original);
    CalibrationManager manager(std::shared_ptr<CalibrationArm>{}, nullptr);
    manager.load(dir.path / "in.json");
    manager.save(dir.path / "out.json");
    // Comparing text and not parsed values also checks key order, number forms and layout.
    EXPECT_EQ(read_text(dir.path / "out.json"), original);
}

}  // namespace
}  // namespace velkor
