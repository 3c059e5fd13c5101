#pragma once
// Where a camera's pictures come from: a V4L2 device or the virtual camera. The camera's
// capture thread owns its source and is the only thread that calls it.
#include "velkor_tandrel/cameras/frame.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace velkor::cameras {

// A failure the user reads as it is ("The USB bus cannot carry another camera ...").
class CameraError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How capture times are taken: the driver's own buffer stamp when it is on the monotonic
// clock, else the moment the frame was dequeued.
enum class TimestampSource { Driver, Dequeue };
std::string timestamp_source_name(TimestampSource source);  // "driver", "dequeue"

struct ReadResult {
    enum class Kind {
        Frame,    // `frame` holds a picture
        Timeout,  // nothing arrived within the wait
        Corrupt,  // the driver flagged the buffer or the JPEG is cut; `sequence` still counts
        Lost,     // the device is gone (unplugged); `message` says what happened
    };
    Kind kind = Kind::Timeout;
    std::optional<Frame> frame;
    std::uint32_t sequence = 0;  // for Corrupt: the skipped buffer's sequence number
    std::string message;
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Opens the device and starts streaming in `mode`. Throws `CameraError` with the
    // user's message: device missing, mode refused, bandwidth exhausted, ...
    virtual void start(const CaptureMode& mode) = 0;
    // Waits at most `timeout` for the next picture.
    virtual ReadResult read(std::chrono::milliseconds timeout) = 0;
    // Stops streaming and closes the device; a source may be started again afterwards.
    virtual void stop() = 0;
    virtual TimestampSource timestamp_source() const = 0;
    // Whether the device this source names is there now (plugged in); a camera that is
    // not there is shown as missing rather than failed.
    virtual bool present() const { return true; }
};

}  // namespace velkor::cameras
