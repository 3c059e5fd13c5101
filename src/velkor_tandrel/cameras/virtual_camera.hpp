#pragma once
// A camera with no hardware, as the virtual servo bus stands in for an arm: it paces frames
// at exactly 1/fps on the monotonic clock, draws each with its time code and number, and
// delivers MJPEG (encoded here, as a camera's own encoder would) or packed YUYV.
// Thread: start/read/stop from the owning capture thread only (FrameSource's contract); the
// fault hooks (stall, unplug, replug, corrupt_next) from any thread.
#include "velkor_tandrel/cameras/frame_source.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace velkor::cameras {

class VirtualPicture;

class VirtualCameraSource : public FrameSource {
public:
    explicit VirtualCameraSource(std::string name = "virtual");
    ~VirtualCameraSource() override;

    // MJPEG and YUYV at 320×240, 640×480 and 1280×720, each at 60, 30, 15, 10 and 5 fps.
    static std::vector<FormatOffer> offers();

    // Throws CameraError when the mode is not offered (the message lists what is) or the
    // camera is unplugged ("Camera virtual is not connected").
    void start(const CaptureMode& mode) override;
    // Sleeps until the next frame is due, or at most `timeout` (then Timeout).
    ReadResult read(std::chrono::milliseconds timeout) override;
    void stop() override;
    TimestampSource timestamp_source() const override { return TimestampSource::Driver; }
    bool present() const override { return connected_; }

    // Fault hooks for tests of the code above a source.
    void stall(bool stalled) { stalled_ = stalled; }  // no frames while set
    void unplug() { connected_ = false; }             // reads answer Lost, start fails
                                                      // until replug()
    void replug() { connected_ = true; }
    void corrupt_next() { corrupt_next_ = true; }     // the next due frame answers Corrupt

private:
    Clock::time_point due(std::int64_t index) const;
    std::int64_t last_due_index(Clock::time_point now) const;
    void skip_frames_missed(Clock::time_point now);
    Frame make_frame(Clock::time_point due_at, std::uint32_t sequence);
    ReadResult lost();

    std::string name_;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> connected_{true};
    std::atomic<bool> corrupt_next_{false};

    bool streaming_ = false;
    bool was_stalled_ = false;
    bool lost_ = false;  // Lost was answered: stays so until the next start
    CaptureMode mode_;
    Clock::time_point start_{};
    std::int64_t next_index_ = 0;     // position on the 1/fps grid since start
    std::uint32_t next_sequence_ = 0; // frames the "sensor" produced, delivered or dropped
    std::unique_ptr<VirtualPicture> picture_;
};

}  // namespace velkor::cameras
