// The menu's screens as whole frames: the real program's frames, saved by
// the emulated framebuffer at each blit, against the screen the layout
// describes, drawn by the test from the picture, the bar and the real font.
#include "backdrop.h"
#include "bootinit/paths.h"
#include "menubox.h"
#include "refscreen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace
{

// The reference font on the host, which RefScreen draws the expected texts with.
const char *const fontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// The text a slot shows when its value is missing, as the cases expect it.
const std::string na = "[ n/a ]";

// Four stanzas separated by blank lines; the info slots take the versions of the last three
// packages.
const std::string fullStatus = "Package: busybox\nVersion: 1.1\n\n"
                               "Package: kernel-image\nVersion: 2.6.18-7.1\n\n"
                               "Package: dreambox-dvb-modules\nVersion: 20090424\n\n"
                               "Package: dreambox-secondstage\nVersion: 84\n";

struct ScreenCase {
    const char *what;
    int bpp;
    std::function<void(MenuBox &)> setup;
    const char *keys;
    int frame; // frame compared: 1 the first drawing, 2 the next
    // Gives the highlighted row from the entries as the box lists them, since the listing order is
    // known only after the run.
    std::function<int(const std::vector<std::string> &)> highlighted;
    // The four info texts expected beside the list; the first holds the version line.
    std::vector<std::string> info;
    // false: the expected background is black.
    bool picture = true;
};

void PrintTo(const ScreenCase &c, std::ostream *os)
{
    *os << c.what;
}

class Screens : public ::testing::TestWithParam<ScreenCase>
{
};

TEST_P(Screens, FramesHoldWhatTheLayoutPlaces)
{
    const ScreenCase &c = GetParam();
    MenuBox box;
    ScreenPolicy policy;
    // 16 bpp keeps the policy's default mode; other depths name a full mode.
    if (c.bpp != 16) policy.mode = "720x576x" + std::to_string(c.bpp);
    box.screen(policy);
    c.setup(box);
    if (c.keys) box.keys(c.keys);
    BoxResult run = box.run();
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(run.console.find("[FB-SET]"), std::string::npos) << run.console;

    // Read from the host after the run, so the reference list has the box's listing order.
    std::vector<std::string> entries = box.entries();
    RefScreen want(720, 576, c.bpp, fontFile);
    ASSERT_TRUE(want.fontReady());
    if (c.picture) want.picture(backdrop_pixels(720, 576), 720, 576);
    want.menu(entries, c.highlighted(entries), c.info);

    ScreenFrame frame;
    std::string error;
    ASSERT_TRUE(box.frame(c.frame, &frame, &error)) << error;
    EXPECT_EQ(want.compare(frame), "");

    // The last frame is the blank one of the completion.
    int last = box.frames();
    // The compared frame must not be the last one, or the blank check would test that same frame.
    ASSERT_GT(last, c.frame);
    ScreenFrame blank;
    ASSERT_TRUE(box.frame(last, &blank, &error)) << error;
    // A RefScreen with nothing drawn on it is all black.
    RefScreen black(720, 576, c.bpp, fontFile);
    EXPECT_EQ(black.compare(blank), "");
}

auto index(const std::string &name)
{
    return [name](const std::vector<std::string> &e) {
        // The position of name, or the entry count when name is absent.
        return (int)(std::find(e.begin(), e.end(), name) - e.begin());
    };
}

auto row(int i)
{
    return [i](const std::vector<std::string> &) { return i; };
}

void standard(MenuBox &box)
{
    // b is pre-selected by the selection file; only the first line of the version file is used,
    // and it keeps its line feed.
    box.images({"a", "b", "image two"});
    box.file(MenuBox::selectionPath, "b\n");
    box.file(paths::versionFile, "2.3\nsecond line\n");
    box.file(paths::packageStatus, fullStatus);
}

const std::vector<std::string> standardInfo = {"--Quillon-- version 2.3\n ", "[  2.6.18-7.1 ]",
                                               "[  20090424 ]", "[  84 ]"};

// The long version case expects the line cut to 127 bytes: the 20-byte prefix and 107 of the 200
// v's, so its line feed is cut off as well.
INSTANTIATE_TEST_SUITE_P(
    Menu, Screens,
    ::testing::Values(
        ScreenCase{"16 bpp: picture, bar, names and the seven texts", 16, standard, "ok", 1,
                   index("b"), standardInfo},
        ScreenCase{"8 bpp: the same", 8, standard, "ok", 1, index("b"), standardInfo},
        ScreenCase{"16 bpp: a move redraws with the bar one row down", 16, standard, "down,ok", 2,
                   [](const std::vector<std::string> &e) {
                       // One row below b, wrapping to Flash when b is listed last.
                       return (int)((std::find(e.begin(), e.end(), "b") - e.begin() + 1) %
                                    e.size());
                   },
                   standardInfo},
        ScreenCase{"8 bpp: ten rows of twelve entries, up wraps to row 9",
                   8,
                   [](MenuBox &b) {
                       std::vector<std::string> names;
                       // Eleven images and Flash make twelve entries, but up from row 0 is
                       // expected to land on row 9, the last of ten rows.
                       for (int i = 0; i < 11; i++)
                           names.push_back("img" + std::to_string(i));
                       b.images(names);
                   },
                   "up,ok",
                   2,
                   row(9),
                   {"", na, na, na}},
        ScreenCase{"no version file, no package status",
                   16,
                   [](MenuBox &b) { b.images({"a"}); },
                   "ok",
                   1,
                   row(0),
                   {"", na, na, na}},
        ScreenCase{"a version file without a line",
                   16,
                   [](MenuBox &b) { b.file(paths::versionFile, ""); },
                   "ok",
                   1,
                   row(0),
                   {"", na, na, na}},
        ScreenCase{"package rules: last stanza wins, a package line at the end",
                   16,
                   [](MenuBox &b) {
                       // Expected: kernel-image-2.6.18 replaces the earlier kernel-image version,
                       // so a package whose name starts with the name looked for counts, and the
                       // later stanza wins; a stanza with no blank line still ends at the next
                       // Package line; the last package has no Version line, and its slot shows
                       // the rest of its Package line.
                       b.file(paths::packageStatus,
                              "Package: kernel-image\nVersion: 1\n\n"
                              "Package: kernel-image-2.6.18\nVersion: 2.6.18-7.1\n\n"
                              "Package: dreambox-dvb-modules\nVersion: 3.0\n"
                              "Package: dreambox-secondstage");
                   },
                   "ok",
                   1,
                   row(0),
                   {"", "[  2.6.18-7.1 ]", "[  3.0 ]", "[  dreambox-secondstage ]"}},
        ScreenCase{"a long version line is cut to the slot",
                   16,
                   [](MenuBox &b) { b.file(paths::versionFile, std::string(200, 'v') + "\n"); },
                   "ok",
                   1,
                   row(0),
                   {("--Quillon-- version " + std::string(200, 'v')).substr(0, 127), na, na, na}},
        ScreenCase{"a picture that is no PNG leaves the background black",
                   16,
                   [](MenuBox &b) {
                       b.images({"a"});
                       // The file's first bytes are not a PNG signature, so the menu is expected
                       // to draw no picture.
                       b.file(paths::menuPicture, "xPNG but nothing more");
                   },
                   "ok",
                   1,
                   row(0),
                   {"", na, na, na},
                   false},
        ScreenCase{"no picture file",
                   8,
                   [](MenuBox &b) {
                       b.images({"a"});
                       // With the picture removed, the frame after the move is expected to have a
                       // black background and the bar on row 1.
                       b.remove(paths::menuPicture);
                   },
                   "down,ok",
                   2,
                   row(1),
                   {"", na, na, na},
                   false}),
    [](const ::testing::TestParamInfo<ScreenCase> &info) {
        // Names are built from the index because the descriptions hold spaces and colons, which
        // test names cannot.
        return "case" + std::to_string(info.index);
    });

// The version line reaches the text drawing with its line-feed, which the
// font has no glyph for.
TEST(Screens, VersionLineKeepsItsLineFeed)
{
    MenuBox box;
    standard(box);
    box.keys("ok");
    BoxResult run = box.run();
    // This is the message Typesetter::missing gives for a line feed: the raw byte inside the
    // quotes.
    EXPECT_NE(run.console.find("Glyphor <FT_Get_Char_Index for Char \"\n\" failed: \"undefined "
                               "character code\">\n"),
              std::string::npos)
        << run.console;
}

} // namespace
