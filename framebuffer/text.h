// Text in a font through FreeType's cache, drawn on a canvas: the font
// engine's set-up and release, the face it opens, and one character at a
// time. It never sees the device; the font's path is its caller's.
#pragma once

#include "draw.h"

#include <string>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H
#include FT_CACHE_SMALL_BITMAPS_H

class FbText
{
  public:
    FbText() = default;
    ~FbText() { release(); }
    FbText(const FbText &) = delete;
    FbText &operator=(const FbText &) = delete;

    // Sets the engine up for the font file: the library, a cache manager
    // whose faces come from requester (given data), the small-bitmap cache
    // and the face. False, after its console message, when a step fails;
    // the engine then holds nothing.
    bool setup(const std::string &fontPath, FTC_Face_Requester requester, FT_Pointer data);
    void release();
    bool ready() const { return fontFace != nullptr; }

    // Opens the font's face with its Unicode map, as the face requester
    // does; on failure says why on the console.
    FT_Error openFace(FT_Face *face);

    // The size of the characters that follow, in pixels.
    void setSize(int size)
    {
        imageType.width = size;
        imageType.height = size;
    }
    // A new string: no kerning from the character before, the size to be
    // made the face's active one again.
    void startString()
    {
        previousGlyph = 0;
        sizeActive = false;
    }
    // A character on its own may follow a string of another size.
    void forgetSize() { sizeActive = false; }

    // One character: its advance (kerning included); 0 when the font has no
    // glyph for it (reported); -1 when it would reach limit. Unless
    // measuring, it is drawn with its origin at (x, y) on the canvas.
    int character(FT_ULong code, int x, int y, int limit, bool measuring, const FbCanvas &canvas,
                  const unsigned char *pixel);

  private:
    void activateSize();

    std::string font;
    FT_Library ftLibrary = nullptr;
    FTC_Manager cacheManager = nullptr;
    FTC_SBitCache sbitCache = nullptr;
    FTC_SBit currentSBit = nullptr;
    FTC_ImageTypeRec imageType{};
    FT_Face fontFace = nullptr;
    unsigned int previousGlyph = 0;
    int kerningEnabled = 0;
    // Whether the face's active size is already the current string's.
    bool sizeActive = false;
};
