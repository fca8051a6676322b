/*
 * Converts RGB to the screen's pixel formats and draws into a canvas, with no device involved.
 * fbClipRect, fbVisibleColumns and the checks in drawBits keep every write within the visible
 * lines, the columns a line can hold and the mapped bytes. Fill and bitmap drawing take a pixel
 * already converted by fbConvertPixel, so its byte count must equal the canvas's bytesPerPixel.
 * The 8-bit format and fbMake332 share one bit layout, so a converted byte is an index into that
 * map.
 */
#include "draw.h"

#include <string.h>

int fbBytesPerPixel(int depth)
{
    switch (depth) {
    case 8:
        return 1;
    case 15:
    case 16:
        return 2;
    case 24:
    case 32:
        return 4;
    default:
        return 0;
    }
}

// 8 bits: red's top three bits in bits 7-5, green's in 4-2, blue's top two in 1-0, the same split
// fbMake332 reads an index by. 15 bits keep five per colour, 16 bits give green six, and 24 and 32
// both produce a 0x00RRGGBB word.
uint32_t fbConvertPixel(unsigned char r, unsigned char g, unsigned char b, int depth)
{
    switch (depth) {
    case 8:
        return (r & 0xE0) | ((g >> 5) << 2) | (b >> 6);
    case 15:
        return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    case 16:
        return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    case 24:
    case 32:
        return ((uint32_t)r << 16) | ((uint32_t)g << 8) | b;
    default:
        return 0;
    }
}

namespace
{

// memcpy stores each value in machine byte order at any alignment of out.
template <typename Word, int depth>
void convertAll(const unsigned char *rgb, unsigned long count, unsigned char *out)
{
    for (unsigned long i = 0; i < count; i++, rgb += 3, out += sizeof(Word)) {
        Word value = (Word)fbConvertPixel(rgb[0], rgb[1], rgb[2], depth);
        memcpy(out, &value, sizeof(Word));
    }
}

} // namespace

// An unknown depth writes nothing into out.
void fbConvertPixels(const unsigned char *rgb, unsigned long count, int depth, unsigned char *out)
{
    // One loop per depth, so that the format is chosen once, not per pixel.
    switch (depth) {
    case 8:
        convertAll<uint8_t, 8>(rgb, count, out);
        break;
    case 15:
        convertAll<uint16_t, 15>(rgb, count, out);
        break;
    case 16:
        convertAll<uint16_t, 16>(rgb, count, out);
        break;
    case 24:
        convertAll<uint32_t, 24>(rgb, count, out);
        break;
    case 32:
        convertAll<uint32_t, 32>(rgb, count, out);
        break;
    default:
        break;
    }
}

// Each table takes 256 entries, one per 8-bit index. Red and green level 7 give 7 × 9180 = 64260;
// blue level 3 gives 3 × 21675 = 65025.
void fbMake332(uint16_t *red, uint16_t *green, uint16_t *blue)
{
    for (int i = 0; i < 256; i++) {
        red[i] = (uint16_t)(((i >> 5) & 7) * 9180);
        green[i] = (uint16_t)(((i >> 2) & 7) * 9180);
        blue[i] = (uint16_t)((i & 3) * 21675);
    }
}

// Example: width 720, lineLength 2560, 4 bytes per pixel gives min(720, 640) = 640 columns.
int64_t fbVisibleColumns(const FbGeometry &geometry)
{
    if (geometry.bytesPerPixel <= 0) return 0;
    int64_t inLine = geometry.lineLength / geometry.bytesPerPixel;
    return geometry.width < inLine ? geometry.width : inLine;
}

