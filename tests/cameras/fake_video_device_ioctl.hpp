/*
 * Plays the driver's side of a capture session in memory, with errors in errno and a return of -1.
 * A session runs set_format, request_buffers, query_buffer with mmap, queue, stream, then poll,
 * dequeue and queue again; set_format must come first because its image size is the size of the
 * buffers. The Handle found by descriptor carries the format, the buffer memory, the queue and the
 * counters from call to call, while the device's script decides when a step fails. Definitions are
 * inline because this header and the class header include each other and may reach several
 * translation units.
 */
#pragma once
// The fake device's answers to each V4L2 request, kept apart from its table and bookkeeping.
// Thread: one test thread, as the fake itself.
#include "fake_video_device.hpp"

#include <algorithm>
#include <cstring>

namespace velkor::cameras::testing {

// The request code alone decides which struct arg is cast to, so the caller must pass the matching
// one. An unknown descriptor counts as a bad call; an unsupported request only gets ENOTTY, since
// asking for it is no misuse.
inline int FakeVideoDeviceIo::ioctl(int fd, unsigned long request, void* arg) {
    const auto it = handles.find(fd);
    if (it == handles.end()) return bad_call(EBADF);
    Handle& handle = it->second;
    switch (request) {
    case VIDIOC_QUERYCAP: return query_caps(handle, *static_cast<v4l2_capability*>(arg));
    case VIDIOC_ENUM_FMT: return enum_format(handle, *static_cast<v4l2_fmtdesc*>(arg));
    case VIDIOC_ENUM_FRAMESIZES: return enum_sizes(handle, *static_cast<v4l2_frmsizeenum*>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS: return enum_intervals(handle, *static_cast<v4l2_frmivalenum*>(arg));
    case VIDIOC_S_FMT: return set_format(handle, *static_cast<v4l2_format*>(arg));
    case VIDIOC_S_PARM:
        // Kept on the fake and not in the Handle, so last_time_per_frame() still answers after the
        // descriptor is closed.
        time_per_frame = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
        return 0;
    case VIDIOC_REQBUFS: return request_buffers(handle, *static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: return query_buffer(handle, *static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF: return queue(handle, *static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF: return dequeue(handle, *static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON: return stream(handle, true);
    case VIDIOC_STREAMOFF: return stream(handle, false);
    default: return failure(ENOTTY);
    }
}

// Answers at once and ignores the timeout, so a scripted stall costs a test no waiting here.
inline int FakeVideoDeviceIo::poll(int fd, int, short* revents) {
    const auto it = handles.find(fd);
    if (it == handles.end()) return bad_call(EBADF);
    const Handle& handle = it->second;
    // When the script wants the loss seen by a later call, poll must report POLLIN; the reader
    // then goes on to DQBUF, which gives ENODEV. With POLLERR here it would never get that far.
    if (unplugged(handle) || !handle.streaming) {
        *revents = handle.device->script.unplug_seen_by == FakeScript::Unplug::Poll ? POLLERR : POLLIN;
        return 1;
    }
    if (!has_picture(handle)) return 0;  // a stalled device: the wait passes with nothing
    *revents = POLLIN;
    return 1;
}

inline int FakeVideoDeviceIo::query_caps(Handle& handle, v4l2_capability& cap) {
    // Zeroing first matters to the copies below: each strncpy writes at most one byte less than
    // the field, so the last byte stays the terminator even for a name that is too long.
    cap = {};
    std::strncpy(reinterpret_cast<char*>(cap.card), handle.device->card.c_str(), sizeof cap.card - 1);
    std::strncpy(reinterpret_cast<char*>(cap.bus_info), handle.device->bus_info.c_str(), sizeof cap.bus_info - 1);
    // The whole device can capture video; the node alone may carry only metadata.
    cap.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    cap.device_caps = handle.device->device_caps;
    return 0;
}

// The first entry with the code wins, so a second entry for the same pixel format is never
// reached. The pointer leads into the device's own list, and null means not offered.
inline const FakeFormat* FakeVideoDeviceIo::find_format(const Handle& handle, std::uint32_t code) const {
    for (const FakeFormat& format : handle.device->formats) {
        if (format.pixel_format == code) return &format;
    }
    return nullptr;
}

inline int FakeVideoDeviceIo::enum_format(Handle& handle, v4l2_fmtdesc& description) {
    // EINVAL past the last index is how V4L2 ends an enumeration. With two formats, indexes 0 and
    // 1 answer and 2 ends the list.
    if (description.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || description.index >= handle.device->formats.size()) {
        return failure(EINVAL);
    }
    description.pixelformat = handle.device->formats[description.index].pixel_format;
    return 0;
}

inline int FakeVideoDeviceIo::enum_sizes(Handle& handle, v4l2_frmsizeenum& size) {
    const FakeFormat* format = find_format(handle, size.pixel_format);
    if (format == nullptr) return failure(EINVAL);
    if (format->size_range) {
        // A range is a single entry that describes every size, so index 1 already ends the list.
        if (size.index != 0) return failure(EINVAL);
        // V4L2 calls a range continuous when its step is 1; the width step alone decides it here.
        size.type = format->size_range->step_width == 1 ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
        size.stepwise = *format->size_range;
        return 0;
    }
    if (size.index >= format->sizes.size()) return failure(EINVAL);
    size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    size.discrete = {format->sizes[size.index].width, format->sizes[size.index].height};
    return 0;
}

inline int FakeVideoDeviceIo::enum_intervals(Handle& handle, v4l2_frmivalenum& interval) {
    const FakeFormat* format = find_format(handle, interval.pixel_format);
    if (format == nullptr) return failure(EINVAL);
    // A range of rates applies to the whole format, so the asked width and height are not looked
    // at on this path.
    if (format->interval_range) {
        if (interval.index != 0) return failure(EINVAL);
        interval.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
        interval.stepwise = *format->interval_range;
        return 0;
    }
    // Discrete rates belong to one exact size. For 64x48 with 1/30 and 1/15, index 0 gives 1/30,
    // index 1 gives 1/15 and index 2 ends the list; a size not in the list ends it at once.
    const auto size = std::find_if(format->sizes.begin(), format->sizes.end(), [&](const FakeSize& s) {
        return s.width == interval.width && s.height == interval.height;
    });
    if (size == format->sizes.end() || interval.index >= size->intervals.size()) return failure(EINVAL);
    interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    interval.discrete = size->intervals[interval.index];
    return 0;
}

// Like a driver, answers the nearest mode it has: its first format when the asked one is
// missing, and that format's first size when the asked size is missing.
inline int FakeVideoDeviceIo::set_format(Handle& handle, v4l2_format& format) {
    if (handle.device->formats.empty()) return failure(EINVAL);
    // A reference into the caller's struct: the changes below are the answer the caller compares
    // with what it asked for.
    v4l2_pix_format& pix = format.fmt.pix;
    const FakeFormat* offered = find_format(handle, pix.pixelformat);
    if (offered == nullptr) offered = &handle.device->formats.front();
    pix.pixelformat = offered->pixel_format;
    const bool has_size = std::any_of(offered->sizes.begin(), offered->sizes.end(), [&](const FakeSize& s) {
        return s.width == pix.width && s.height == pix.height;
    });
    // A format with a size range keeps the asked size as it came. With only 64x48 listed, a
    // request for 1280x720 comes back as 64x48 and still succeeds.
    if (!has_size && !offered->size_range && !offered->sizes.empty()) {
        pix.width = offered->sizes.front().width;
        pix.height = offered->sizes.front().height;
    }
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = pix.pixelformat == V4L2_PIX_FMT_YUYV ? pix.width * 2 : 0;
    // Two bytes per pixel is exactly a YUYV image and serves as the room for a JPEG: 64x48 gives
    // 6144 bytes.
    pix.sizeimage = pix.width * pix.height * 2;
    handle.format = pix;
    return 0;
}

// Gives at most 8 zeroed buffers and writes the granted number back to the caller. A count of 0
// leaves none, after which STREAMON fails with EINVAL.
inline int FakeVideoDeviceIo::request_buffers(Handle& handle, v4l2_requestbuffers& request) {
    if (request.memory != V4L2_MEMORY_MMAP || handle.streaming) return failure(EBUSY);
    handle.buffers.assign(std::min<std::uint32_t>(request.count, 8),
                          std::vector<unsigned char>(handle.format.sizeimage));
    handle.queued.clear();
    request.count = static_cast<std::uint32_t>(handle.buffers.size());
    return 0;
}

inline int FakeVideoDeviceIo::query_buffer(Handle& handle, v4l2_buffer& buffer) {
    if (buffer.index >= handle.buffers.size()) return failure(EINVAL);
    buffer.length = static_cast<std::uint32_t>(handle.buffers[buffer.index].size());
    // The offset only encodes the index: buffer 2 gets 2 << 24, and mmap divides by the same unit
    // to find buffer 2 again. mmap also insists on the exact length given here.
    buffer.m.offset = static_cast<std::uint32_t>(buffer.index * offset_unit);
    return 0;
}

inline int FakeVideoDeviceIo::queue(Handle& handle, v4l2_buffer& buffer) {
    // The streaming test lets the first round of queueing through even when unplug_after is 0.
    // This ENODEV is scripted, so it is not counted as a bad call.
    if (handle.streaming && unplugged(handle) &&
        handle.device->script.unplug_seen_by == FakeScript::Unplug::Requeue) {
        return failure(ENODEV);
    }
    // An index out of range or a buffer queued twice is a mistake of the code under test, so it is
    // counted for bad_calls().
    if (buffer.index >= handle.buffers.size() ||
        std::count(handle.queued.begin(), handle.queued.end(), buffer.index) != 0) {
        return bad_call(EINVAL);
    }
    handle.queued.push_back(buffer.index);
    return 0;
}

inline int FakeVideoDeviceIo::stream(Handle& handle, bool on) {
    // Checked before any state changes, so after a refused STREAMON the buffers are still queued
    // and the stream is still off.
    if (on && handle.device->script.streamon_errno != 0) return failure(handle.device->script.streamon_errno);
    if (on && handle.buffers.empty()) return failure(EINVAL);
    handle.streaming = on;
    if (!on) handle.queued.clear();  // STREAMOFF takes every buffer back from the driver
    return 0;
}

// The unplug test comes before the picture test, so a lost device gives ENODEV even when buffers
// wait in the queue.
inline int FakeVideoDeviceIo::dequeue(Handle& handle, v4l2_buffer& buffer) {
    if (unplugged(handle)) return failure(ENODEV);
    if (!has_picture(handle)) return failure(EAGAIN);
    const FakeScript& script = handle.device->script;
    // Pictures and sequence numbers count apart. With sequences 2, 3 and 6 dropped, pictures 0 to
    // 3 carry sequences 0, 1, 4 and 5.
    const int picture = handle.delivered++;
    while (script.dropped_sequences.count(handle.next_sequence) != 0) ++handle.next_sequence;
    buffer.index = handle.queued.front();
    handle.queued.pop_front();
    buffer.sequence = handle.next_sequence++;
    buffer.bytesused = static_cast<std::uint32_t>(fill_picture(handle, handle.buffers[buffer.index], picture));
    // A plain assignment, so flags left from the caller's last use of the struct are gone before
    // the timestamp flag is added.
    buffer.flags = script.flagged.count(picture) != 0 ? V4L2_BUF_FLAG_ERROR : 0;
    if (script.monotonic_stamps) {
        // Taken a little before the dequeue, as a real exposure is.
        last_driver_stamp = std::chrono::time_point_cast<std::chrono::microseconds>(
            Clock::now() - std::chrono::milliseconds(7));
        // The stamp was cut to whole microseconds because a timeval holds nothing finer, so a test
        // can compare last_stamp() for equality. An age of 12345678 us splits into 12 s and 345678
        // us.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(last_driver_stamp.time_since_epoch());
        buffer.timestamp.tv_sec = static_cast<time_t>(us.count() / 1000000);
        buffer.timestamp.tv_usec = static_cast<suseconds_t>(us.count() % 1000000);
        buffer.flags |= V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    } else {
        buffer.timestamp = {12345, 678};  // some other clock's reading
        buffer.flags |= V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN;
    }
    return 0;
}

// A JPEG (SOI, the picture number, EOI, zero padding) or a YUYV image filled with the
// picture number; a cut JPEG stops before its EOI.
inline std::size_t FakeVideoDeviceIo::fill_picture(Handle& handle, std::vector<unsigned char>& memory,
                                                   int picture) {
    // Only the low byte is kept, so picture 256 looks like picture 0.
    const auto value = static_cast<unsigned char>(picture);
    if (handle.format.pixelformat == V4L2_PIX_FMT_YUYV) {
        std::fill(memory.begin(), memory.end(), value);
        return memory.size();
    }
    const std::vector<unsigned char> whole{0xFF, 0xD8, 0xFF, 0xE0, value, value, 0xFF, 0xD9, 0, 0, 0};
    // A cut picture reports 5 bytes, which ends after the first copy of the number; a whole one
    // reports 11. Memory past the reported length keeps whatever it held before.
    const std::size_t used = handle.device->script.cut_jpeg.count(picture) != 0 ? 5 : whole.size();
    std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(used), memory.begin());
    return used;
}

}  // namespace velkor::cameras::testing
