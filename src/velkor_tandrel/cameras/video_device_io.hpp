#pragma once
// The system calls a V4L2 camera needs, behind one seam so tests can put a scripted device
// in place of the kernel. Each call answers as the system call does: -1 (or MAP_FAILED for
// `mmap`) with `errno` set.
// Thread: the system implementation holds no state and may be called from any thread; a
// source calls its seam only from its camera's capture thread, discovery from its caller's.
#include <cstddef>
#include <filesystem>

#include <sys/types.h>

namespace velkor::cameras {

class VideoDeviceIo {
public:
    virtual ~VideoDeviceIo() = default;
    // Opens a video node for reading and writing, non-blocking: reads wait in `poll`.
    virtual int open(const std::filesystem::path& path) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // Maps a driver buffer (shared); answers MAP_FAILED on failure.
    virtual void* mmap(std::size_t length, int fd, off_t offset) = 0;
    virtual int munmap(void* addr, std::size_t length) = 0;
    // Waits at most `timeout_ms` for the node to become readable: 1 with `*revents` set,
    // 0 when the time passed, -1 on failure.
    virtual int poll(int fd, int timeout_ms, short* revents) = 0;
};

// The real system calls (ioctl retried when a signal interrupts it).
VideoDeviceIo& system_video_device_io();

}  // namespace velkor::cameras
