// Text on the emulated screen, compared with what FreeType itself renders
// for the same font, size and pen positions.
#include "graphicsbox.h"
#include "draw.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdio.h>

#include <map>

namespace
{

// Glyphs straight from FreeType, without its cache: the same face, pixel
// size and one-bit rendering the menu asks the cache for.
class Typesetter
{
  public:
    // Opens the face at the host font path; ok stays false if any of the three steps fails, and
    // the short-circuit then skips the later steps.
    Typesetter()
    {
        ok = FT_Init_FreeType(&library) == 0 &&
             FT_New_Face(library, testFontPath(), 0, &face) == 0 &&
             FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0;
        kerning = ok && FT_HAS_KERNING(face);
    }
    ~Typesetter()
    {
        // Either handle may still be null when the constructor stopped early.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }

    // A glyph as one-bit rows: left and top place the bitmap against the pen and the baseline,
    // pitch is the bytes per row and advance is in whole pixels.
    struct Glyph {
        int left = 0, top = 0, width = 0, rows = 0, pitch = 0, advance = 0;
        std::vector<uint8_t> bits;
    };

    // Renders a glyph once per glyph index and pixel size and keeps it in glyphs; a glyph that
    // fails to load is kept as an empty one, with zero advance and no bits.
    const Glyph &glyph(unsigned index, int size)
    {
        auto key = std::make_pair(index, size);
        auto found = glyphs.find(key);
        if (found != glyphs.end()) return found->second;
        Glyph g;
        // The face holds one current size for both this and kern, so each call sets the size
        // before using the face; a cache hit needs no size.
        FT_Set_Pixel_Sizes(face, size, size);
        if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_MONOCHROME) == 0) {
            FT_GlyphSlot slot = face->glyph;
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            g.width = (int)slot->bitmap.width;
            g.rows = (int)slot->bitmap.rows;
            g.pitch = slot->bitmap.pitch;
            // The advance is 26.6 fixed point, rounded to the nearest pixel: 672 (10.5 px) gives
            // (672 + 32) >> 6 = 11, and 671 gives 10.
            g.advance = (int)((slot->advance.x + 32) >> 6);
            g.bits.assign(slot->bitmap.buffer, slot->bitmap.buffer + (size_t)g.rows * g.pitch);
        }
        // Returns a reference into the map, which later insertions into a std::map leave valid.
        return glyphs[key] = g;
    }

    int kern(unsigned previous, unsigned index, int size)
    {
        if (!kerning) return 0;
        FT_Set_Pixel_Sizes(face, size, size);
        FT_Vector delta{0, 0};
        FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &delta);
        // The shift rounds down rather than to the nearest pixel, so a delta of -65 (just over -1
        // px) gives -2.
        return (int)(delta.x >> 6);
    }

    // The byte is taken as a Unicode code point through the charmap chosen above, so bytes 128 to
    // 255 look up those code points; 0 means the face has no glyph for it.
    unsigned index(unsigned char code) { return FT_Get_Char_Index(face, code); }

    // The exact line the driver is expected to print for a byte with no glyph; %c puts the raw
    // byte, even a line feed, inside the quotes.
    static std::string missing(unsigned char code)
    {
        char text[128];
        snprintf(text, sizeof text,
                 "Glyphor <FT_Get_Char_Index for Char \"%c\" failed: \"undefined character "
                 "code\">\n",
                 code);
        return text;
    }

    // The width of a text, with the messages for characters the font lacks.
    int measure(const std::string &text, int size, std::string *messages)
    {
        int length = 0;
        unsigned previous = 0;
        for (unsigned char code : text) {
            unsigned i = index(code);
            // A missing character is skipped without touching previous, so the characters on
            // either side of it are kerned as a pair.
            if (!i) {
                *messages += missing(code);
                continue;
            }
            int k = kern(previous, i, size);
            // previous only moves when the face kerns; without kerning, kern returns 0 before
            // looking at it.
            if (kerning) previous = i;
            length += glyph(i, size).advance + k;
        }
        return length;
    }

    // Sets the pixels of a drawn text in on (width x height); returns the
    // messages printed on the way.
    std::string draw(const std::string &text, int x, int y, int maxWidth, int alignment, int size,
                     std::vector<bool> &on, int width, int height)
    {
        std::string messages;
        // Any alignment other than 0 measures the text first, so each missing character's message
        // comes once from measuring and again from drawing.
        if (alignment != 0) {
            int length = measure(text, size, &messages);
            // Centring truncates, so an odd spare width leaves the extra pixel on the right: a
            // spare of 101 moves x by 50. A text as wide as maxWidth or wider is not moved.
            if (length < maxWidth && alignment == 1) x += (maxWidth - length) / 2;
            if (length < maxWidth && alignment == 2) x += maxWidth - length;
        }
        // The limit follows the aligned start, so aligned text keeps the same width of window.
        int limit = x + maxWidth;
        unsigned previous = 0;
        for (unsigned char code : text) {
            unsigned i = index(code);
            if (!i) {
                messages += missing(code);
                continue;
            }
            int k = kern(previous, i, size);
            if (kerning) previous = i;
            const Glyph &g = glyph(i, size);
            // Drawing stops at the first glyph whose advance would reach or pass the limit, and no
            // later glyph is drawn even if it would fit; the check leaves out the kerning. With
            // maxWidth equal to the advances of A and B, B reaches the limit exactly and is
            // dropped.
            if (x + g.advance >= limit) break;
            for (int row = 0; row < g.rows; row++)
                for (int column = 0; column < g.width; column++) {
                    // One bit per pixel, most significant bit first: column 9 is bit 0x40 of byte
                    // 1 of its row.
                    if (!(g.bits[(size_t)row * g.pitch + column / 8] & (0x80 >> (column % 8))))
                        continue;
                    // y is the baseline and top is the bitmap's height above it; pixels off the
                    // screen are dropped one by one, so a glyph may be drawn in part.
                    int px = x + g.left + k + column, py = y - g.top + row;
                    if (px >= 0 && py >= 0 && px < width && py < height)
                        on[(size_t)py * width + px] = true;
                }
            x += g.advance + k;
        }
        return messages;
    }

    bool ok = false;
    bool kerning = false;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::map<std::pair<unsigned, int>, Glyph> glyphs;
};

