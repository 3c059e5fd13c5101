#pragma once
// Finds the V4L2 cameras plugged in now, with a stable identity for each and the capture
// modes it offers, and turns a stored identity back into the node it names today.
// Thread: plain functions; each call opens and closes the nodes it reads, from the caller's thread.
#include "velkor_tandrel/cameras/frame.hpp"
#include "velkor_tandrel/cameras/video_device_io.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkor::cameras {

struct DeviceInfo {
    std::string id;       // stable identity: a v4l/by-id link, else a v4l/by-path link, else the node
    std::string id_kind;  // "by-id", "by-path" or "node" (the number only: it may change on replug)
    std::string name;     // the card's name; empty when the node could not be opened
    std::string node;     // the /dev/videoN the identity resolves to now
    std::string bus_info;
    std::vector<FormatOffer> formats;  // MJPEG and YUYV only, with sizes and whole frame rates
    std::string error;    // why the node could not be read (permission), else empty
};

// Every video capture node under `dev_root` (metadata-only nodes are left out), sorted by
// id. A node that cannot be opened is listed with `error` set and no formats.
std::vector<DeviceInfo> discover_v4l2_devices(VideoDeviceIo& io,
                                              const std::filesystem::path& dev_root = "/dev");

// The node an identity names now, or nothing when that camera is not there.
std::optional<std::filesystem::path> resolve_identity(const std::string& id,
                                                      const std::filesystem::path& dev_root = "/dev");

// The message a user reads when the video nodes are not theirs to open.
std::string video_permission_message();

}  // namespace velkor::cameras
