#pragma once
// A scripted V4L2 device behind the VideoDeviceIo seam, and a temporary /dev tree of node
// files and by-id/by-path links for it. The fake serves capture buffers from memory it owns
// and keeps count of open descriptors and mappings, so a test can check that everything
// taken was given back.
// Thread: one test thread calls the fake and the code under test.
#include "velkor_tandrel/cameras/frame.hpp"
#include "velkor_tandrel/cameras/video_device_io.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

namespace velkor::cameras::testing {

struct FakeSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<v4l2_fract> intervals;  // discrete frame intervals, e.g. {1, 30}
};

struct FakeFormat {
    std::uint32_t pixel_format = V4L2_PIX_FMT_MJPEG;
    std::vector<FakeSize> sizes;
    std::optional<v4l2_frmsize_stepwise> size_range;  // offered instead of `sizes` when set
    std::optional<v4l2_frmival_stepwise> interval_range;  // continuous rates instead of discrete
};

// What the device does once streaming; picture numbers count from 0.
struct FakeScript {
    int pictures = -1;          // delivered before the device stalls; -1: no end
    int unplug_after = -1;      // delivered before the device disappears; -1: never
    enum class Unplug { Poll, Dequeue, Requeue };  // the first call that sees the device gone
    Unplug unplug_seen_by = Unplug::Poll;  // POLLERR, DQBUF's ENODEV or QBUF's ENODEV
    std::set<int> cut_jpeg;     // pictures whose JPEG ends early
    std::set<int> flagged;      // pictures the driver marks V4L2_BUF_FLAG_ERROR
    bool monotonic_stamps = true;   // else the timestamp flags say "unknown"
    std::set<std::uint32_t> dropped_sequences;  // sequence numbers the device never delivers
    int streamon_errno = 0;
    int open_errno = 0;
};

struct FakeDevice {
    std::string card = "Fake Camera";
    std::string bus_info = "usb-0000:00:14.0-1";
    std::uint32_t device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<FakeFormat> formats;
    FakeScript script;
};

class FakeVideoDeviceIo : public VideoDeviceIo {
public:
    void add(const std::filesystem::path& node, FakeDevice device) { devices[key(node)] = std::move(device); }

    int open(const std::filesystem::path& path) override {
        const auto it = devices.find(key(path));
        if (it == devices.end()) return failure(ENOENT);
        if (it->second.script.open_errno != 0) return failure(it->second.script.open_errno);
        const int fd = next_fd++;
        handles[fd].device = &it->second;
        return fd;
    }

    int close(int fd) override {
        if (handles.erase(fd) == 0) return bad_call(EBADF);
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* arg) override;

    void* mmap(std::size_t length, int fd, off_t offset) override {
        const auto it = handles.find(fd);
        const auto index = static_cast<std::size_t>(offset / offset_unit);
        if (it == handles.end() || index >= it->second.buffers.size() ||
            it->second.buffers[index].size() != length) {
            bad_call(EINVAL);
            return MAP_FAILED;
        }
        void* start = it->second.buffers[index].data();
        mappings.insert(start);
        return start;
    }

    int munmap(void* addr, std::size_t) override {
        if (mappings.erase(addr) == 0) return bad_call(EINVAL);
        return 0;
    }

    int poll(int fd, int, short* revents) override;

    // What a test checks.
    std::size_t open_descriptors() const { return handles.size(); }
    std::size_t live_mappings() const { return mappings.size(); }
    int bad_calls() const { return bad_call_count; }
    std::size_t queued_buffers() const {
        std::size_t queued = 0;
        for (const auto& [fd, handle] : handles) queued += handle.queued.size();
        return queued;
    }
    Clock::time_point last_stamp() const { return last_driver_stamp; }
    v4l2_fract last_time_per_frame() const { return time_per_frame; }

private:
    struct Handle {
        FakeDevice* device = nullptr;
        v4l2_pix_format format{};
        std::vector<std::vector<unsigned char>> buffers;
        std::deque<std::uint32_t> queued;
        bool streaming = false;
        int delivered = 0;
        std::uint32_t next_sequence = 0;
    };
    static constexpr off_t offset_unit = off_t{1} << 24;

    static std::string key(const std::filesystem::path& path) {
        return std::filesystem::weakly_canonical(path).string();
    }
    static int failure(int error) {
        errno = error;
        return -1;
    }
    int bad_call(int error) {
        ++bad_call_count;
        return failure(error);
    }
    bool unplugged(const Handle& handle) const {
        const int after = handle.device->script.unplug_after;
        return after >= 0 && handle.delivered >= after;
    }
    bool has_picture(const Handle& handle) const {
        const int pictures = handle.device->script.pictures;
        return handle.streaming && !handle.queued.empty() && (pictures < 0 || handle.delivered < pictures);
    }

    int query_caps(Handle& handle, v4l2_capability& cap);
    int enum_format(Handle& handle, v4l2_fmtdesc& description);
    int enum_sizes(Handle& handle, v4l2_frmsizeenum& size);
    int enum_intervals(Handle& handle, v4l2_frmivalenum& interval);
    int set_format(Handle& handle, v4l2_format& format);
    int request_buffers(Handle& handle, v4l2_requestbuffers& request);
    int query_buffer(Handle& handle, v4l2_buffer& buffer);
    int queue(Handle& handle, v4l2_buffer& buffer);
    int dequeue(Handle& handle, v4l2_buffer& buffer);
    int stream(Handle& handle, bool on);
    const FakeFormat* find_format(const Handle& handle, std::uint32_t code) const;
    std::size_t fill_picture(Handle& handle, std::vector<unsigned char>& memory, int picture);

    std::map<std::string, FakeDevice> devices;
    std::map<int, Handle> handles;
    std::set<void*> mappings;
    int next_fd = 100;
    int bad_call_count = 0;
    Clock::time_point last_driver_stamp{};
    v4l2_fract time_per_frame{};
};

// A temporary directory standing in for /dev: regular files as video nodes, and symlinks
// under v4l/by-id and v4l/by-path. Removed with everything in it when the test ends.
class FakeDevRoot {
public:
    FakeDevRoot() {
        std::random_device random;
        root = std::filesystem::temp_directory_path() / ("velkor-dev-" + std::to_string(random()));
        std::filesystem::create_directories(root / "v4l" / "by-id");
        std::filesystem::create_directories(root / "v4l" / "by-path");
    }
    ~FakeDevRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    FakeDevRoot(const FakeDevRoot&) = delete;
    FakeDevRoot& operator=(const FakeDevRoot&) = delete;

    std::filesystem::path node(const std::string& name) {
        std::ofstream(root / name).put('\0');
        return root / name;
    }
    // A link `v4l/<kind>/<name>` to the node, relative as udev makes them.
    std::filesystem::path link(const std::string& kind, const std::string& name, const std::string& node_name) {
        const auto path = root / "v4l" / kind / name;
        std::filesystem::create_symlink(std::filesystem::path("../..") / node_name, path);
        return path;
    }
    const std::filesystem::path& path() const { return root; }

private:
    std::filesystem::path root;
};

}  // namespace velkor::cameras::testing

#include "fake_video_device_ioctl.hpp"
