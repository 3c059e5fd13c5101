#include "velkor_tandrel/server/client_queue.hpp"

namespace velkor::server {

bool ClientQueue::push(Frame frame, std::string_view replace_key) {
    if (!replace_key.empty()) {
        for (Entry& entry : entries_) {
            if (entry.replace_key == replace_key) {
                // The older state leaves its place in the order; the newest goes last so
                // frames sent after it are never overtaken by an older snapshot.
                bytes_ -= entry.frame->size();
                entry.frame = nullptr;
                break;
            }
        }
        std::erase_if(entries_, [](const Entry& entry) { return entry.frame == nullptr; });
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
