/*
 * Checks that a wall time and picture number drawn into a picture as a block of light and dark
 * cells survive JPEG coding, and that a damaged block yields nothing instead of a wrong value.
 * Most time code tests draw a code, change or encode the picture, then compare read_time_code's
 * optional with the expected value, so an unreadable block fails as a mismatch and is never
 * dereferenced. The damage tests work on a block of 14 by 9 cells in the top left corner. The last
 * group covers the JPEG functions alone: luma kept, bad input refused with CameraError.
 */
#include "velkor_tandrel/cameras/frame_source.hpp"
#include "velkor_tandrel/cameras/jpeg.hpp"
#include "velkor_tandrel/cameras/time_code.hpp"
#include "velkor_tandrel/cameras/virtual_picture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace velkor::cameras {
namespace {

// ---- The time code through JPEG, as the virtual camera's picture carries it ----

struct RoundTrip {
    // Becomes the end of the test's name, so it must be unique in its list and hold only
    // characters that gtest allows there.
    const char* name;
    int width;
    int height;
    bool yuyv;  // packed YUYV through encode_yuyv_as_jpeg, else the 4:2:0 planes as JPEG
};

class TimeCodeThroughJpeg : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(TimeCodeThroughJpeg, ReadsBackEveryValueAtQuality75) {
    const RoundTrip& trip = GetParam();
    // The extremes exercise the bits: the largest time sets all but the sign bit, the smallest
    // sets only that one, and zero clears them all. The last value is an ordinary time.
    const TimeCode values[] = {
        {0, 0},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint32_t>::max()},
        {std::numeric_limits<std::int64_t>::min(), 1},
        {1'734'500'000'123'456, 42},
    };
    VirtualPicture picture(trip.width, trip.height, "TEST");
    for (const TimeCode& value : values) {
        // draw must come before to_yuyv, which takes no time or number of its own and gives the
        // picture as last drawn.
        const YuvPlanes& planes = picture.draw(value.wall_us, value.number, 1.25);
        const std::string jpeg = trip.yuyv ? encode_yuyv_as_jpeg(picture.to_yuyv(), trip.width, trip.height, 75)
                                           : encode_planes_as_jpeg(planes, 75);
        const GrayImage luma = decode_jpeg_gray(jpeg);
        ASSERT_EQ(luma.width, trip.width);
        ASSERT_EQ(luma.height, trip.height);
        EXPECT_EQ(read_time_code(luma), std::optional<TimeCode>(value)) << value.wall_us << " #" << value.number;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TimeCodeThroughJpeg,
                         ::testing::Values(RoundTrip{"Mjpeg320x240", 320, 240, false},
                                           RoundTrip{"Mjpeg640x480", 640, 480, false},
                                           RoundTrip{"Yuyv320x240", 320, 240, true},
                                           RoundTrip{"Yuyv640x480", 640, 480, true},
                                           RoundTrip{"Mjpeg1280x720", 1280, 720, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Finding the block ----

GrayImage grey(int width, int height, std::uint8_t value = 90) {
    // The default 90 lies between the dark 16 and the light 235 that flip_cell paints, so the
    // background is neither of them.
    return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, value)};
}

class TimeCodeCellSize : public ::testing::TestWithParam<int> {};

// The reader is given only the picture, never the cell size, so it has to work the size out for
// itself.
TEST_P(TimeCodeCellSize, ReaderFindsTheCellSizeFromTheClockRow) {
    GrayImage image = grey(320, 240);
    draw_time_code(image.view(), 1'700'000'000'000'000, 7, GetParam());
    EXPECT_EQ(read_time_code(image), std::optional<TimeCode>({1'700'000'000'000'000, 7}));
}

// The largest still fits the 320x240 picture: 14 cells of 20 are 280 wide and 9 are 180 high.
INSTANTIATE_TEST_SUITE_P(Cells, TimeCodeCellSize, ::testing::Values(4, 8, 12, 16, 20));

// ---- A damaged block reads as nothing ----

constexpr int kCell = 16;

// Does no clipping: the rectangle must lie inside the picture, or the writes run past a row or
// past the pixels.
void paint(GrayImage& image, int x, int y, int width, int height, std::uint8_t value) {
    for (int row = y; row < y + height; ++row)
        for (int column = x; column < x + width; ++column) image.pixels[row * image.width + column] = value;
}

// Inverts one cell of the block (column, row in cells).
void flip_cell(GrayImage& image, int column, int row) {
    // The middle of the cell decides whether it is light. Column 5, row 3 is sampled at x = 5 * 16
    // + 8 = 88 and y = 3 * 16 + 8 = 56.
    const std::uint8_t now = image.pixels[(row * kCell + kCell / 2) * image.width + column * kCell + kCell / 2];
    paint(image, column * kCell, row * kCell, kCell, kCell, now >= 128 ? 16 : 235);
}

// One way to spoil a good picture; the function changes the image in place.
struct Damage {
    const char* name;
    std::function<void(GrayImage&)> apply;
};

class DamagedTimeCode : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedTimeCode, ReadsAsNothingRatherThanAWrongValue) {
    GrayImage image = grey(640, 480);
    draw_time_code(image.view(), 1'734'500'000'123'456, 1234, kCell);
    // Proves the block was readable before the damage; without this, a reader that always gives
    // nothing would pass.
    ASSERT_TRUE(read_time_code(image));
    GetParam().apply(image);
    EXPECT_EQ(read_time_code(image), std::nullopt);
}

// The cases run from a single wrong cell to no block at all. The bar hides columns 3 and 4 in all
// nine rows, the lower cover hides rows 5 to 8, and the last case paints the block over with the
// background's own 90.
INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedTimeCode,
    ::testing::Values(
        Damage{"OneTimeBitFlipped", [](GrayImage& i) { flip_cell(i, 5, 3); }},
        Damage{"OneNumberBitFlipped", [](GrayImage& i) { flip_cell(i, 1, 5); }},
        Damage{"OneChecksumBitFlipped", [](GrayImage& i) { flip_cell(i, 13, 8); }},
        Damage{"ThreeBitsFlipped", [](GrayImage& i) { flip_cell(i, 0, 1), flip_cell(i, 7, 4), flip_cell(i, 12, 7); }},
        Damage{"BarAcrossTheData", [](GrayImage& i) { paint(i, 3 * kCell, 0, 2 * kCell, 9 * kCell, 200); }},
        Damage{"LowerHalfCovered", [](GrayImage& i) { paint(i, 0, 5 * kCell, 14 * kCell, 4 * kCell, 30); }},
        Damage{"ClockRowCovered", [](GrayImage& i) { paint(i, 0, 0, 14 * kCell, kCell, 235); }},
        Damage{"BlockGone", [](GrayImage& i) { paint(i, 0, 0, 14 * kCell, 9 * kCell, 90); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeCode, PictureTooSmallForTheBlockReadsAsNothing) {
    GrayImage image = grey(640, 480);
    draw_time_code(image.view(), 5, 6, kCell);
    // The block needs 224x144 and this picture is 224x140, so just the last 4 pixel rows of the
    // bottom cells are missing. The copy goes row by row because the two pictures differ in width.
    GrayImage cut = grey(14 * kCell, 9 * kCell - 4);
    for (int row = 0; row < cut.height; ++row)
        std::copy_n(image.pixels.begin() + row * image.width, cut.width, cut.pixels.begin() + row * cut.width);
    EXPECT_EQ(read_time_code(cut), std::nullopt);
}

TEST(TimeCode, DrawingRefusesAPictureTheBlockDoesNotFit) {
    GrayImage image = grey(100, 100);
    // Cells of 8 need 112 pixels across and the picture has 100. Cells of 3 would fit at 42x27, so
    // the second call is refused for the cell size itself.
    EXPECT_THROW(draw_time_code(image.view(), 1, 2, 8), std::invalid_argument);
    EXPECT_THROW(draw_time_code(image.view(), 1, 2, 3), std::invalid_argument);
}

// ---- JPEG helpers ----

std::string grey_yuyv(int width, int height, char luma) {
    // Bytes run Y, U, Y, V: the odd ones stay at 128, which is no colour, and the loop sets only
    // the even ones.
    std::string yuyv(static_cast<std::size_t>(width) * height * 2, static_cast<char>(128));
    for (std::size_t i = 0; i < yuyv.size(); i += 2) yuyv[i] = luma;
    return yuyv;
}

TEST(Jpeg, YuyvKeepsItsLumaThroughJpeg) {
    const GrayImage luma = decode_jpeg_gray(encode_yuyv_as_jpeg(grey_yuyv(64, 48, 100), 64, 48));
    ASSERT_EQ(luma.width, 64);
    ASSERT_EQ(luma.height, 48);
    // JPEG is lossy, so a sample may be off by 2; the assert stops at the first bad one instead of
    // reporting thousands.
    for (std::uint8_t sample : luma.pixels) ASSERT_NEAR(sample, 100, 2);
}

// Input for one refused call, with the piece of text its error must contain.
struct BadYuyv {
    const char* name;
    std::size_t bytes;
    int width;
    int height;
    int quality;
    const char* message;
};

class YuyvEncoding : public ::testing::TestWithParam<BadYuyv> {};

TEST_P(YuyvEncoding, RefusesWithAClearMessage) {
    const BadYuyv& bad = GetParam();
    try {
        encode_yuyv_as_jpeg(std::string(bad.bytes, '\x80'), bad.width, bad.height, bad.quality);
        // Reached only if the call did not throw. An exception of another type is not caught here,
        // and gtest reports it as a failure.
        FAIL() << "encoded";
    } catch (const CameraError& error) {
        EXPECT_NE(std::string(error.what()).find(bad.message), std::string::npos) << error.what();
    }
}

// Each case breaks one rule and keeps the others, so the message can only come from that rule. The
// odd width has its full 63 * 48 * 2 bytes, and zero height goes with zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, YuyvEncoding,
    ::testing::Values(BadYuyv{"ShortBuffer", 64 * 48 * 2 - 2, 64, 48, 80, "64x48 YUYV picture has 6144 bytes, not 6142"},
                      BadYuyv{"OddWidth", 63 * 48 * 2, 63, 48, 80, "even width"},
                      BadYuyv{"ZeroHeight", 0, 64, 0, 80, "positive height"},
                      BadYuyv{"QualityZero", 64 * 48 * 2, 64, 48, 0, "between 1 and 100"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Jpeg, CorruptJpegIsRefused) {
    const std::string jpeg = encode_yuyv_as_jpeg(grey_yuyv(64, 48, 100), 64, 48);
    // Half a stream still starts like a real JPEG, so looking at the first bytes alone would not
    // pass this test.
    EXPECT_THROW(decode_jpeg_gray(jpeg.substr(0, jpeg.size() / 2)), CameraError);
    EXPECT_THROW(decode_jpeg_gray("not a jpeg"), CameraError);
    EXPECT_THROW(decode_jpeg_gray(""), CameraError);
}

}  // namespace
}  // namespace velkor::cameras
