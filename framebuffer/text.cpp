#include "text.h"

#include <stdio.h>
#include <string.h>

bool FbText::setup(const std::string &fontPath, FTC_Face_Requester requester, FT_Pointer data)
{
    font = fontPath;
    FT_Error error = FT_Init_FreeType(&ftLibrary);
    if (error) {
        // Intended: no line end, as this message has always stood in the console log.
        printf("[FONT] <FT_Init_FreeType failed with Errorcode 0x%.2X>", (unsigned)error);
        ftLibrary = nullptr;
        release();
        return false;
    }
    error = FTC_Manager_New(ftLibrary, 10, 20, 0x400000, requester, data, &cacheManager);
    if (error) {
        printf("[FONT] <FTC_Manager_New failed with Errorcode 0x%.2X>\n", (unsigned)error);
        cacheManager = nullptr;
        release();
        return false;
    }
    error = FTC_SBitCache_New(cacheManager, &sbitCache);
    if (error) {
        printf("[FONT] <FTC_SBitCache_New failed with Errorcode 0x%.2X>\n", (unsigned)error);
        release();
        return false;
    }
    // The face's id is the font's path, which the requester opens.
    const FTC_FaceID id = (FTC_FaceID) const_cast<char *>(font.c_str());
    error = FTC_Manager_LookupFace(cacheManager, id, &fontFace);
    if (error) {
        printf("[FONT] <FTC_Manager_Lookup_Face failed with Errorcode 0x%.2X>\n", (unsigned)error);
        release();
        return false;
    }
    kerningEnabled = (int)(fontFace->face_flags & FT_FACE_FLAG_KERNING);
    imageType.face_id = id;
    imageType.flags = FT_LOAD_MONOCHROME;
    return true;
}

void FbText::release()
{
    // The manager disposes of the cache and the face along with itself.
    if (cacheManager) FTC_Manager_Done(cacheManager);
    if (ftLibrary) FT_Done_FreeType(ftLibrary);
    cacheManager = nullptr;
    sbitCache = nullptr;
    currentSBit = nullptr;
    fontFace = nullptr;
    ftLibrary = nullptr;
}

FT_Error FbText::openFace(FT_Face *face)
{
    FT_Error error = FT_New_Face(ftLibrary, font.c_str(), 0, face);
    if (error == 0)
        FT_Select_Charmap(*face, FT_ENCODING_UNICODE);
    else
        // Intended: strerror on a FreeType code; the console line keeps its old wording.
        printf(" failed: %s", strerror(error));
    return error;
}

int FbText::character(FT_ULong code, int x, int y, int limit, bool measuring,
                      const FbCanvas &canvas, const unsigned char *pixel)
{
    FT_UInt glyph = FT_Get_Char_Index(fontFace, code);
    if (glyph == 0) {
        printf("Glyphor <FT_Get_Char_Index for Char \"%c\" failed: \"undefined character code\">\n",
               (int)code);
        return 0;
    }
    FT_Error error = FTC_SBitCache_Lookup(sbitCache, &imageType, glyph, &currentSBit, nullptr);
    if (error) {
        printf("Glyphor <FTC_SBitCache_Lookup for Char \"%c\" failed with Errorcode 0x%.2X>\n",
               (int)code, (unsigned)error);
        return 0;
    }
    int kerning = 0;
    if (kerningEnabled) {
        if (!sizeActive) activateSize();
        FT_Vector delta{0, 0};
        FT_Get_Kerning(fontFace, previousGlyph, glyph, FT_KERNING_DEFAULT, &delta);
        // Whole pixels, the quotient taken toward minus infinity.
        kerning = (int)(delta.x >> 6);
        previousGlyph = glyph;
    }
    int advance = currentSBit->xadvance;
    if (measuring) return advance + kerning;
    if ((int64_t)x + advance >= limit) return -1;

    const FTC_SBitRec &sbit = *currentSBit;
    FbBitmap bitmap;
    bitmap.bits = sbit.buffer;
    bitmap.width = sbit.width;
    bitmap.height = sbit.height;
    bitmap.pitch = sbit.pitch;
    fbCanvasBitmap(canvas, bitmap, (int64_t)x + sbit.left + kerning, (int64_t)y - sbit.top, pixel);
    return advance + kerning;
}

void FbText::activateSize()
{
    // Kerning is scaled by the face's active size, which a cache hit leaves
    // at whatever size was loaded last: make it this string's. Every glyph
    // of a string is looked up at the string's size, so once a string will do.
    FTC_ScalerRec scaler{};
    scaler.face_id = imageType.face_id;
    scaler.width = imageType.width;
    scaler.height = imageType.height;
    scaler.pixel = 1;
    FT_Size size = nullptr;
    FTC_Manager_LookupSize(cacheManager, &scaler, &size);
    sizeActive = true;
}
