#pragma once
// The virtual camera's picture: a calm background, the time code block in the top-left
// corner, the same values as text under it, and a bar that sweeps across with time. The
// planes are kept between frames and only what changes is drawn again.
// Thread: the virtual camera's capture thread alone.
#include "velkor_tandrel/cameras/image.hpp"

#include <cstdint>
#include <string>

namespace velkor::cameras {

class VirtualPicture {
public:
    // `caption` is the third line of text (e.g. "VIRTUAL 640X480 MJPEG 30").
    VirtualPicture(int width, int height, std::string caption);

    // Draws the frame taken `seconds` after the start with these values; the planes stay
    // valid until the next call.
    const YuvPlanes& draw(std::int64_t wall_us, std::uint32_t number, double seconds);

    // The current planes as packed YUYV rows (each chroma row serves two luma rows).
    std::string to_yuyv() const;

private:
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
    };
    void paint_background();
    void restore(const Box& box);
    void fill(const Box& box, std::uint8_t y, std::uint8_t u, std::uint8_t v);
    void draw_text_lines(std::int64_t wall_us, std::uint32_t number);

    YuvPlanes background_;
    YuvPlanes canvas_;
    std::string caption_;
    int cell_ = 0;
    int scale_ = 1;
    Box text_box_;
    Box bar_;       // where the bar is now
    int bar_top_ = 0;
};

}  // namespace velkor::cameras
