/*
 * Lists the video capture devices under a device directory and turns a stored identity back into a
 * device node. Discovery collects the videoN nodes, opens each to read its name and modes, and
 * pairs it with the steadiest identity it can find: a by-id link, else a by-path link, else the
 * node path. Resolving follows such an identity to the node it points at now. Filesystem errors in
 * these walks end in a shorter list or no result, not in an exception.
 */
#include "velkor_tandrel/cameras/v4l2_discovery.hpp"

#include "velkor_tandrel/cameras/v4l2_formats.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <linux/videodev2.h>

namespace velkor::cameras {
namespace fs = std::filesystem;
namespace {

struct Identity {
    std::string id;
    std::string kind;
};

// Needs at least one digit and nothing else after the prefix: "video0" passes, "video" and
// "video-1" do not.
bool is_video_node_name(const std::string& name) {
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return false;
    return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<fs::path> video_nodes(const fs::path& dev_root) {
    std::vector<fs::path> nodes;
    std::error_code ec;
    for (fs::directory_iterator it(dev_root, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_video_node_name(it->path().filename().string())) nodes.push_back(it->path());
    }
    std::sort(nodes.begin(), nodes.end(), [](const fs::path& a, const fs::path& b) {
        // Compares as numbers, so video2 comes before video10, which text order would reverse.
        const auto number = [](const fs::path& p) { return std::stol(p.filename().string().substr(5)); };
        return number(a) < number(b);
    });
    return nodes;
}

// The first link (by name) in `dir` whose target is `node`.
std::optional<std::string> link_to(const fs::path& dir, const fs::path& node) {
    std::error_code ec;
    std::vector<std::string> matches;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so one dangling link is skipped without ending the loop, which
        // stops on `ec`.
        std::error_code target_ec;
        const fs::path target = fs::canonical(it->path(), target_ec);
        if (!target_ec && target == node) matches.push_back(it->path().string());
    }
    if (matches.empty()) return std::nullopt;
    // Directory order is unspecified; taking the smallest name gives the same identity on each run
    // when several links point at one node.
    return *std::min_element(matches.begin(), matches.end());
}

Identity identity_of(const fs::path& dev_root, const fs::path& node) {
    std::error_code ec;
    // link_to compares fully resolved paths, so the node must be resolved as well or no link would
    // match.
    const fs::path canonical_node = fs::canonical(node, ec);
    if (!ec) {
        if (auto id = link_to(dev_root / "v4l" / "by-id", canonical_node)) return {*id, "by-id"};
        if (auto path = link_to(dev_root / "v4l" / "by-path", canonical_node)) return {*path, "by-path"};
    }
    return {node.string(), "node"};
}

std::string fixed_text(const __u8* text, std::size_t size) {
    const auto* chars = reinterpret_cast<const char*>(text);
    // The search is bounded by the field's size, so text that fills it without a terminating zero
    // is still read correctly.
    return std::string(chars, std::find(chars, chars + size, '\0'));
}

// Reads the card and its modes; false when the node is not a video capture device.
bool read_device(VideoDeviceIo& io, int fd, DeviceInfo& info) {
    v4l2_capability cap{};
    if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return false;
    // `capabilities` describes the whole physical device, `device_caps` just this node. Using the
    // latter when offered drops a webcam's metadata node, which cannot capture video.
    const std::uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) return false;
    info.name = fixed_text(cap.card, sizeof cap.card);
    info.bus_info = fixed_text(cap.bus_info, sizeof cap.bus_info);
    info.formats = enumerate_format_offers(io, fd);
    return true;
}

}  // namespace

std::string video_permission_message() {
    return "Permission denied: add yourself to the video group (sudo usermod -aG video $USER) "
           "and log in again";
}

std::vector<DeviceInfo> discover_v4l2_devices(VideoDeviceIo& io, const fs::path& dev_root) {
    std::vector<DeviceInfo> devices;
    for (const fs::path& node : video_nodes(dev_root)) {
        DeviceInfo info;
        info.node = node.string();
        const int fd = io.open(node);
        if (fd < 0) {
            // Saved at once, because later library calls may overwrite errno.
            const int error = errno;
            if (error == ENOENT || error == ENODEV || error == ENXIO) continue;  // gone meanwhile
            // A device that exists but cannot be opened stays in the list with its error, so the
            // reason can be shown.
            info.error = error == EACCES || error == EPERM
                             ? video_permission_message()
                             : "Cannot open " + info.node + ": " + std::generic_category().message(error);
        } else {
            const bool camera = read_device(io, fd, info);
            // Closed before the check, so nodes that turn out not to be cameras are closed too.
            io.close(fd);
            if (!camera) continue;
        }
        const Identity identity = identity_of(dev_root, node);
        info.id = identity.id;
        info.id_kind = identity.kind;
        devices.push_back(std::move(info));
    }
    std::sort(devices.begin(), devices.end(),
              [](const DeviceInfo& a, const DeviceInfo& b) { return a.id < b.id; });
    return devices;
}

std::optional<fs::path> resolve_identity(const std::string& id, const fs::path& dev_root) {
    std::error_code ec;
    // Resolved like the node below, so the parent comparison still holds when the device directory
    // is itself reached through a link.
    const fs::path root = fs::weakly_canonical(dev_root, ec);
    if (ec || id.empty()) return std::nullopt;
    const fs::path node = fs::canonical(fs::path(id), ec);  // a dangling link: camera unplugged
    if (ec) return std::nullopt;
    // Checked after links are followed: a by-id link ending at video0 directly under the root
    // passes, while a file elsewhere is refused even if it is named video0.
    if (node.parent_path() != root || !is_video_node_name(node.filename().string())) return std::nullopt;
    return node;
}

}  // namespace velkor::cameras
