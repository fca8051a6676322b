// The pure pieces of drawing: conversion per depth, the 3-3-2 colour map and
// the clipping and placement decisions.
#include "draw.h"
#include "framebuffer/fb.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/ioctl.h>
#include <string.h>

namespace
{

// Expected output of one depth: the bytes each converted pixel takes, and the word it must hold,
// read in host byte order, for white, red, green, blue and a mixed colour.
struct ConvertCase {
    int depth;
    int bytes;
    uint32_t white, red, green, blue, mixed; // mixed: 0x12 0x34 0x56
};

// The narrow depths keep the top bits of each channel. At depth 8, red keeps 0x12 & 0xE0 = 0x00,
// green (0x34 >> 5) << 2 = 0x04 and blue 0x56 >> 6 = 0x01, giving 0x05. At depth 16 the parts
// 0x1000, 0x1A0 and 0xA give 0x11AA. Depths 24 and 32 both take four bytes, as 0x00RRGGBB.
const ConvertCase convertCases[] = {
    {8, 1, 0xFF, 0xE0, 0x1C, 0x03, (0x12 & 0xE0) | ((0x34 >> 5) << 2) | (0x56 >> 6)},
    {15, 2, 0x7FFF, 0x7C00, 0x03E0, 0x001F, ((0x12 >> 3) << 10) | ((0x34 >> 3) << 5) | (0x56 >> 3)},
    {16, 2, 0xFFFF, 0xF800, 0x07E0, 0x001F, ((0x12 >> 3) << 11) | ((0x34 >> 2) << 5) | (0x56 >> 3)},
    {24, 4, 0x00FFFFFF, 0x00FF0000, 0x0000FF00, 0x000000FF, 0x00123456},
    {32, 4, 0x00FFFFFF, 0x00FF0000, 0x0000FF00, 0x000000FF, 0x00123456},
};

class Convert : public ::testing::TestWithParam<ConvertCase>
{
};

// Reads one pixel's word from the converted buffer in host byte order. memcpy lets the pointer sit
// at any alignment, and every size other than 1 or 2 is read as four bytes.
uint32_t wordAt(const unsigned char *p, int bytes)
{
    if (bytes == 1) return *p;
    if (bytes == 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

TEST_P(Convert, ColoursInTheDepthsFormat)
{
    const ConvertCase &c = GetParam();
    // Five triples in the same order as want below: white, red, green, blue, then the mixed 0x12
    // 0x34 0x56.
    unsigned char rgb[] = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0x12, 0x34, 0x56};
    uint32_t want[] = {c.white, c.red, c.green, c.blue, c.mixed};
    // Preset to an impossible size, so the assertion shows that the call wrote it.
    int bytes = -1;
    // All five pixels go through one call; pixel i lies at i * bytes, packed without padding.
    unsigned char *out = convertRGB2FB(-1, rgb, 5, c.depth, &bytes);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(bytes, c.bytes);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(wordAt(out + i * bytes, bytes), want[i]) << "pixel " << i;
    free(out);

    // No pixels: nothing converted, the size still reported.
    bytes = -1;
    // With zero pixels the returned buffer may be empty or null, and free accepts either.
    out = convertRGB2FB(-1, rgb, 0, c.depth, &bytes);
    EXPECT_EQ(bytes, c.bytes);
    free(out);
}

INSTANTIATE_TEST_SUITE_P(Depths, Convert, ::testing::ValuesIn(convertCases),
                         [](const auto &info) { return std::to_string(info.param.depth); });

// Each depth outside 8, 15, 16, 24 and 32 must end the process with status 1 after printing
// exactly the message. EXPECT_EXIT runs the call in a child process and matches its error output
// against the anchored pattern.
TEST(Convert, UnsupportedDepthEndsTheProgram)
{
    for (int depth : {12, 0, 1, 4, 17, 31, 33}) {
        unsigned char rgb[3] = {1, 2, 3};
        int bytes = 0;
        std::string message =
            "Unsupported video mode! You've got: " + std::to_string(depth) + "bpp\n";
        EXPECT_EXIT(convertRGB2FB(-1, rgb, 1, depth, &bytes), ::testing::ExitedWithCode(1),
                    "^" + message + "$")
            << depth;
    }
}

TEST(Colourmap, ThreeThreeTwoLevels)
{
    uint16_t r[256], g[256], b[256];
    // The 256 entries follow the index bits RRRGGGBB: the top three bits pick red, the next three
    // green and the low two blue.
    fbMake332(r, g, b);
    // The three-bit channels take eight even steps of 9180, and the two-bit blue takes four steps
    // of 21675; green shares the red table.
    const uint16_t redLevels[] = {0, 9180, 18360, 27540, 36720, 45900, 55080, 64260};
    const uint16_t blueLevels[] = {0, 21675, 43350, 65025};
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(r[i], redLevels[i >> 5]) << i;
        ASSERT_EQ(g[i], redLevels[(i >> 2) & 7]) << i;
        ASSERT_EQ(b[i], blueLevels[i & 3]) << i;
    }
    EXPECT_EQ(r[255], 64260);
    EXPECT_EQ(g[255], 64260);
    EXPECT_EQ(b[255], 65025);
    EXPECT_EQ(r[0] | g[0] | b[0], 0);
    // Index 0x1C is 000 111 00 in bits: no red, full green, no blue.
    EXPECT_EQ(r[0x1C], 0);
    EXPECT_EQ(g[0x1C], 64260);
    EXPECT_EQ(b[0x1C], 0);
    // Every 8-bit pixel of a pure colour shows that colour's top level.
    unsigned char green[3] = {0, 255, 0};
    int bytes;
    unsigned char *px = convertRGB2FB(-1, green, 1, 8, &bytes);
    EXPECT_EQ(g[*px], 64260);
    free(px);
}

// Rectangles are cut to the visible screen and the mapping.
struct RectCase {
    // Also used as the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    FbGeometry geometry;
    // The requested rectangle, held as 64-bit values so that negative corners and the sizes in the
    // huge case fit without wrapping.
    int64_t x, y, w, h;
    // The expected clipped area; a width of 0 marks a case whose result only has to be empty.
    FbArea want;
};

// The case's name, not its bytes (a pointer would change the test's name from
// run to run).
void PrintTo(const RectCase &c, std::ostream *os)
{
    *os << c.name;
}

// Builds a geometry from its five values; the cases below vary line and mapping length
// independently of width and height.
FbGeometry geometry(uint32_t w, uint32_t h, uint32_t line, uint32_t map, int bytes)
{
    FbGeometry g;
    g.width = w;
    g.height = h;
    g.lineLength = line;
    g.mapLength = map;
    g.bytesPerPixel = bytes;
    return g;
}

FbArea area(int64_t l, int64_t t, int64_t w, int64_t h)
{
    FbArea a;
    a.left = l;
    a.top = t;
    a.width = w;
    a.height = h;
    return a;
}

// 720 by 576 at two bytes a pixel, with rows packed exactly (720 * 2 = 1440) and a mapping that
// holds the whole screen.
const FbGeometry menu = geometry(720, 576, 1440, 720 * 576 * 2, 2);

// Worked examples. past_right_and_bottom keeps 720 - 700 = 20 columns and 576 - 570 = 6 lines. In
// line_shorter_than_width a line holds only 1000 / 2 = 500 pixels. small_mapping holds 10 full
// lines in 14500 bytes, while 50 narrow columns fit an eleventh line because 10 * 1440 + 50 * 2 =
// 14500.
const RectCase rectCases[] = {
    {"inside", menu, 100, 50, 500, 26, area(100, 50, 500, 26)},
    {"zero_width", menu, 100, 50, 0, 26, area(0, 0, 0, 0)},
    {"negative_height", menu, 100, 50, 10, -3, area(0, 0, 0, 0)},
    {"past_right_and_bottom", menu, 700, 570, 100, 100, area(700, 570, 20, 6)},
    {"negative_corner", menu, -10, -20, 30, 30, area(0, 0, 20, 10)},
    {"wholly_outside", menu, 720, 0, 10, 10, area(0, 0, 0, 0)},
    {"huge", menu, -2147483647LL, -2147483647LL, 4294967294LL, 4294967294LL, area(0, 0, 720, 576)},
    {"padding_not_drawn", geometry(720, 576, 1600, 1600 * 576, 2), 0, 0, 800, 1,
     area(0, 0, 720, 1)},
    {"line_shorter_than_width", geometry(720, 576, 1000, 1000 * 576, 2), 0, 0, 720, 1,
     area(0, 0, 500, 1)},
    {"small_mapping", geometry(720, 576, 1440, 1440 * 10 + 100, 2), 0, 0, 720, 576,
     area(0, 0, 720, 10)},
    {"small_mapping_narrow", geometry(720, 576, 1440, 1440 * 10 + 100, 2), 0, 0, 50, 576,
     area(0, 0, 50, 11)},
    {"no_mode_yet", geometry(0, 0, 0, 829440, 2), 0, 0, 10, 10, area(0, 0, 0, 0)},
};

class ClipRect : public ::testing::TestWithParam<RectCase>
{
};

TEST_P(ClipRect, StaysInsideScreenAndMapping)
{
    const RectCase &c = GetParam();
    FbArea a = fbClipRect(c.geometry, c.x, c.y, c.w, c.h);
    // The left and top of an empty area are not fixed, so empty cases check only that nothing
    // would be drawn.
    if (c.want.width == 0) {
        EXPECT_TRUE(a.width == 0 || a.height == 0);
        return;
    }
    EXPECT_EQ(a.left, c.want.left);
    EXPECT_EQ(a.top, c.want.top);
    EXPECT_EQ(a.width, c.want.width);
    EXPECT_EQ(a.height, c.want.height);
    // The last byte written lies inside the mapping.
    int64_t last = (a.top + a.height - 1) * c.geometry.lineLength +
                   (a.left + a.width) * c.geometry.bytesPerPixel;
    EXPECT_LE(last, c.geometry.mapLength);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClipRect, ::testing::ValuesIn(rectCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClearLength, BoundedByTheMapping)
{
    // The result is line length times height, capped at the mapping: 1440 * 576 = 829440 fits,
    // 1500 * 576 = 864000 is cut to 829440, and 1440 * 100 gives 144000.
    EXPECT_EQ(fbClearLength(1440, 576, 829440), 829440u);
    EXPECT_EQ(fbClearLength(1500, 576, 829440), 829440u);
    EXPECT_EQ(fbClearLength(1440, 100, 829440), 144000u);
    // The product of the two largest 32-bit values does not fit in 32 bits, yet the cap must still
    // give 1000.
    EXPECT_EQ(fbClearLength(0xFFFFFFFF, 0xFFFFFFFF, 1000), 1000u);
}

struct PlaceCase {
    // Picture size, screen size, then the requested pan and offset in each direction.
    int w, h, scrW, scrH, panX, panY, offX, offY;
    FbPlacement want;
};

FbPlacement place(int px, int py, int ox, int oy)
{
    FbPlacement p;
    p.panX = px;
    p.panY = py;
    p.offX = ox;
    p.offY = oy;
    return p;
}

// Offsets: 500 + 200 = 700 fits in 720 and is kept, while 600 + 200 = 800 does not and becomes 0;
// 476 + 100 = 576 fits and 477 + 100 does not. Pans: 280 + 720 = 1000 leaves a whole screen and is
// kept, but with 281 and 225 neither direction fits and both become 0.
TEST(PlacePicture, PansAndOffsetsSurviveOnlyWhenTheyFit)
{
    const PlaceCase cases[] = {
        {720, 576, 720, 576, 0, 0, 0, 0, place(0, 0, 0, 0)},
        // An offset survives while the whole picture fits after it.
        {200, 100, 720, 576, 0, 0, 600, 10, place(0, 0, 0, 10)},
        {200, 100, 720, 576, 0, 0, 500, 476, place(0, 0, 500, 476)},
        {200, 100, 720, 576, 0, 0, 520, 477, place(0, 0, 520, 0)},
        // A pan survives while a whole screen of picture remains after it.
        {1000, 800, 720, 576, 280, 224, 0, 0, place(280, 224, 0, 0)},
        {1000, 800, 720, 576, 281, 225, 0, 0, place(0, 0, 0, 0)},
        // A picture narrower than the screen is shown from its first column.
        {200, 100, 720, 576, 5, 5, 0, 0, place(0, 0, 0, 0)},
        // Negative values count as 0.
        {1000, 800, 720, 576, -5, -1, -3, -2, place(0, 0, 0, 0)},
        // No overflow near the ends of int.
        {2147483647, 10, 720, 576, 0, 0, 2147483647, 0, place(0, 0, 0, 0)},
    };
    for (const auto &c : cases) {
        FbPlacement p = fbPlacePicture(c.w, c.h, c.scrW, c.scrH, c.panX, c.panY, c.offX, c.offY);
        EXPECT_EQ(p.panX, c.want.panX) << c.w << "x" << c.h << " pan " << c.panX;
        EXPECT_EQ(p.panY, c.want.panY) << c.w << "x" << c.h << " pan " << c.panY;
        EXPECT_EQ(p.offX, c.want.offX) << c.w << "x" << c.h << " off " << c.offX;
        EXPECT_EQ(p.offY, c.want.offY) << c.w << "x" << c.h << " off " << c.offY;
    }
}

// Each expected count is the smaller of what remains of the picture after the pan and what remains
// of the screen after the offset, never below 0. A 1000 by 800 picture panned by 500 and 700
// leaves 500 columns and 100 lines. A 200 by 100 picture offset by 600 and 500 has room for 120
// and 76. A pan of 300 past a 200-wide picture leaves 0 columns.
TEST(ClipCopy, NeitherPictureNorScreenIsLeft)
{
    const struct {
        // All fields are unsigned, so a pan or offset larger than its side must give 0 rather than
        // wrap.
        unsigned picW, picH, scrW, scrH, panX, panY, offX, offY, columns, lines;
    } cases[] = {
        {720, 576, 720, 576, 0, 0, 0, 0, 720, 576},
        {1000, 800, 720, 576, 0, 0, 0, 0, 720, 576},
        {1000, 800, 720, 576, 280, 224, 0, 0, 720, 576},
        {200, 100, 720, 576, 0, 0, 500, 10, 200, 100},
        {1, 1, 720, 576, 0, 0, 0, 0, 1, 1},
        // Pans and offsets that do not fit are cut, never followed outside.
        {1000, 800, 720, 576, 500, 700, 0, 0, 500, 100},
        {200, 100, 720, 576, 0, 0, 600, 500, 120, 76},
        {200, 100, 720, 576, 0, 0, 720, 0, 0, 100},
        {200, 100, 720, 576, 300, 0, 0, 0, 0, 100},
    };
    for (const auto &c : cases) {
        FbCopy copy = fbClipCopy(c.picW, c.picH, c.scrW, c.scrH, c.panX, c.panY, c.offX, c.offY);
        EXPECT_EQ(copy.columns, c.columns) << c.picW << " pan " << c.panX << " off " << c.offX;
        EXPECT_EQ(copy.lines, c.lines) << c.picH << " pan " << c.panY << " off " << c.offY;
    }
}

TEST(Requests, UpdateSwitchIsEncodedAndBlitIsTheBareNumber)
{
    // Write, type 'F', number 0x21, a one-byte argument.
    EXPECT_EQ(_IOC_DIR(fbUpdateSwitchRequest), (unsigned)_IOC_WRITE);
    EXPECT_EQ(_IOC_TYPE(fbUpdateSwitchRequest), (unsigned)'F');
    EXPECT_EQ(_IOC_NR(fbUpdateSwitchRequest), 0x21u);
    EXPECT_EQ(_IOC_SIZE(fbUpdateSwitchRequest), 1u);
    // The drivers' blit is 0x22 itself: no direction, type or size bits.
    EXPECT_EQ(fbBlitRequest, 0x22ul);
    // _IO('F', 0x22) carries the type byte in its encoding, so it cannot equal the bare 0x22.
    EXPECT_NE(fbBlitRequest, (unsigned long)_IO('F', 0x22));
}

} // namespace