// One text op: pen position, the width allowed, alignment (0 left, 1 centred, 2 right, anything
// else measured but left at x), pixel size and colour.
struct TextCase {
    const char *name;
    std::string text;
    int x, y, maxWidth, alignment, size;
    int r, g, b;
};

// Byte strings for the driver's script.
std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        // Only printable ASCII from 33 to 126 other than the backslash passes as it is; a space
        // becomes \x20, a backslash \x5c and every other byte its own \xHH escape.
        if (c > 32 && c < 127 && c != '\\') {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::vector<TextCase> textCases(Typesetter &t)
{
    std::string none;
    // The widths come from the font at run time, so the cases that sit on an edge are built from
    // them; ab adds two separate advances, with no kerning between A and B.
    int hello = t.measure("Boot menu", 18, &none);
    int ab = t.measure("A", 18, &none) + t.measure("B", 18, &none);
    // colour_low_bytes hands the driver channel values outside 0 to 255, while the expected ink
    // keeps only their low bytes (18, 52 and 86); glyphs_past_the_screen starts at x 700, so its
    // glyphs run off the 720-pixel width.
    return {
        {"left", "Hello, World", 40, 100, 600, 0, 18, 255, 255, 255},
        // An odd difference: the extra pixel goes to the right.
        {"centred_odd", "Boot menu", 41, 150, hello + 101, 1, 18, 255, 200, 0},
        {"right", "Flash", 100, 200, 500, 2, 18, 0, 255, 0},
        {"other_alignment_measures_and_starts_at_x", "Flash", 100, 200, 500, 7, 18, 0, 0, 255},
        // Too wide for its width: starts at x, ends before the limit.
        {"right_too_wide", "WWWWWWWWWWWWWWWWWWWW", 100, 250, 150, 2, 18, 255, 255, 255},
        {"centred_too_wide", "WWWWWWWWWWWWWWWWWWWW", 100, 250, 150, 1, 18, 255, 255, 255},
        // The second glyph would end exactly at the limit: not drawn.
        {"exact_limit", "AB", 300, 300, ab, 0, 18, 255, 255, 255},
        {"one_past_limit", "AB", 300, 300, ab + 1, 0, 18, 255, 255, 255},
        {"kerning", "AVATAYToLTP,", 20, 350, 680, 0, 18, 255, 255, 255},
        {"missing_glyph_left",
         "A\x01"
         "B",
         20, 400, 600, 0, 18, 255, 255, 255},
        {"missing_glyph_right",
         "A\x01"
         "B",
         20, 400, 600, 2, 18, 255, 255, 255},
        {"space", "A B  C", 20, 450, 600, 0, 18, 255, 255, 255},
        {"high_bytes", "\xe9\xc4\xf1\xdf\xb5\xa9\xff\x80", 20, 500, 600, 0, 18, 255, 255, 255},
        {"empty_centred", "", 20, 500, 600, 1, 18, 255, 255, 255},
        {"small_sizes", "Image 1.2.3", 20, 540, 600, 2, 12, 255, 255, 255},
        {"size_14", "Image 1.2.3", 20, 540, 600, 0, 14, 255, 255, 255},
        {"glyphs_past_the_screen", "Edge", 700, 10, 600, 0, 18, 255, 255, 255},
        {"colour_low_bytes", "Low", 20, 100, 600, 0, 18, 256 + 18, 512 + 52, -256 + 86},
    };
}

struct DepthCase {
    const char *name;
    std::string mode;
    int depth;
};

void PrintTo(const DepthCase &c, std::ostream *os)
{
    *os << c.name;
}

class Text : public ::testing::TestWithParam<DepthCase>
{
};

TEST_P(Text, EveryCaseMatchesFreeTypesOwnRendering)
{
    const DepthCase &d = GetParam();
    Typesetter t;
    ASSERT_TRUE(t.ok) << "cannot open " << testFontPath();
    ASSERT_TRUE(t.kerning) << "the test font has no kerning";
    std::vector<TextCase> cases = textCases(t);
    std::vector<std::string> script;
    // The console is expected to hold the driver's opening line and then, for each case, the
    // setmode reply, the messages the reference drawing collects and the blit reply.
    std::string expected = "[Framebuffer] available.\n";
    for (const auto &c : cases) {
        char op[256];
        snprintf(op, sizeof op, "text %d %d %d %d %d %d %d %d ", c.x, c.y, c.maxWidth, c.alignment,
                 c.size, c.r, c.g, c.b);
        // Each case has its own setmode and blit, so case n is frame n + 1.
        script.push_back("setmode 720 576 16");
        script.push_back(op + escaped(c.text));
        script.push_back("blit");
        // This drawing only collects the messages; the bitmap is drawn again below for the
        // comparison.
        std::vector<bool> on(720 * 576);
        expected += "@setmode 0\n" +
                    t.draw(c.text, c.x, c.y, c.maxWidth, c.alignment, c.size, on, 720, 576) +
                    "@blit 0\n";
    }
    GraphicsBox box;
    ScreenPolicy policy;
    policy.mode = d.mode;
    box.prepare(policy);
    BoxResult run = box.run(script);
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.console, expected);
    ASSERT_EQ(box.frames(), (int)cases.size());
    for (size_t n = 0; n < cases.size(); n++) {
        const TextCase &c = cases[n];
        std::vector<bool> on(720 * 576);
        std::string ignored =
            t.draw(c.text, c.x, c.y, c.maxWidth, c.alignment, c.size, on, 720, 576);
        // The casts keep only the low byte of each channel, which is what colour_low_bytes expects
        // from the driver.
        uint32_t ink =
            fbConvertPixel((unsigned char)c.r, (unsigned char)c.g, (unsigned char)c.b, d.depth);
        std::vector<uint32_t> want;
        for (bool set : on)
            want.push_back(set ? ink : 0);
        ScreenFrame frame = box.frame((int)n + 1);
        ASSERT_EQ(frame.bitsPerPixel, (uint32_t)d.depth);
        EXPECT_EQ(screen_region_matches(frame, 0, 0, 720, 576, want), "") << c.name;
        // A match against an empty reference would only show a blank frame, so every case but the
        // empty text must set some pixel.
        bool anything = std::find(on.begin(), on.end(), true) != on.end();
        EXPECT_EQ(anything, c.text != "") << c.name << ": the expected rendering is empty";
    }
}

