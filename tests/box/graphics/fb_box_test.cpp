// The framebuffer object whole, driven by fbdriver inside a box with the
// emulated framebuffer: construction, mode change, rectangles, pictures,
// colour maps, the console and objects that must stay inert.
#include "graphicsbox.h"
#include "bootinit/paths.h"
#include "draw.h"
#include "testpng.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace
{

// Returns the host's wording for an errno value, so that expected messages match what the object
// prints for the same error code inside the box.
std::string errorText(int e)
{
    return strerror(e);
}

// The error FreeType gives for opening this font file on the host.
int fontOpenError(const std::string &path)
{
    FT_Library library;
    // Returns -1 when FreeType itself cannot start; the caller's ASSERT_GT then fails instead of
    // building an expected message from that value.
    if (FT_Init_FreeType(&library)) return -1;
    FT_Face face = nullptr;
    // Opens face 0 of the file the same way the object would, so the number returned is the one
    // the object's font set-up reports.
    int error = FT_New_Face(library, path.c_str(), 0, &face);
    // The face is released only when it was opened; the library is released in every case.
    if (!error) FT_Done_Face(face);
    FT_Done_FreeType(library);
    return error;
}

// Formats a code as "0x" plus at least two upper-case hex digits, as the object's font message
// does: 1 becomes "0x01" and 26 becomes "0x1A"; codes above 0xFF print more digits.
std::string hex2(int code)
{
    char text[16];
    snprintf(text, sizeof text, "0x%.2X", code);
    return text;
}

// Checks the half-open range [from, to), cut at the end of the vector. An empty range, or a start
// past the end, yields true.
bool allBytes(const std::vector<uint8_t> &bytes, size_t from, size_t to, uint8_t value)
{
    for (size_t i = from; i < to && i < bytes.size(); i++)
        if (bytes[i] != value) return false;
    return true;
}

// Counts the log lines that begin with start, because rfind(start, 0) == 0 is a prefix test. An
// empty start counts every line.
size_t countLines(const std::vector<std::string> &log, const std::string &start)
{
    size_t n = 0;
    for (const auto &line : log)
        n += line.rfind(start, 0) == 0;
    return n;
}

// A whole frame of expected values, from a function of the position.
std::vector<uint32_t> wholeFrame(const ScreenFrame &f, const std::function<uint32_t(int, int)> &at)
{
    // Values go row by row, x fastest, so index y * width + x matches the frame's own order. A
    // 720x576 frame gives 414720 entries.
    std::vector<uint32_t> v;
    for (uint32_t y = 0; y < f.height; y++)
        for (uint32_t x = 0; x < f.width; x++)
            v.push_back(at((int)x, (int)y));
    return v;
}

// The test is half-open: with left 0 and w 20, x 20 is outside. A zero width or height makes no
// point inside.
bool inside(int x, int y, int left, int top, int w, int h)
{
    return x >= left && x < left + w && y >= top && y < top + h;
}

// Drawing on an object that is not fully constructed.
const std::vector<std::string> drawingScript = {"setmode 720 576 16",
                                                "fill 0 0 720 576 255 255 255",
                                                "text 10 100 700 0 18 255 255 255 Hi",
                                                "char 65 10 200 700 255 255 255",
                                                "len AV",
                                                "raw /pic.rgb 64 64 0 0 0 0",
                                                "blit",
                                                "state"};

// One row per end state of construction. policy changes the emulated device, font and corruptFont
// choose what stands at the font path, err is the expected standard error, and available says
// whether the object should work.
struct ConstructionCase {
    const char *name;
    std::function<void(ScreenPolicy &)> policy;
    bool font;        // install the font
    bool corruptFont; // install a file that is no font
    std::string out;  // construction output; "FONT" is worked out from the font error
    std::string err;
    bool available;
};

// Also serves as a marker: rows whose output equals it are device failures, and the test installs
// no font for them.
const std::string notAvailable = "[Framebuffer] <not available>\n";

// Nine rows. Only "available" ends usable. The two font rows use "FONT", so their expected output
// is computed from FreeType's own error for that file.
const ConstructionCase constructionCases[] = {
    {"available", [](ScreenPolicy &) {}, true, false, "[Framebuffer] available.\n", "", true},
    {"no_device", [](ScreenPolicy &p) { p.fb0 = false; }, true, false, notAvailable,
     "/dev/fb0: " + errorText(ENOENT) + "\n", false},
    {"open_fails", [](ScreenPolicy &p) { p.failures = {"open EIO"}; }, true, false, notAvailable,
     "/dev/fb0: " + errorText(EIO) + "\n", false},
    {"mode_unreadable", [](ScreenPolicy &p) { p.failures = {"FBIOGET_VSCREENINFO"}; }, true, false,
     notAvailable, "FBIOGET_VSCREENINFO: " + errorText(EINVAL) + "\n", false},
    {"fixed_info_unreadable", [](ScreenPolicy &p) { p.failures = {"FBIOGET_FSCREENINFO"}; }, true,
     false, notAvailable, "[Framebuffer] <FBIOGET_FSCREENINFO>: " + errorText(EINVAL) + "\n",
     false},
    {"memory_shorter_than_reported",
     [](ScreenPolicy &p) {
         // The device reports 720 * 576 * 4 = 1658880 bytes but has only 4096 bytes. Mapping the
         // reported length fails with EINVAL.
         p.memory = 4096;
         p.smemLen = 720 * 576 * 4;
     },
     true, false, notAvailable, "mmap: " + errorText(EINVAL) + "\n", false},
    {"mapping_fails", [](ScreenPolicy &p) { p.failures = {"mmap ENOMEM"}; }, true, false,
     notAvailable, "mmap: " + errorText(ENOMEM) + "\n", false},
    {"font_missing", [](ScreenPolicy &) {}, false, false, "FONT", "", false},
    {"font_unreadable", [](ScreenPolicy &) {}, true, true, "FONT", "", false},
};

// Lets gtest print the row's name, instead of the struct's raw bytes, when a case fails.
void PrintTo(const ConstructionCase &c, std::ostream *os)
{
    *os << c.name;
}

class Construction : public ::testing::TestWithParam<ConstructionCase>
{
};

TEST_P(Construction, ThreeEndStatesAndInertObjects)
{
    const ConstructionCase &c = GetParam();
    GraphicsBox box;
    ScreenPolicy policy;
    c.policy(policy);
    // Where the device fails no font is installed: a font set-up that ran
    // anyway would print its failure.
    box.prepare(policy, c.font && c.out != notAvailable);
    std::string expectOut = c.out;
    if (c.out == "FONT") {
        // Nothing is written to /notafont.ttf in font_missing, so probing it gives the error
        // FreeType returns for a file that does not exist.
        std::string host = box.host("/notafont.ttf");
        if (c.corruptFont) {
            std::string garbage(5000, 'x');
            // The same garbage goes to the real font path and to the probe file, so the host probe
            // sees exactly what the object sees.
            box.file(paths::menuFont, garbage);
            box.file("/notafont.ttf", garbage);
        }
        int error = fontOpenError(host);
        // Only a positive FreeType error makes a meaningful expectation; 0 would mean the file
        // opened as a font.
        ASSERT_GT(error, 0);
        // The same number appears twice: as errno text after " failed: ", and through hex2 in the
        // font line. An error of 1 gives "...Errorcode 0x01>".
        expectOut = " failed: " + errorText(error) +
                    "[FONT] <FTC_Manager_Lookup_Face failed with Errorcode " + hex2(error) + ">\n";
    }
    // This 64x64 picture is the one the raw line of drawingScript shows at the top-left corner.
    std::vector<uint8_t> picture = gradientRgb(64, 64, 1);
    box.file("/pic.rgb", std::string(picture.begin(), picture.end()));
    BoxResult run = box.run(drawingScript);
    // No construction failure may end the program; every operation must return normally.
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    EXPECT_EQ(run.errors, c.err);
    std::vector<std::string> log = box.screenLog();
    // Only the construction prefix is compared here. KD_TEXT is set once by construction, and the
    // blit produces one frame.
    if (c.available) {
        EXPECT_EQ(run.console.substr(0, expectOut.size()), expectOut);
        EXPECT_EQ(countLines(log, "tty0 KDSETMODE KD_TEXT"), 1u);
        EXPECT_EQ(box.frames(), 1);
        return;
    }
    // Every unavailable state, including the font failures, leaves the terminal alone.
    EXPECT_EQ(countLines(log, "tty0"), 0u) << "the terminal was touched";
    if (c.out == "FONT") {
        // Without its font the object still sets the mode, fills and shows
        // pictures; only text draws nothing.
        EXPECT_EQ(run.console, expectOut +
                                   "@setmode 0\n@char 0\n@len 0\n@blit 0\n"
                                   "@state map 1 font 0 screen 720x576x16 line 1440 pixels 720\n");
        ASSERT_EQ(box.frames(), 1);
        ScreenFrame frame = box.frame(1);
        // The 16-bit white fill is 0xFFFF. Rows 64 to 575 must stay white, so neither the text at
        // y 100 nor the char at y 200 drew.
        EXPECT_EQ(screen_region_is(frame, 0, 64, 720, 512, 0xFFFF), "") << "text was drawn";
        // Columns 64 to 719 of the first 64 rows lie beside the picture and must also stay white.
        EXPECT_EQ(screen_region_is(frame, 64, 0, 656, 64, 0xFFFF), "");
        // The 64x64 corner must differ from white, which shows the gradient picture was drawn.
        EXPECT_NE(screen_region_is(frame, 0, 0, 64, 64, 0xFFFF), "") << "no picture";
        return;
    }
    // Construction output, then every operation does nothing.
    EXPECT_EQ(run.console, expectOut + "@setmode -1\n@char 0\n@len 0\n@blit -1\n"
                                       "@state map 0 font 0 screen 0x0x0 line 0 pixels 0\n");
    // No mode request, no blit and no frame reach the device, and its memory keeps the zeros it
    // started with.
    EXPECT_EQ(countLines(log, "fb0 FBIOPUT"), 0u);
    EXPECT_EQ(countLines(log, "fb0 BLIT"), 0u);
    EXPECT_EQ(box.frames(), 0);
    std::vector<uint8_t> memory = box.screenMemory();
    EXPECT_TRUE(allBytes(memory, 0, memory.size(), 0)) << "the device memory was written";
}

// Uses the row name as the test's suffix, so names must be valid identifiers (hence the
// underscores).
INSTANTIATE_TEST_SUITE_P(States, Construction, ::testing::ValuesIn(constructionCases),
                         [](const auto &info) { return std::string(info.param.name); });

// SetMode against devices that set what was asked, something else, or pad
// their lines.
struct ModeCase {
    const char *name;
    // Either "accept", which sets what is asked, or a WxHxD the device sets instead.
    std::string mode; // device policy
    // Bytes the device adds to each line. 720 * 16 / 8 + 64 gives the 1504-byte line of
    // padded_lines.
    uint32_t pad;
    // The mode the device ends up with; line is bytes per line, padding included.
    uint32_t width, height, depth, line;
    // Only all_three_differ expects the mismatch message. only_depth_and_width_differ expects
    // none, though its width and depth differ.
    bool mismatchMessage;
    size_t colourMapLoads; // by the one palette() of SetMode
};

// line is width * depth / 8 + pad, for example 640 * 32 / 8 = 2560. Only the 8-bit rows expect
// colour-map loads.
const ModeCase modeCases[] = {
    {"accepted", "accept", 0, 720, 576, 16, 1440, false, 0},
    {"eight_bits_same_size", "720x576x8", 0, 720, 576, 8, 720, false, 2},
    {"all_three_differ", "640x480x8", 0, 640, 480, 8, 640, true, 2},
    {"only_depth_and_width_differ", "640x576x32", 0, 640, 576, 32, 2560, false, 0},
    {"fifteen_bits", "720x576x15", 0, 720, 576, 15, 1440, false, 0},
    {"padded_lines", "accept", 64, 720, 576, 16, 1504, false, 0},
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Mode : public ::testing::TestWithParam<ModeCase>
{
};

TEST_P(Mode, ClearsTheScreenAndUsesTheModeTheDeviceSet)
{
    const ModeCase &c = GetParam();
    GraphicsBox box;
    ScreenPolicy policy;
    policy.mode = c.mode;
    policy.pad = c.pad;
    box.prepare(policy);
    // The device memory starts out all 0xFF: the clear must reach exactly
    // the visible lines.
    box.file("/dev/fb0", std::string(policy.memory, '\xFF'));
    BoxResult run = box.run({"setmode 720 576 16", "state", "blit"});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    // The message reports the asked 720x576x16 against the mode the device set.
    std::string message = c.mismatchMessage
                              ? "[FB-SET] <SetMode failed: wanted: 720x576x16, got " +
                                    std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                                    std::to_string(c.depth) + ">\n"
                              : "";
    char state[160];
    // pixels is line * 8 / depth. Padded lines give 1504 * 8 / 16 = 752; the 32-bit row gives 2560
    // * 8 / 32 = 640.
    snprintf(state, sizeof state, "@state map 1 font 1 screen %ux%ux%u line %u pixels %u\n",
             c.width, c.height, c.depth, c.line, c.line * 8 / c.depth);
    EXPECT_EQ(run.console,
              "[Framebuffer] available.\n" + message + "@setmode 0\n" + state + "@blit 0\n");
    EXPECT_EQ(run.errors, "");

    std::vector<std::string> log = box.screenLog();
    // The request is always the asked 720x576x16 with a zero offset, whatever the device then
    // sets. It is asserted because the order checks below rely on this line.
    ASSERT_EQ(countLines(log, "fb0 FBIOPUT_VSCREENINFO 720x576x16 virtual 720x576 offset 0,0 "
                              "size 0x0mm"),
              1u);
    // Counts full 256-entry map loads whose last entry is 64260,64260,65025.
    EXPECT_EQ(countLines(log, "fb0 FBIOPUTCMAP start 0 len 256 transp yes last 64260,64260,65025"),
              c.colourMapLoads);
    EXPECT_EQ(countLines(log, "fb0 UPDATE 1"), 1u);
    // The switch comes after the mode set, the blit after the switch.
    auto at = [&](const std::string &start) {
        for (size_t i = 0; i < log.size(); i++)
            if (log[i].rfind(start, 0) == 0) return i;
        return log.size();
    };
    EXPECT_LT(at("fb0 FBIOPUT_VSCREENINFO"), at("fb0 UPDATE 1"));
    EXPECT_LT(at("fb0 UPDATE 1"), at("fb0 BLIT"));

    std::vector<uint8_t> memory = box.screenMemory();
    // Only line * height bytes are visible, for example 1504 * 576 = 866304 with padding. Bytes
    // past them must keep their 0xFF.
    size_t cleared = (size_t)c.line * c.height;
    EXPECT_TRUE(allBytes(memory, 0, cleared, 0)) << "visible lines not cleared";
    EXPECT_TRUE(allBytes(memory, cleared, memory.size(), 0xFF)) << "cleared past the screen";
    ScreenFrame frame = box.frame(1);
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    EXPECT_EQ(frame.bitsPerPixel, c.depth);
    // The whole frame reads 0 after the mode change, in the depth the device chose.
    EXPECT_EQ(screen_region_is(frame, 0, 0, c.width, c.height, 0), "");
}

INSTANTIATE_TEST_SUITE_P(Devices, Mode, ::testing::ValuesIn(modeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A refused mode keeps the mapping and the font but no screen size. The fill that follows then
// writes nothing, so the 0x5A bytes survive.
TEST(Mode, RefusedModeLeavesEverythingAlone)
{
    GraphicsBox box;
    ScreenPolicy policy;
    policy.mode = "refuse";
    box.prepare(policy);
    box.file("/dev/fb0", std::string(policy.memory, '\x5A'));
    BoxResult run = box.run({"setmode 720 576 16", "fill 0 0 10 10 255 255 255", "state"});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    EXPECT_EQ(run.errors, "[FB-SET] <FBIOPUT_VSCREENINFO>: " + errorText(EINVAL) + "\n");
    EXPECT_EQ(run.console, "[Framebuffer] available.\n@setmode -1\n"
                           "@state map 1 font 1 screen 0x0x0 line 0 pixels 0\n");
    EXPECT_EQ(countLines(box.screenLog(), "fb0 UPDATE"), 0u);
    EXPECT_EQ(countLines(box.screenLog(), "fb0 FBIOPUTCMAP"), 0u);
    std::vector<uint8_t> memory = box.screenMemory();
    EXPECT_TRUE(allBytes(memory, 0, memory.size(), 0x5A)) << "screen touched";
}

// A 12-bit mode has no pixel conversion. The program exits with code 1 before printing the setmode
// result, so the console holds only the construction line.
TEST(Mode, DepthWithoutConversionEndsTheProgram)
{
    GraphicsBox box;
    ScreenPolicy policy;
    policy.mode = "720x576x12";
    box.prepare(policy);
    BoxResult run = box.run({"setmode 720 576 16", "state"});
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_EQ(run.errors, "Unsupported video mode! You've got: 12bpp\n");
    EXPECT_EQ(run.console, "[Framebuffer] available.\n");
    EXPECT_EQ(countLines(box.screenLog(), "fb0 UPDATE"), 0u);
}

TEST(Mode, UnreadableLineLengthDrawsNothing)
{
    GraphicsBox box;
    ScreenPolicy policy;
    // Readable at construction, not in SetMode.
    policy.failures = {"FBIOGET_FSCREENINFO from 2"};
    box.prepare(policy);
    box.file("/dev/fb0", std::string(policy.memory, '\x11'));
    BoxResult run = box.run({"setmode 720 576 16", "fill 0 0 720 576 255 0 0",
                             "text 10 100 700 0 18 255 255 255 Hello", "state"});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    EXPECT_EQ(run.errors, "[FB-SET] <FBIOGET_FSCREENINFO>: " + errorText(EINVAL) + "\n");
    // Width, height and depth are known but the line length is 0, so neither the fill nor the text
    // writes any byte.
    EXPECT_EQ(run.console, "[Framebuffer] available.\n@setmode -1\n"
                           "@state map 1 font 1 screen 720x576x16 line 0 pixels 0\n");
    std::vector<uint8_t> memory = box.screenMemory();
    EXPECT_TRUE(allBytes(memory, 0, memory.size(), 0x11)) << "drawn without a line length";
}

struct FillCase {
    const char *name;
    std::string mode;
    // The stored value of pure blue in that depth.
    uint32_t blue; // the stored value of pure blue in that depth
    uint32_t seen; // the colour a person sees for it
};

const FillCase fillCases[] = {
    {"depth16", "accept", 0x001F, 0x0000FF},
    {"depth15", "720x576x15", 0x001F, 0x0000FF},
    // The 3-3-2 map's top blue level is 65025 of 65535.
    {"depth8", "720x576x8", 0x03, 0x0000FE},
    {"depth32", "720x576x32", 0x0000FF, 0x0000FF},
};

void PrintTo(const FillCase &c, std::ostream *os)
{
    *os << c.name;
}

class Fill : public ::testing::TestWithParam<FillCase>
{
};

TEST_P(Fill, RectanglesLandWhereAskedAndAreCutAtTheEdges)
{
    const FillCase &c = GetParam();
    GraphicsBox box;
    ScreenPolicy policy;
    policy.mode = c.mode;
    box.prepare(policy);
    // Zero width and negative height draw nothing. (-10,-20,30,40) is cut to 20x20 at the origin,
    // (700,560,100,100) to 20x16, and x 2000 lies fully off screen. (100,-100,5,50) ends at y -50
    // and lies fully off screen.
    BoxResult run = box.run(
        {"setmode 720 576 16", "fill 100 50 500 26 0 0 255", "fill 300 300 0 40 0 0 255",
         "fill 300 300 40 -1 0 0 255", "fill -10 -20 30 40 0 0 255", "fill 700 560 100 100 0 0 255",
         "fill 2000 300 5 5 0 0 255", "fill 100 -100 5 50 512 768 1279", "blit"});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    ScreenFrame frame = box.frame(1);
    ASSERT_EQ(frame.width, 720u);
    // Colour components count by their low 8 bits: 512, 768, 1279 is blue.
    std::vector<uint32_t> want = wholeFrame(frame, [&](int x, int y) {
        // The union of the rectangles after cutting. The last term has zero height, so it adds no
        // pixel.
        bool on = inside(x, y, 100, 50, 500, 26) || inside(x, y, 0, 0, 20, 20) ||
                  inside(x, y, 700, 560, 20, 16) || inside(x, y, 100, 0, 5, 0);
        return on ? c.blue : 0u;
    });
    EXPECT_EQ(screen_region_matches(frame, 0, 0, frame.width, frame.height, want), "");
    // What a person sees there is blue.
    EXPECT_EQ(frame.colour(100, 50), c.seen);
    EXPECT_EQ(frame.colour(599, 75), c.seen);
}

INSTANTIATE_TEST_SUITE_P(Depths, Fill, ::testing::ValuesIn(fillCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Fill, SmallDeviceMemoryIsNeverWrittenPast)
{
    // The device reports and maps only 100 lines of the 16-bit screen.
    GraphicsBox box;
    ScreenPolicy policy;
    // 1440 bytes per 16-bit line times 100 lines is 144000 bytes.
    policy.memory = 1440 * 100;
    box.prepare(policy);
    box.file("/dev/fb0", std::string(policy.memory, '\x77'));
    std::vector<uint8_t> picture = gradientRgb(720, 576, 2);
    box.file("/pic.rgb", std::string(picture.begin(), picture.end()));
    BoxResult run = box.run({"setmode 720 576 16", "fill 0 0 720 576 255 255 255",
                             "text 10 300 700 0 18 255 255 255 Hello", "fill 0 99 720 1 0 0 255",
                             "raw /pic.rgb 720 576 0 0 0 0", "blit"});
    ASSERT_EQ(run.exitCode(), 0) << run.console << run.errors;
    // The picture copy needs a mapping of the whole screen, which the device
    // refuses (once for the palette's pixel, once for the picture).
    EXPECT_EQ(run.errors, "mmap: " + errorText(EINVAL) + "\nmmap: " + errorText(EINVAL) + "\n");
    std::vector<uint8_t> memory = box.screenMemory();
    ASSERT_EQ(memory.size(), 1440u * 100);
    // The white fill wrote 0xFF to the first 99 lines. The text at y 300 falls past the memory.
    EXPECT_TRUE(allBytes(memory, 0, 1440 * 99, 0xFF));
    for (size_t i = 1440 * 99; i < memory.size(); i += 2)
        ASSERT_EQ(memory[i] | memory[i + 1] << 8, 0x001F) << i;
}

struct DisplayCase {
    const char *name;
    std::string mode;
    int width, height, panX, panY, offX, offY;
    // pan is where the shown part starts in the picture; off is where it starts on the screen.
    int wantPanX, wantPanY, wantOffX, wantOffY; // where the picture must end up
};

// pan_survives fits exactly, since 1000 - 280 = 720 and 800 - 224 = 576; one more in pan_resets
// sets the pan to 0. In offset_resets_to_left_edge, 600 + 200 exceeds 720, so x resets while y 30
// stays.
const DisplayCase displayCases[] = {
    {"full_screen", "accept", 720, 576, 0, 0, 0, 0, 0, 0, 0, 0},
    {"larger_shows_top_left", "accept", 800, 600, 0, 0, 0, 0, 0, 0, 0, 0},
    {"pan_survives", "accept", 1000, 800, 280, 224, 0, 0, 280, 224, 0, 0},
    {"pan_resets", "accept", 1000, 800, 281, 225, 0, 0, 0, 0, 0, 0},
    {"offset_survives", "accept", 200, 100, 0, 0, 500, 476, 0, 0, 500, 476},
    {"offset_resets_to_left_edge", "accept", 200, 100, 0, 0, 600, 30, 0, 0, 0, 30},
    {"negative_values", "accept", 200, 100, -5, -5, -300, -2, 0, 0, 0, 0},
    {"eight_bits", "720x576x8", 200, 100, 0, 0, 500, 40, 0, 0, 500, 40},
    {"thirty_two_bits", "720x576x32", 1000, 800, 10, 20, 0, 0, 10, 20, 0, 0},
    {"padded_lines", "accept", 200, 100, 0, 0, 500, 40, 0, 0, 500, 40},
};

void PrintTo(const DisplayCase &c, std::ostream *os)
{
    *os << c.name;
}

class Display : public ::testing::TestWithParam<DisplayCase>
{
};

TEST_P(Display, PicturePlacementAndColourMapLoads)
{
    const DisplayCase &c = GetParam();
    GraphicsBox box;
    ScreenPolicy policy;
    policy.mode = c.mode;
    // Only padded_lines gets 32 bytes of padding per line.
    if (std::string(c.name) == "padded_lines") policy.pad = 32;
    box.prepare(policy);
    std::vector<uint8_t> picture = gradientRgb(c.width, c.height, 3);
    box.file("/pic.rgb", std::string(picture.begin(), picture.end()));
    char show[160];
    snprintf(show, sizeof show, "raw /pic.rgb %d %d %d %d %d %d", c.width, c.height, c.panX, c.panY,
             c.offX, c.offY);
    // A red background shows what the picture leaves as it was.
    BoxResult run = box.run({"setmode 720 576 16", "fill 0 0 720 576 255 0 0", show, "blit"});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    ScreenFrame frame = box.frame(1);
    int depth = (int)frame.bitsPerPixel;
    // With padded lines the screen is as wide as a whole line.
    int screenW = (int)(frame.lineLength * 8 / depth), screenH = (int)frame.height;
    // Width shown is the smaller of what the picture has after the pan and what the screen has
    // after the offset. For larger_shows_top_left that is min(800, 720) = 720.
    int w = std::min(c.width - c.wantPanX, screenW - c.wantOffX);
    int h = std::min(c.height - c.wantPanY, screenH - c.wantOffY);
    std::vector<uint32_t> want = wholeFrame(frame, [&](int x, int y) {
        if (!inside(x, y, c.wantOffX, c.wantOffY, w, h)) return fbConvertPixel(255, 0, 0, depth);
        // Screen (x, y) maps back to picture row y - offY + panY and column x - offX + panX; each
        // pixel is 3 bytes.
        const uint8_t *p = &picture[(((size_t)(y - c.wantOffY + c.wantPanY)) * c.width +
                                     (x - c.wantOffX + c.wantPanX)) *
                                    3];
        return fbConvertPixel(p[0], p[1], p[2], depth);
    });
    EXPECT_EQ(screen_region_matches(frame, 0, 0, frame.width, frame.height, want), "");
    // One-byte modes load the colour map twice per copy (palette's and the
    // picture's); others never.
    EXPECT_EQ(countLines(box.screenLog(), "fb0 FBIOPUTCMAP"), depth == 8 ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Placements, Display, ::testing::ValuesIn(displayCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Display, PngThroughTheReaderOnTheScreen)
{
    GraphicsBox box;
    box.prepare(ScreenPolicy());
    TestPicture p = testPattern(300, 200, 6, 16, true, 4);
    ASSERT_TRUE(writeTestPng(box.host("/bg.png"), p));
    // The PNG goes at screen offset 100,50 with no pan. The script has no fill, so everything
    // outside it stays 0.
    BoxResult run = box.run({"setmode 720 576 16", "png /bg.png 0 0 100 50", "blit"});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    EXPECT_EQ(run.console, "[Framebuffer] available.\n@setmode 0\n@png id 1 size 0 300x200 load 0\n"
                           "@blit 0\n");
    ScreenFrame frame = box.frame(1);
    std::vector<uint8_t> rgb = expectedRgb(p);
    std::vector<uint32_t> want = wholeFrame(frame, [&](int x, int y) {
        if (!inside(x, y, 100, 50, 300, 200)) return 0u;
        // Pixels of the decoded picture are compared row by row against the 300x200 area placed at
        // (100,50).
        const uint8_t *px = &rgb[((size_t)(y - 50) * 300 + (x - 100)) * 3];
        return fbConvertPixel(px[0], px[1], px[2], 16);
    });
    EXPECT_EQ(screen_region_matches(frame, 0, 0, 720, 576, want), "");
}

TEST(Display, FailedTemporaryMappingChangesNothing)
{
    GraphicsBox box;
    ScreenPolicy policy;
    // In this 8-bit mode the picture copy needs its own mapping, which the third mmap refuses.
    policy.mode = "720x576x8";
    // The construction's and SetMode's mappings work, the picture's does not.
    policy.failures = {"mmap ENOMEM from 3"};
    box.prepare(policy);
    std::vector<uint8_t> picture = gradientRgb(100, 100, 5);
    box.file("/pic.rgb", std::string(picture.begin(), picture.end()));
    BoxResult run = box.run(
        {"setmode 720 576 16", "fill 0 0 720 576 0 255 0", "raw /pic.rgb 100 100 0 0 0 0", "blit"});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    EXPECT_EQ(run.errors, "mmap: " + errorText(ENOMEM) + "\n");
    // In the 3-3-2 layout, full green sets the middle three bits, which is 0x1C. A fully green
    // frame shows the picture wrote nothing.
    EXPECT_EQ(screen_region_is(box.frame(1), 0, 0, 720, 576, 0x1C), "");
    EXPECT_EQ(countLines(box.screenLog(), "fb0 FBIOPUTCMAP"), 2u) << "only the palette's loads";
}

struct ConsoleCase {
    const char *name;
    std::function<void(ScreenPolicy &)> policy;
    std::string script;
    std::string log; // the terminal's last log line, empty: none
    std::string err;
};

// In "refused", the first KDSETMODE, made by construction, still works and only the script's
// request fails. With no terminal, no KDSETMODE line is logged.
const ConsoleCase consoleCases[] = {
    {"graphics", [](ScreenPolicy &) {}, "console 0", "tty0 KDSETMODE KD_GRAPHICS", ""},
    {"text", [](ScreenPolicy &) {}, "console 1", "tty0 KDSETMODE KD_TEXT", ""},
    {"refused", [](ScreenPolicy &p) { p.failures = {"KDSETMODE from 2"}; }, "console 0",
     "tty0 KDSETMODE KD_GRAPHICS -> failed: " + errorText(EINVAL),
     "[CONSOLE] <setting /dev/tty0 status failed>: " + errorText(EINVAL) + "\n"},
    {"no_terminal", [](ScreenPolicy &p) { p.tty0 = false; }, "console 0", "", ""},
};

void PrintTo(const ConsoleCase &c, std::ostream *os)
{
    *os << c.name;
}

class Console : public ::testing::TestWithParam<ConsoleCase>
{
};

TEST_P(Console, DisplayModeOfTheTerminal)
{
    const ConsoleCase &c = GetParam();
    GraphicsBox box;
    ScreenPolicy policy;
    c.policy(policy);
    box.prepare(policy);
    BoxResult run = box.run({c.script});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    // showConsole returns 0 in every row, even when the terminal refuses or is missing; the
    // difference shows only in the log and on standard error.
    EXPECT_EQ(run.console, "[Framebuffer] available.\n@console 0\n");
    EXPECT_EQ(run.errors, c.err);
    // Returns only the log lines that begin with this prefix.
    std::vector<std::string> modes = box.screenLog("tty0 KDSETMODE");
    if (c.log.empty()) {
        EXPECT_TRUE(modes.empty());
    } else {
        // The KD_TEXT of construction comes first, then the script's request.
        ASSERT_EQ(modes.size(), 2u) << "construction's and the script's";
        EXPECT_EQ(modes[0], "tty0 KDSETMODE KD_TEXT");
        EXPECT_EQ(modes[1], c.log);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Console, ::testing::ValuesIn(consoleCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
