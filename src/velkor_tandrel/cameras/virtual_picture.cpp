/*
 * Renders a test picture into planar YUV buffers that persist between frames. The constructor lays
 * out the regions from top to bottom and paints a static background, which it copies to the
 * canvas. Each draw then puts background back where the bar last stood, paints the bar at its new
 * place and redraws the time code and the text. The packed YUYV conversion reads the canvas, so it
 * gives whatever the last draw left there.
 */
#include "velkor_tandrel/cameras/virtual_picture.hpp"

#include "velkor_tandrel/cameras/bitmap_font.hpp"
#include "velkor_tandrel/cameras/time_code.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velkor::cameras {
namespace {

constexpr int kTextLines = 3;
constexpr int kTextColumns = 26;
constexpr double kSweepSeconds = 4.0;  // the bar crosses the picture once in this time
constexpr std::uint8_t kTextLuma = 235;
constexpr std::uint8_t kPanelLuma = 24;
constexpr std::uint8_t kNeutral = 128;

// Chroma has half the luma resolution both ways, so even edges keep a box on whole chroma samples:
// 15 becomes 16, and 16 stays.
int round_up_even(int value) { return (value + 1) & ~1; }

// The same offset serves both planes, so they must share one stride. Nothing is clipped: the
// caller keeps the rectangle inside the plane.
void copy_rows(const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to, int stride, int x, int y,
               int width, int height) {
    for (int row = y; row < y + height; ++row) {
        const std::size_t at = static_cast<std::size_t>(row) * stride + x;
        std::memcpy(to.data() + at, from.data() + at, static_cast<std::size_t>(width));
    }
}

void fill_rows(std::vector<std::uint8_t>& plane, int stride, int x, int y, int width, int height,
               std::uint8_t value) {
    for (int row = y; row < y + height; ++row)
        std::memset(plane.data() + static_cast<std::size_t>(row) * stride + x, value, static_cast<std::size_t>(width));
}

}  // namespace

// The text scale follows the width: 320 gives 1, 640 gives 2, and 1280 would give 4 but is held at
// 3.
VirtualPicture::VirtualPicture(int width, int height, std::string caption)
    : background_(width, height), caption_(std::move(caption)), cell_(time_code_cell_for_width(width)),
      scale_(std::clamp(width / 320, 1, 3)) {
    const int text_top = kTimeCodeRows * cell_ + cell_ / 2;
    text_box_ = {0, text_top, std::min(width, (kTextColumns * kGlyphAdvance + 2) * scale_),
                 round_up_even((kTextLines * (kGlyphHeight + 2) + 1) * scale_)};
    // The bar starts below the text panel, so restoring or filling it never touches the text or
    // the time code.
    bar_top_ = round_up_even(text_box_.y + text_box_.height + cell_ / 2);
    paint_background();
    // From here on the canvas differs from the background only where something was drawn, which is
    // why restoring the bar's box alone is enough.
    canvas_ = background_;
}

void VirtualPicture::paint_background() {
    // A soft vertical gradient in a slate blue; the code block and the text panel are grey.
    const int height = background_.height, width = background_.width;
    // Luma runs from 70 in the top row to 120 in the bottom one; at height 480, row 240 gets 70 +
    // 12000 / 479 = 95. The max avoids a division by zero for a single row.
    for (int y = 0; y < height; ++y)
        std::memset(background_.y.data() + static_cast<std::size_t>(y) * width, 70 + 50 * y / std::max(1, height - 1),
                    static_cast<std::size_t>(width));
    std::fill(background_.u.begin(), background_.u.end(), std::uint8_t{140});
    std::fill(background_.v.begin(), background_.v.end(), std::uint8_t{120});
    const Box code{0, 0, kTimeCodeColumns * cell_, kTimeCodeRows * cell_};
    for (const Box& box : {code, text_box_}) {
        fill_rows(background_.u, background_.chroma_width(), box.x / 2, box.y / 2, (box.width + 1) / 2,
                  (box.height + 1) / 2, kNeutral);
        fill_rows(background_.v, background_.chroma_width(), box.x / 2, box.y / 2, (box.width + 1) / 2,
                  (box.height + 1) / 2, kNeutral);
    }
    fill_rows(background_.y, width, text_box_.x, text_box_.y, text_box_.width, text_box_.height, kPanelLuma);
}