// The 16-bit case asks the policy for the mode "accept", while the other two name a full 720x576
// mode at their depth; the test checks the depth of every frame.
const DepthCase depthCases[] = {
    {"depth16", "accept", 16}, {"depth8", "720x576x8", 8}, {"depth32", "720x576x32", 32}};

INSTANTIATE_TEST_SUITE_P(Depths, Text, ::testing::ValuesIn(depthCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Text, AlignmentMovesTheSameRenderingAlong)
{
    // Alignment 2 draws exactly what alignment 0 draws from x + width - length.
    Typesetter t;
    std::string none;
    // When the text is narrower than 400, right alignment starts at 100 + 400 - length, which is
    // the x the second drawing is given: a length of 80 gives 420.
    int length = t.measure("Quillon", 18, &none);
    GraphicsBox box;
    box.prepare(ScreenPolicy());
    BoxResult run =
        box.run({"setmode 720 576 16", "text 100 100 400 2 18 255 255 255 Quillon", "blit",
                 "setmode 720 576 16",
                 "text " + std::to_string(100 + 400 - length) + " 100 400 0 18 255 255 255 Quillon",
                 "blit"});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    ScreenFrame right = box.frame(1), left = box.frame(2);
    EXPECT_EQ(screen_regions_equal(right, 0, 0, left, 0, 0, 720, 576), "");
    // Rows 80 to 109 hold the glyphs drawn on baseline 100; if that region were all background,
    // neither frame would show text and the equality above would prove nothing.
    EXPECT_NE(screen_region_is(right, 0, 80, 720, 30, 0), "") << "nothing was drawn";
}

TEST(Text, KerningFollowsTheSizeOfEachString)
{
    // The same kerned text at 36, at 12 and at 36 again: the third must
    // equal the first, although its glyphs now come from the cache.
    Typesetter t;
    const std::string text = "LTP,ToLTP,";
    // If the pair kerned the same at both sizes, a kerning left over from the 12-pixel text could
    // not be told apart.
    ASSERT_NE(t.kern(t.index('L'), t.index('T'), 36), t.kern(t.index('L'), t.index('T'), 12));
    GraphicsBox box;
    box.prepare(ScreenPolicy());
    // Frame 2 is the second 36-pixel drawing, because the 12-pixel text is never blitted; the
    // final len is expected to give the width at 36, the size of the last text.
    BoxResult run = box.run({"setmode 720 576 16", "text 20 100 680 0 36 255 255 255 " + text,
                             "blit", "setmode 720 576 16",
                             "text 20 100 680 0 12 255 255 255 " + text, "setmode 720 576 16",
                             "text 20 100 680 0 36 255 255 255 " + text, "blit", "len " + text});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    std::string none;
    EXPECT_EQ(screen_regions_equal(box.frame(1), 0, 0, box.frame(2), 0, 0, 720, 576), "");
    EXPECT_NE(run.console.find("@len " + std::to_string(t.measure(text, 36, &none)) + "\n"),
              std::string::npos)
        << run.console;
}

TEST(Text, MeasuringAndSingleCharacters)
{
    Typesetter t;
    std::string none;
    int a = t.glyph(t.index('A'), 18).advance;
    int hello = t.measure("Hello", 18, &none);
    // Measured with the missing byte skipped, so the width is that of A and B kerned as a pair.
    int missing = t.measure("A\x01"
                            "B",
                            18, &none);
    GraphicsBox box;
    box.prepare(ScreenPolicy());
    std::string limit = std::to_string(10 + a);
    // The expected replies, in order: len gives the widths (0 for an empty text, and the message
    // before the width for the missing byte); the first char gives a; char with a fourth value of
    // 10 + a gives -1 and with 10 + a + 1 gives a, the same reach-or-pass rule as draw's limit;
    // char 1 prints the message and gives 0.
    BoxResult run = box.run({"setmode 720 576 16", "size 18", "len Hello", "len ", "len A\\x01B",
                             "char 65 10 100 -1 -1 0 0", "char 65 10 100 " + limit + " 255 255 255",
                             "char 65 10 100 " + std::to_string(10 + a + 1) + " 255 255 255",
                             "char 1 10 100 700 255 255 255", "blit"});
    ASSERT_EQ(run.exitCode(), 0) << run.errors;
    EXPECT_EQ(run.console, "[Framebuffer] available.\n@setmode 0\n@len " + std::to_string(hello) +
                               "\n@len 0\n" + Typesetter::missing(1) + "@len " +
                               std::to_string(missing) + "\n@char " + std::to_string(a) +
                               "\n@char -1\n@char " + std::to_string(a) + "\n" +
                               Typesetter::missing(1) + "@char 0\n@blit 0\n");
    // Only the one character that fitted was drawn.
    std::vector<bool> on(720 * 576);
    // The reference is one A at the pen of the char calls, in 0xFFFF, all bits of a 16-bit pixel.
    std::string ignored = t.draw("A", 10, 100, 700, 0, 18, on, 720, 576);
    std::vector<uint32_t> want;
    for (bool set : on)
        want.push_back(set ? 0xFFFF : 0);
    EXPECT_EQ(screen_region_matches(box.frame(1), 0, 0, 720, 576, want), "");
}

} // namespace
