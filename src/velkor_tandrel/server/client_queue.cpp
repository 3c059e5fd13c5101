#include "velkor_tandrel/server/client_queue.hpp"

#include <algorithm>

namespace velkor::server {

bool ClientQueue::push(Frame frame, std::string_view replace_key) {
    if (!replace_key.empty()) {
        // The older state leaves its place in the order; the newest goes last so frames
        // sent after it are never overtaken by an older snapshot.
        const auto older = std::find_if(entries_.begin(), entries_.end(),
                                        [&](const Entry& entry) { return entry.replace_key == replace_key; });
        if (older != entries_.end()) {
            bytes_ -= older->frame->size();
            entries_.erase(older);
        }
    }
    if (entries_.size() >= max_frames_ || bytes_ + frame->size() > max_bytes_) return false;
    bytes_ += frame->size();
    entries_.push_back(Entry{std::move(frame), std::string(replace_key)});
    return true;
}

Frame ClientQueue::pop() {
    if (entries_.empty()) return nullptr;
    Frame frame = std::move(entries_.front().frame);
    entries_.pop_front();
    bytes_ -= frame->size();
    return frame;
}

std::vector<Frame> ClientQueue::take_all() {
    std::vector<Frame> frames;
    frames.reserve(entries_.size());
    while (!entries_.empty()) frames.push_back(pop());
    return frames;
}

}  // namespace velkor::server
