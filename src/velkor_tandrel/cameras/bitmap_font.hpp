#pragma once
// A tiny 5×7 font for the virtual camera's captions: digits, upper-case letters and a few
// signs (". : - # /"); anything else draws as a space.
// Thread: free functions, safe from any thread on pixels that thread owns.
#include "velkor_tandrel/cameras/image.hpp"

#include <string_view>

namespace velkor::cameras {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kGlyphAdvance = 6;  // glyph and one column of space

// Draws `text` with its top-left corner at (x, y), each font pixel `scale` pixels square,
// in luma `value`. Pixels outside the view are skipped.
void draw_text(GrayView luma, int x, int y, std::string_view text, int scale, std::uint8_t value);

}  // namespace velkor::cameras