// Example: lineLength 100, mapLength 1000, right × bytesPerPixel = 80 gives (1000 − 80) / 100 + 1
// = 10 lines, the tenth ending at byte 980.
FbArea fbClipRect(const FbGeometry &geometry, int64_t x, int64_t y, int64_t width, int64_t height)
{
    FbArea area;
    if (width <= 0 || height <= 0) return area;
    int64_t right = x + width, bottom = y + height;
    int64_t columns = fbVisibleColumns(geometry);
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (right > columns) right = columns;
    if (bottom > geometry.height) bottom = geometry.height;
    if (right <= x || bottom <= y) return area;
    // The last line whose pixels up to the right edge still lie in the mapping.
    int64_t rowEnd = right * geometry.bytesPerPixel;
    // Even the first line's run past the mapping leaves nothing to draw.
    if (rowEnd > geometry.mapLength) return area;
    if (geometry.lineLength > 0) {
        int64_t lines = (geometry.mapLength - rowEnd) / geometry.lineLength + 1;
        if (bottom > lines) bottom = lines;
    }
    if (bottom <= y) return area;
    area.left = x;
    area.top = y;
    area.width = right - x;
    area.height = bottom - y;
    return area;
}

// The product is taken in 64 bits so that a large line length times height cannot wrap before it
// is bounded by the mapping.
size_t fbClearLength(uint32_t lineLength, uint32_t height, uint32_t mapLength)
{
    uint64_t length = (uint64_t)lineLength * height;
    return length < mapLength ? (size_t)length : mapLength;
}

// Example: an 800-column picture on a 720-column screen keeps a pan of 80 but resets 100 to 0,
// since 100 > 800 − 720.
FbPlacement fbPlacePicture(int width, int height, int screenWidth, int screenHeight, int panX,
                           int panY, int offX, int offY)
{
    FbPlacement place;
    place.panX = ((int64_t)panX > (int64_t)width - screenWidth || panX < 0) ? 0 : panX;
    place.panY = ((int64_t)panY > (int64_t)height - screenHeight || panY < 0) ? 0 : panY;
    place.offX = ((int64_t)offX + width > screenWidth || offX < 0) ? 0 : offX;
    place.offY = ((int64_t)offY + height > screenHeight || offY < 0) ? 0 : offY;
    return place;
}

// The copy is the least of picture and screen size and of what remains after pan and offset.
// Example: picW 800, scrW 720, panX 50, offX 0 gives min(720, 750, 720) = 720 columns.
FbCopy fbClipCopy(unsigned int picW, unsigned int picH, unsigned int scrW, unsigned int scrH,
                  unsigned int panX, unsigned int panY, unsigned int offX, unsigned int offY)
{
    FbCopy copy;
    copy.columns = scrW < picW ? scrW : picW;
    copy.lines = scrH < picH ? scrH : picH;
    unsigned int picColumns = panX < picW ? picW - panX : 0;
    unsigned int scrColumns = offX < scrW ? scrW - offX : 0;
    unsigned int picLines = panY < picH ? picH - panY : 0;
    unsigned int scrLines = offY < scrH ? scrH - offY : 0;
    if (copy.columns > picColumns) copy.columns = picColumns;
    if (copy.columns > scrColumns) copy.columns = scrColumns;
    if (copy.lines > picLines) copy.lines = picLines;
    if (copy.lines > scrLines) copy.lines = scrLines;
    return copy;
}

namespace
{

// The pixel is loaded once into a word, then stored count times.
template <typename Word>
void fillWords(unsigned char *dst, const unsigned char *pixel, size_t count)
{
    Word value;
    memcpy(&value, pixel, sizeof value);
    for (size_t i = 0; i < count; i++, dst += sizeof value)
        memcpy(dst, &value, sizeof value);
}

} // namespace

void fbFillPixels(unsigned char *dst, const unsigned char *pixel, int bytesPerPixel, size_t count)
{
    switch (bytesPerPixel) {
    case 1:
        memset(dst, pixel[0], count);
        break;
    case 2:
        fillWords<uint16_t>(dst, pixel, count);
        break;
    case 4:
        fillWords<uint32_t>(dst, pixel, count);
        break;
    // Any other size is copied byte run by byte run, one pixel at a time.
    default:
        for (size_t i = 0; i < count; i++, dst += bytesPerPixel)
            memcpy(dst, pixel, bytesPerPixel);
        break;
    }
}

bool fbPrefaultCopy(const FbCopy &copy, int bytesPerPixel)
{
    // The threshold is 64 KiB of copied bytes; 128 × 128 pixels at 4 bytes reach exactly 65536 and
    // qualify.
    const uint64_t manyPages = 64 * 1024;
    return (uint64_t)copy.columns * copy.lines * (bytesPerPixel > 0 ? bytesPerPixel : 0) >=
           manyPages;
}

