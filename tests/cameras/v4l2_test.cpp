// V4L2 discovery against a scripted device at the system-call seam (capture: v4l2_source_test.cpp).
#include "fake_video_device.hpp"
#include "velkor_tandrel/cameras/v4l2_discovery.hpp"
#include "velkor_tandrel/cameras/v4l2_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velkor::cameras {
namespace {

using testing::FakeDevice;
using testing::FakeDevRoot;
using testing::FakeFormat;
using testing::FakeScript;
using testing::FakeVideoDeviceIo;
using ::testing::HasSubstr;
using Kind = ReadResult::Kind;

// Each interval is a fraction of a second per frame, so {1, 60} means 60 fps. {1000, 30000} is
// 1/30 written unreduced, which puts the 30 fps rate in the 640x480 list twice.
FakeFormat mjpeg_640() {
    return {V4L2_PIX_FMT_MJPEG,
            {{640, 480, {{1, 60}, {1, 30}, {1000, 30000}, {1, 15}}}, {1280, 720, {{1, 30}}}},
            {},
            {}};
}

class DiscoveryTest : public ::testing::Test {
protected:
    // Builds the same small /dev tree for each test: a camera with both kinds of link, its
    // metadata twin, one with a by-path link only, one without links, and one that cannot be
    // opened. A test that adds a device must choose a link name that keeps its id clear of these,
    // because ids decide the order of the results.
    void SetUp() override {
        FakeDevice webcam{"HD Webcam", "usb-0000:00:14.0-1", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, {}, {}};
        webcam.formats = {mjpeg_640(),
                          {V4L2_PIX_FMT_H264, {{640, 480, {{1, 30}}}}, {}, {}},
                          {V4L2_PIX_FMT_YUYV, {{640, 480, {{1, 30}, {1, 5}}}}, {}, {}}};
        add("video0", webcam);
        link("by-id", "usb-Acme_HD_Webcam-video-index0", "video0");
        link("by-path", "pci-0000:00:14.0-usb-0:1:1.0-video-index0", "video0");

        // Name and bus info equal those of video0, and there is a by-id link too. Only the
        // capability flag tells this node apart from a camera.
        add("video1", {"HD Webcam", "usb-0000:00:14.0-1", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, {}, {}});
        link("by-id", "usb-Acme_HD_Webcam-video-index1", "video1");

        add("video2", {"Board Camera", "platform:cam", V4L2_CAP_VIDEO_CAPTURE, {mjpeg_640()}, {}});
        link("by-path", "platform-cam-video-index0", "video2");

        // No link is made for this node, so its own path has to serve as its identity.
        add("video3", {"Loose Camera", "usb-0000:00:14.0-3", V4L2_CAP_VIDEO_CAPTURE, {mjpeg_640()}, {}});

        FakeDevice locked{"Locked Camera", "usb-0000:00:14.0-4", V4L2_CAP_VIDEO_CAPTURE, {mjpeg_640()}, {}};
        // Opening fails before the device can be asked for its name, so only the link and the node
        // path can identify this camera.
        locked.script.open_errno = EACCES;
        add("video4", locked);
        link("by-id", "usb-Locked_Camera-video-index0", "video4");
    }

    void add(const std::string& node, FakeDevice device) { io.add(root.node(node), std::move(device)); }
    void link(const std::string& kind, const std::string& name, const std::string& node) {
        root.link(kind, name, node);
    }
    // Expected values are written relative to the fake root, and this turns them into the full
    // paths that discovery reports.
    std::string under_root(const std::string& relative) const { return (root.path() / relative).string(); }

    FakeDevRoot root;
    FakeVideoDeviceIo io;
};

TEST_F(DiscoveryTest, ListsCaptureNodesByTheirStableIdentitySortedById) {
    struct Expected {
        std::string id, kind, name, node;
    };
    // All ids share the root prefix, so the relative parts decide the order: "by-id" sorts before
    // "by-path", and "v4l" before "video3" because '4' comes before 'i'. video0 has both kinds of
    // link and is listed once, under its by-id name.
    const std::vector<Expected> expected{
        {"v4l/by-id/usb-Acme_HD_Webcam-video-index0", "by-id", "HD Webcam", "video0"},
        {"v4l/by-id/usb-Locked_Camera-video-index0", "by-id", "", "video4"},
        {"v4l/by-path/platform-cam-video-index0", "by-path", "Board Camera", "video2"},
        {"video3", "node", "Loose Camera", "video3"},
    };
    const auto devices = discover_v4l2_devices(io, root.path());
    // A fatal check, because the loop below indexes devices by the length of the expected list.
    ASSERT_EQ(devices.size(), expected.size());  // the metadata node video1 is not a camera
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(devices[i].id, under_root(expected[i].id));
        EXPECT_EQ(devices[i].id_kind, expected[i].kind);
        EXPECT_EQ(devices[i].name, expected[i].name);
        EXPECT_EQ(devices[i].node, under_root(expected[i].node));
    }
    EXPECT_EQ(devices[0].bus_info, "usb-0000:00:14.0-1");
    // Discovery has to close what it opened, on nodes it leaves out as well as on those it lists.
    EXPECT_EQ(io.open_descriptors(), 0u);
}