void VirtualPicture::restore(const Box& box) {
    copy_rows(background_.y, canvas_.y, canvas_.width, box.x, box.y, box.width, box.height);
    const int cw = canvas_.chroma_width();
    copy_rows(background_.u, canvas_.u, cw, box.x / 2, box.y / 2, box.width / 2, box.height / 2);
    copy_rows(background_.v, canvas_.v, cw, box.x / 2, box.y / 2, box.width / 2, box.height / 2);
}

// `box` has even corners and sizes, so its chroma is exactly a quarter of it.
void VirtualPicture::fill(const Box& box, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    fill_rows(canvas_.y, canvas_.width, box.x, box.y, box.width, box.height, y);
    const int cw = canvas_.chroma_width();
    fill_rows(canvas_.u, cw, box.x / 2, box.y / 2, box.width / 2, box.height / 2, u);
    fill_rows(canvas_.v, cw, box.x / 2, box.y / 2, box.width / 2, box.height / 2, v);
}

// Repaints the panel's luma first, or the old digits would show through the new ones. Its chroma
// is already neutral from the background and needs no work.
void VirtualPicture::draw_text_lines(std::int64_t wall_us, std::uint32_t number) {
    const Box& box = text_box_;
    fill_rows(canvas_.y, canvas_.width, box.x, box.y, box.width, box.height, kPanelLuma);
    char wall[40];
    const long long seconds = wall_us / 1'000'000, micros = wall_us % 1'000'000;
    std::snprintf(wall, sizeof wall, "T %lld.%06lld", seconds, micros < 0 ? -micros : micros);
    const std::string lines[kTextLines] = {"NO " + std::to_string(number), wall, caption_};
    for (int i = 0; i < kTextLines; ++i)
        draw_text(canvas_.luma(), box.x + scale_, box.y + scale_ + i * (kGlyphHeight + 2) * scale_, lines[i], scale_,
                  kTextLuma);
}

const YuvPlanes& VirtualPicture::draw(std::int64_t wall_us, std::uint32_t number, double seconds) {
    // Must run before bar_ is overwritten, as it needs the old position. The width is zero only
    // before the first draw.
    if (bar_.width > 0) restore(bar_);
    const int bar_width = round_up_even(std::max(2, canvas_.width / 20));
    // The phase stays below 1, so the bar never passes the right edge, and a negative time holds
    // it at the left. At width 640 the bar is 32 wide; 5 s wraps to 1 s, phase 0.25, so x = 0.25 *
    // 608 = 152.
    const double phase = std::fmod(std::max(0.0, seconds), kSweepSeconds) / kSweepSeconds;
    const int x = static_cast<int>(phase * (canvas_.width - bar_width)) & ~1;
    // The height drops to 0 when the panel leaves no room below it, and the bar is then skipped.
    bar_ = {x, bar_top_, bar_width, std::max(0, (canvas_.height - bar_top_) & ~1)};
    if (bar_.height > 0) fill(bar_, 170, 70, 190);
    draw_time_code(canvas_.luma(), wall_us, number, cell_);
    draw_text_lines(wall_us, number);
    return canvas_;
}

std::string VirtualPicture::to_yuyv() const {
    const int width = canvas_.width, height = canvas_.height, cw = canvas_.chroma_width();
    std::string out(static_cast<std::size_t>(width) * height * 2, '\0');
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* y = canvas_.y.data() + static_cast<std::size_t>(row) * width;
        const std::uint8_t* u = canvas_.u.data() + static_cast<std::size_t>(row / 2) * cw;
        const std::uint8_t* v = canvas_.v.data() + static_cast<std::size_t>(row / 2) * cw;
        // Two pixels share one U and one V, so four bytes carry a pair and a row takes width * 2
        // bytes. The output pointer runs on across rows without padding, which relies on an even
        // width.
        for (int pair = 0; pair < width / 2; ++pair, o += 4) {
            o[0] = y[2 * pair];
            o[1] = u[pair];
            o[2] = y[2 * pair + 1];
            o[3] = v[pair];
        }
    }
    return out;
}

}  // namespace velkor::cameras
