// The configured cameras: the key rule, cameras.json, and what adding, changing and
// removing a camera accepts and refuses (on virtual cameras, whose modes are known).
#include "velkor_tandrel/cameras/camera_config.hpp"
#include "velkor_tandrel/cameras/camera_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velkor::cameras {
namespace {

namespace fs = std::filesystem;

// The process id separates test programs running at the same time, and the counter separates
// directories within one of them. The dev folder starts empty and is what the managers below are
// given as their device directory.
struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("velkor-cameras-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))) {
        fs::create_directories(path / "dev");
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
    static inline int counter = 0;
};

CameraSettings virtual_camera(std::string key, std::string device = "virtual") {
    return {std::move(key), std::move(device), {PixelFormat::Mjpeg, 320, 240, 30}};
}

TEST(CameraKeys, FollowTheRecordingNameRule) {
    // The length limit is tested on both sides: the long accepted key has 32 characters and the
    // refused one 33.
    const struct {
        const char* key;
        bool accepted;
    } cases[] = {{"front", true}, {"wrist_2", true}, {"a", true}, {"", false}, {"Front", false},
                 {"front-left", false}, {"../x", false}, {"카메라", false}, {"abcdefghijabcdefghijabcdefghij12", true},
                 {"abcdefghijabcdefghijabcdefghij123", false}};
    // key_problem returns an empty optional for a key that may be used, hence the negation.
    for (const auto& item : cases) EXPECT_EQ(!key_problem(item.key).has_value(), item.accepted) << item.key;
}

TEST(CameraFile, SavesAndLoadsTheSameCameras) {
    TempDir dir;
    const fs::path file = dir.path / "cameras.json";
    // A file that does not exist yet means no cameras; it is not an error.
    EXPECT_TRUE(load_camera_settings(file).empty());
    // The second camera differs from the first in format, size and rate, so a field that was lost
    // or mixed up between entries would show.
    save_camera_settings(file, {virtual_camera("front"), {"wrist", "/dev/v4l/by-id/usb-cam", {PixelFormat::Yuyv, 640, 480, 15}}});
    const auto loaded = load_camera_settings(file);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].key, "wrist");
    EXPECT_EQ(loaded[1].device, "/dev/v4l/by-id/usb-cam");
    EXPECT_EQ(loaded[1].mode.format, PixelFormat::Yuyv);
    EXPECT_EQ(loaded[1].mode.fps, 15);
}

TEST(CameraFile, AFileThatCannotBeUsedIsNamedWithWhatIsWrong) {
    // The last two entries are complete apart from one fault each, the upper-case key and the H264
    // format, so the message can only be about that.
    const struct {
        const char* text;
        const char* says;
    } cases[] = {{"{", "is not valid JSON"},
                 {"{\"cameras\": {}}", "no \"cameras\" list"},
                 {"{\"cameras\": [{\"key\": \"x\"}]}", "\"device\" must be a text"},
                 {"{\"cameras\": [{\"key\": \"Bad\", \"device\": \"virtual\", \"format\": \"MJPEG\", \"width\": 1, \"height\": 1, \"fps\": 1}]}", "lower-case"},
                 {"{\"cameras\": [{\"key\": \"x\", \"device\": \"virtual\", \"format\": \"H264\", \"width\": 1, \"height\": 1, \"fps\": 1}]}", "MJPEG or YUYV"}};
    for (const auto& item : cases) {
        TempDir dir;
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before it is loaded.
        std::ofstream(dir.path / "cameras.json") << item.text;
        try {
            load_camera_settings(dir.path / "cameras.json");
            // ADD_FAILURE records the problem and lets the remaining cases run, where FAIL would
            // leave the test.
            ADD_FAILURE() << item.text;
        } catch (const CameraError& error) {
            EXPECT_NE(std::string(error.what()).find(item.says), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("cameras.json"), std::string::npos) << error.what();
        }
    }
}

// The order of the members matters: dir must exist before the manager is given paths inside it,
// and it is removed only after the manager is gone.
struct ManagerUnderTest {
    ManagerUnderTest() : manager({dir.path / "cameras.json", dir.path / "dev"}) {}
    TempDir dir;
    CameraManager manager;
};

// Hands the refusal back so that its kind, field and offered values can be examined. An exception
// of another type passes through and fails the test; the value returned at the end only lets the
// caller continue after the recorded failure.
CameraRefusal refusal_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const CameraRefusal& refusal) {
        return refusal;
    }
    ADD_FAILURE() << "not refused";
    return CameraRefusal(CameraRefusal::Kind::Invalid, "");
}