// An empty clipped area leaves the loop without a pass.
void fbCanvasFill(const FbCanvas &canvas, int64_t x, int64_t y, int64_t width, int64_t height,
                  const unsigned char *pixel)
{
    const FbGeometry &g = canvas.geometry;
    FbArea area = fbClipRect(g, x, y, width, height);
    for (int64_t line = area.top; line < area.top + area.height; line++)
        fbFillPixels(canvas.data + line * g.lineLength + area.left * g.bytesPerPixel, pixel,
                     g.bytesPerPixel, (size_t)area.width);
}

namespace
{

template <int bypp>
void drawBits(const FbCanvas &canvas, const FbBitmap &sbit, int64_t left, int64_t top,
              const unsigned char *pixel)
{
    const FbGeometry &geometry = canvas.geometry;
    const int64_t columns = fbVisibleColumns(geometry);
    const int64_t lines = geometry.height;
    // The last offset at which a whole pixel still fits in the mapping.
    const int64_t mapEnd = (int64_t)geometry.mapLength - bypp;
    const int64_t bottom = top + sbit.height - 1;
    // When the whole bitmap fits, one test covers every pixel.
    if (sbit.height > 0 && top >= 0 && left >= 0 && bottom < lines &&
        left + sbit.width <= columns &&
        bottom * geometry.lineLength + (left + sbit.width - 1) * bypp <= mapEnd) {
        // The whole bitmap lies on the canvas: no test per pixel.
        unsigned char *line = canvas.data + top * geometry.lineLength + left * bypp;
        const unsigned char *bits = sbit.bits;
        for (int row = 0; row < sbit.height;
             row++, line += geometry.lineLength, bits += sbit.pitch) {
            for (int byte = 0; byte < sbit.pitch && byte * 8 < sbit.width; byte++) {
                unsigned char eight = bits[byte];
                int end = sbit.width - byte * 8 < 8 ? sbit.width - byte * 8 : 8;
                // Shifting left brings each next pixel into the top bit. The loop ends early once
                // no set bit remains, and end skips the padding bits past width in the last byte.
                for (int bit = 0; eight && bit < end; bit++, eight = (unsigned char)(eight << 1))
                    if (eight & 0x80) memcpy(line + (byte * 8 + bit) * bypp, pixel, bypp);
            }
        }
        return;
    }
    // Otherwise each set bit is tested against the lines, the columns and the mapping before it is
    // written, so a partly visible glyph draws only its visible part.
    for (int row = 0; row < sbit.height; row++) {
        int64_t line = top + row;
        if (line < 0 || line >= lines) continue;
        const unsigned char *bits = sbit.bits + (ptrdiff_t)row * sbit.pitch;
        int64_t lineStart = line * geometry.lineLength;
        for (int byte = 0; byte < sbit.pitch; byte++) {
            unsigned char eight = bits[byte];
            for (int bit = 0; eight && bit < 8; bit++, eight = (unsigned char)(eight << 1)) {
                int column = byte * 8 + bit;
                if (column >= sbit.width) break;
                if (!(eight & 0x80)) continue;
                int64_t at = left + column;
                if (at < 0 || at >= columns) continue;
                int64_t offset = lineStart + at * bypp;
                if (offset > mapEnd) continue;
                memcpy(canvas.data + offset, pixel, bypp);
            }
        }
    }
}

} // namespace

void fbCanvasBitmap(const FbCanvas &canvas, const FbBitmap &bitmap, int64_t left, int64_t top,
                    const unsigned char *pixel)
{
    // A canvas of any other pixel size is left untouched.
    switch (canvas.geometry.bytesPerPixel) {
    case 1:
        drawBits<1>(canvas, bitmap, left, top, pixel);
        break;
    case 2:
        drawBits<2>(canvas, bitmap, left, top, pixel);
        break;
    case 4:
        drawBits<4>(canvas, bitmap, left, top, pixel);
        break;
    default:
        break;
    }
}
