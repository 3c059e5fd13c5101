/*
 * Passes the calls a V4L2 camera needs straight to the kernel, adding the open flags, the shared
 * mapping and the retry of interrupted ioctls.
 */
#include "velkor_tandrel/cameras/video_device_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace velkor::cameras {
namespace {

class SystemVideoDeviceIo : public VideoDeviceIo {
public:
    int open(const std::filesystem::path& path) override {
        // O_NONBLOCK makes taking a buffer fail with EAGAIN instead of hanging when none is
        // filled; O_CLOEXEC keeps the camera from staying open in programs this process executes.
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }

    int close(int fd) override { return ::close(fd); }

    int ioctl(int fd, unsigned long request, void* arg) override {
        int rc = 0;
        do {
            rc = ::ioctl(fd, request, arg);
        } while (rc == -1 && errno == EINTR);
        return rc;
    }

    void* mmap(std::size_t length, int fd, off_t offset) override {
        // The driver writes the buffers; PROT_WRITE is still asked for because some
        // drivers refuse read-only mappings of capture buffers.
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }

    int munmap(void* addr, std::size_t length) override { return ::munmap(addr, length); }

    int poll(int fd, int timeout_ms, short* revents) override {
        pollfd entry{fd, POLLIN, 0};
        // Not retried on EINTR, since starting over with the full timeout would stretch the wait;
        // the caller sees -1 and decides.
        const int rc = ::poll(&entry, 1, timeout_ms);
        // Left untouched on a timeout or failure, so the caller has to initialise it.
        if (rc > 0 && revents != nullptr) *revents = entry.revents;
        return rc;
    }
};

}  // namespace

VideoDeviceIo& system_video_device_io() {
    static SystemVideoDeviceIo io;
    return io;
}

}  // namespace velkor::cameras
