#pragma once
// The bounded backlog of frames waiting to be sent to one client. A frame pushed with a
// replace key takes the place of an unsent older frame with the same key, so a slow client
// gets the newest state instead of a growing queue; any other overflow is refused and the
// caller drops the client. Frames are shared: a broadcast serialises once and every client
// queue holds the same bytes. Thread: one thread at a time (the event loop).
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::server {

using Frame = std::shared_ptr<const std::string>;

class ClientQueue {
public:
    static constexpr std::size_t default_max_frames = 256;
    static constexpr std::size_t default_max_bytes = 4 * 1024 * 1024;

    explicit ClientQueue(std::size_t max_frames = default_max_frames,
                         std::size_t max_bytes = default_max_bytes)
        : max_frames_(max_frames), max_bytes_(max_bytes) {}

    // False when the frame does not fit: the client has stopped reading.
    bool push(Frame frame, std::string_view replace_key = {});
    Frame pop();  // null when empty
    std::vector<Frame> take_all();
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        Frame frame;
        std::string replace_key;
    };
    std::size_t max_frames_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::deque<Entry> entries_;
};

}  // namespace velkor::server