TEST_F(DiscoveryTest, OffersOnlyMjpegAndYuyvWithWholeRatesHighestFirst) {
    const auto devices = discover_v4l2_devices(io, root.path());
    ASSERT_FALSE(devices.empty());
    // The webcam sorts first by id, so index 0 is the device with three formats.
    const auto& formats = devices[0].formats;
    ASSERT_EQ(formats.size(), 2u);  // H.264 is left out
    EXPECT_EQ(formats[0].format, PixelFormat::Mjpeg);
    ASSERT_EQ(formats[0].sizes.size(), 2u);
    EXPECT_EQ(formats[0].sizes[0].width, 640);
    EXPECT_EQ(formats[0].sizes[0].height, 480);
    EXPECT_EQ(formats[0].sizes[0].fps, (std::vector<int>{60, 30, 15}));  // 1000/30000 is 30 again
    EXPECT_EQ(formats[0].sizes[1].width, 1280);
    EXPECT_EQ(formats[0].sizes[1].fps, (std::vector<int>{30}));
    EXPECT_EQ(formats[1].format, PixelFormat::Yuyv);
    EXPECT_EQ(formats[1].sizes[0].fps, (std::vector<int>{30, 5}));
}

TEST_F(DiscoveryTest, OffersCommonSizesAndRatesWithinAStatedRange) {
    // Widths run from 320 to 1280 and heights from 240 to 720, both in steps of 16. Intervals from
    // 1/30 s to 1/10 s mean rates from 30 down to 10 fps, so 60 and 5 fps fall outside.
    FakeFormat ranged{V4L2_PIX_FMT_YUYV, {}, v4l2_frmsize_stepwise{320, 1280, 16, 240, 720, 16},
                      v4l2_frmival_stepwise{{1, 30}, {1, 10}, {1, 1}}};
    add("video7", {"Ranged Camera", "usb-7", V4L2_CAP_VIDEO_CAPTURE, {ranged}, {}});
    link("by-id", "usb-Ranged-video-index0", "video7");

    const auto devices = discover_v4l2_devices(io, root.path());
    // Looked up by name, since the new by-id link takes its place among the fixture's devices in
    // the sorted list.
    const auto ranged_device = std::find_if(devices.begin(), devices.end(),
                                            [](const DeviceInfo& d) { return d.name == "Ranged Camera"; });
    ASSERT_NE(ranged_device, devices.end());
    ASSERT_EQ(ranged_device->formats.size(), 1u);
    std::vector<std::pair<int, int>> sizes;
    for (const FrameSize& size : ranged_device->formats[0].sizes) {
        sizes.emplace_back(size.width, size.height);
        EXPECT_EQ(size.fps, (std::vector<int>{30, 25, 20, 15, 10}));
    }
    // 640x360 and 800x600 miss the 16-line step, 1024x768 and larger exceed the range.
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{320, 240}, {640, 480}, {1280, 720}}));
}

TEST_F(DiscoveryTest, ReportsAPermissionProblemInsteadOfHidingTheCamera) {
    const auto devices = discover_v4l2_devices(io, root.path());
    // Looked up by node path, because a device that cannot be opened reports an empty name.
    const auto locked = std::find_if(devices.begin(), devices.end(),
                                     [&](const DeviceInfo& d) { return d.node == under_root("video4"); });
    ASSERT_NE(locked, devices.end());
    EXPECT_THAT(locked->error, HasSubstr("sudo usermod -aG video $USER"));
    EXPECT_TRUE(locked->formats.empty());
    // One camera's failure must not leave an error on the others.
    for (const DeviceInfo& device : devices) {
        if (device.node != locked->node) {
            EXPECT_EQ(device.error, "");
        }
    }
}

TEST_F(DiscoveryTest, IdentityResolvesToTodaysNodeAndToNothingWhenUnplugged) {
    const std::string id = under_root("v4l/by-id/usb-Acme_HD_Webcam-video-index0");
    // canonical() on the expected side also resolves links in the path of the fake root itself, so
    // the comparison holds wherever that root lies.
    EXPECT_EQ(resolve_identity(id, root.path()), std::filesystem::canonical(under_root("video0")));

    // Plugged back in as another node: the same identity follows it.
    std::filesystem::remove(id);
    // The remove above deleted the link and not the node it pointed to. Making it again with
    // another target gives the same id a new node.
    root.link("by-id", "usb-Acme_HD_Webcam-video-index0", "video3");
    EXPECT_EQ(resolve_identity(id, root.path()), std::filesystem::canonical(under_root("video3")));

    std::filesystem::remove(id);
    EXPECT_EQ(resolve_identity(id, root.path()), std::nullopt);
    // A plain node path is accepted as an identity and resolves to itself, while video9 was never
    // added and gives nothing.
    EXPECT_EQ(resolve_identity(under_root("video2"), root.path()), std::filesystem::canonical(under_root("video2")));
    EXPECT_EQ(resolve_identity(under_root("video9"), root.path()), std::nullopt);
    // A path outside the given root gives nothing, even if a file exists there.
    EXPECT_EQ(resolve_identity("/etc/passwd", root.path()), std::nullopt);
}

}  // namespace
}  // namespace velkor::cameras