TEST(CameraManager, AddsChangesAndRemovesCamerasAndKeepsThemInTheFile) {
    ManagerUnderTest test;
    test.manager.put(virtual_camera("front"));
    test.manager.put(virtual_camera("side", "virtual:2"));
    auto changed = virtual_camera("front");
    changed.mode.fps = 15;
    // Putting a key that already exists replaces that camera in its place: the list keeps two
    // entries with front still first, and both the file and the live camera show 15 fps.
    test.manager.put(changed);
    auto saved = load_camera_settings(test.dir.path / "cameras.json");
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].key, "front");
    EXPECT_EQ(saved[0].mode.fps, 15);
    EXPECT_EQ(test.manager.find("front")->settings().mode.fps, 15);

    test.manager.remove("front");
    saved = load_camera_settings(test.dir.path / "cameras.json");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].key, "side");
    EXPECT_EQ(test.manager.find("front"), nullptr);
}

TEST(CameraManager, RefusesWhatCannotBeWithTheFieldAtFault) {
    ManagerUnderTest test;
    test.manager.put(virtual_camera("front"));
    // Each row breaks one rule. The last one is well formed, but front already uses the device
    // "virtual", so it is a conflict with no field to blame.
    const struct {
        CameraSettings settings;
        CameraRefusal::Kind kind;
        const char* field;
    } cases[] = {
        {virtual_camera("Front"), CameraRefusal::Kind::Invalid, "key"},
        {virtual_camera("wrist", "/dev/v4l/by-id/usb-none"), CameraRefusal::Kind::Invalid, "device"},
        {{"wrist", "virtual:3", {PixelFormat::Mjpeg, 333, 240, 30}}, CameraRefusal::Kind::Invalid, "width"},
        {{"wrist", "virtual:3", {PixelFormat::Mjpeg, 320, 240, 7}}, CameraRefusal::Kind::Invalid, "fps"},
        {virtual_camera("wrist", "virtual"), CameraRefusal::Kind::Conflict, ""},
    };
    for (const auto& item : cases) {
        const auto refusal = refusal_of([&] { test.manager.put(item.settings); });
        EXPECT_EQ(refusal.kind, item.kind) << item.settings.key << " " << item.settings.device;
        EXPECT_EQ(refusal.field, item.field) << refusal.what();
    }
    // A mode that the device does not have is refused together with the choices it does have, so
    // the caller can offer them.
    const auto mode = refusal_of([&] { test.manager.put({"wrist", "virtual:3", {PixelFormat::Mjpeg, 333, 240, 30}}); });
    EXPECT_TRUE(mode.offered.is_array() && !mode.offered.empty());
    EXPECT_EQ(refusal_of([&] { test.manager.remove("nobody"); }).kind, CameraRefusal::Kind::NotFound);
    // None of the refused calls reached the file, which still lists front alone.
    EXPECT_EQ(load_camera_settings(test.dir.path / "cameras.json").size(), 1u);
}

TEST(CameraManager, StartsTheFilesCamerasAndLeavesABadFileAlone) {
    TempDir dir;
    save_camera_settings(dir.path / "cameras.json", {virtual_camera("front")});
    {
        // The inner scope ends this manager before the file is overwritten, so the second one
        // starts from the broken text alone.
        CameraManager manager({dir.path / "cameras.json", dir.path / "dev"});
        EXPECT_TRUE(manager.start().empty());
        ASSERT_NE(manager.find("front"), nullptr);
    }
    std::ofstream(dir.path / "cameras.json") << "{broken";
    CameraManager manager({dir.path / "cameras.json", dir.path / "dev"});
    // start returns the problems as texts rather than throwing. The file must keep its exact
    // bytes, so that a mistake made by hand can still be repaired.
    const auto problems = manager.start();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("left as it is"), std::string::npos);
    std::ifstream kept(dir.path / "cameras.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{broken");
}

TEST(CameraManager, OffersOneFreeVirtualCameraBesideThoseInUse) {
    ManagerUnderTest test;
    auto ids = [&] {
        std::vector<std::string> found;
        for (const auto& device : test.manager.devices()) found.push_back(device.id);
        return found;
    };
    EXPECT_EQ(ids(), std::vector<std::string>{"virtual"});
    test.manager.put(virtual_camera("front"));
    // The camera in use stays in the list, and the next free number is offered beside it. With an
    // empty device directory no other entries appear.
    EXPECT_EQ(ids(), (std::vector<std::string>{"virtual", "virtual:2"}));
}

}  // namespace
}  // namespace velkor::cameras
