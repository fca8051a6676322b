// The framebuffer object: its construction from the device and the font,
// the video mode, colours converted for the mode, rectangles, pictures and
// text, drawn on the device's mapping.
#include "fb.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

unsigned char *convertRGB2FB(int fd, unsigned char *rgbbuff, unsigned long count, int bpp,
                             int *bypp)
{
    (void)fd;
    int bytes = fbBytesPerPixel(bpp);
    if (bytes == 0) {
        fprintf(stderr, "Unsupported video mode! You've got: %dbpp\n", bpp);
        exit(1);
    }
    *bypp = bytes;
    if (count > SIZE_MAX / 4) return nullptr;
    size_t size = count * (size_t)bytes;
    unsigned char *out = (unsigned char *)malloc(size ? size : 1);
    if (!out) return nullptr;
    fbConvertPixels(rgbbuff, count, bpp, out);
    return out;
}

fbClass::fbClass(const char *devicePath, const char *consolePath, const char *fontPath)
    : console(consolePath)
{
    if (const char *failed = device.open(devicePath)) {
        unavailable(failed);
        return;
    }
    if (!text.setup(fontPath, FB_FaceRequester, this)) return;
    showConsole(1);
    puts("[Framebuffer] available.");
}

fbClass::~fbClass()
{
    free(kept.converted);
}

void fbClass::unavailable(const char *what)
{
    perror(what);
    puts("[Framebuffer] <not available>");
}

FbState fbClass::state() const
{
    FbState s;
    s.mapped = device.map() != nullptr;
    s.font = text.ready();
    s.width = device.width();
    s.height = device.height();
    s.bitsPerPixel = device.bitsPerPixel();
    s.lineLength = device.lineLength();
    s.linePixels = device.linePixels();
    return s;
}

int fbClass::SetMode(unsigned int x, unsigned int y, unsigned int bpp)
{
    // Without a mapping the mode record may never have been read.
    if (!device.map()) return -1;
    if (device.applyMode(x, y, bpp) != 0) return -1;
    palette();
    device.explicitUpdate();
    return 0;
}

unsigned char *fbClass::colour(int r, int g, int b, int *bypp)
{
    unsigned char rgb[3] = {(unsigned char)r, (unsigned char)g, (unsigned char)b};
    return convertRGB2FB(device.descriptor(), rgb, 1, device.mode().bits_per_pixel, bypp);
}

// Intended: one black pixel in the corner; its copy is what loads the 3-3-2
// colour map in a one-byte mode.
void fbClass::palette()
{
    int bypp = 0;
    unsigned char *pixel = colour(0, 0, 0, &bypp);
    if (!pixel) {
        puts("malloc");
        return;
    }
    blit2FB(pixel, nullptr, 1, 1, device.linePixels(), device.height(), 0, 0, 0, 0, bypp);
    free(pixel);
}

int fbClass::blit()
{
    return device.blit();
}

int fbClass::showConsole(int show)
{
    FbDevice::consoleMode(console.c_str(), show != 0);
    return 0;
}

FbCanvas fbClass::canvas(int bypp) const
{
    FbCanvas c;
    c.data = device.map();
    c.geometry.width = device.width();
    c.geometry.height = device.height();
    c.geometry.lineLength = device.lineLength();
    c.geometry.mapLength = device.mapLength();
    c.geometry.bytesPerPixel = bypp;
    return c;
}

void fbClass::FillRect(int x, int y, int width, int height, int r, int g, int b)
{
    if (!device.map()) return;
    int bypp = 0;
    unsigned char *pixel = colour(r, g, b, &bypp);
    if (!pixel) {
        puts("malloc");
        return;
    }
    fbCanvasFill(canvas(bypp), x, y, width, height, pixel);
    free(pixel);
}

void fbClass::blit2FB(void *fbbuff, unsigned char *alpha, unsigned int pic_xs, unsigned int pic_ys,
                      unsigned int scr_xs, unsigned int scr_ys, unsigned int xp, unsigned int yp,
                      unsigned int xoffs, unsigned int yoffs, int cpp)
{
    (void)alpha;
    if (!device.map() || cpp <= 0) return;
    FbCopy copy = fbClipCopy(pic_xs, pic_ys, scr_xs, scr_ys, xp, yp, xoffs, yoffs);
    uint64_t length = (uint64_t)scr_xs * scr_ys * (unsigned)cpp;
    if (length == 0 || length > SIZE_MAX) return;

    // Intended: every copy maps the screen afresh, sized by the screen it is
    // given, rather than relying on the construction's mapping.
    // A large copy has the kernel fill in the whole mapping at once instead
    // of one page fault per page; the device sees the same mapping.
    unsigned char *map = device.mapForCopy(length, fbPrefaultCopy(copy, cpp));
    if (!map) return;
    if (cpp == 1) make332map();
    unsigned char *dst = map + ((uint64_t)yoffs * scr_xs + xoffs) * cpp;
    const unsigned char *src =
        (const unsigned char *)fbbuff + ((uint64_t)yp * pic_xs + xp) * (unsigned)cpp;
    size_t lineBytes = (size_t)copy.columns * cpp;
    if (copy.lines > 0 && pic_xs == scr_xs && copy.columns == pic_xs) {
        // Picture and screen lines of the same length: one block for all.
        memcpy(dst, src, lineBytes * copy.lines);
    } else {
        for (unsigned int line = 0; line < copy.lines; line++) {
            memcpy(dst, src, lineBytes);
            dst += (size_t)scr_xs * cpp;
            src += (size_t)pic_xs * cpp;
        }
    }
    if (cpp == 1) make8map();
    device.unmap(map, length);
}

int fbClass::make332map()
{
    device.make332();
    return make8map();
}

int fbClass::make8map()
{
    return device.loadColourMap();
}

void fbClass::fb_display(unsigned char *rgbbuff, unsigned char *alpha, int x_size, int y_size,
                         int x_pan, int y_pan, int x_offs, int y_offs)
{
    if (!device.map() || x_size <= 0 || y_size <= 0) return;
    FbPlacement place = fbPlacePicture(x_size, y_size, (int)device.linePixels(),
                                       (int)device.height(), x_pan, y_pan, x_offs, y_offs);
    uint64_t count = (uint64_t)x_size * (uint64_t)y_size;
    if (count > ULONG_MAX) return;
    int bypp = 0;
    unsigned char *converted = keptConversion(rgbbuff, x_size, y_size, &bypp);
    bool fresh = converted == nullptr;
    if (fresh)
        converted = convertRGB2FB(device.descriptor(), rgbbuff, (unsigned long)count,
                                  device.mode().bits_per_pixel, &bypp);
    if (!converted) return;
    blit2FB(converted, alpha, x_size, y_size, device.linePixels(), device.height(), place.panX,
            place.panY, place.offX, place.offY, bypp);
    if (fresh) free(converted);
}

void fbClass::keepPicture(const unsigned char *rgbbuff, int x_size, int y_size)
{
    free(kept.converted);
    kept = KeptPicture();
    kept.source = rgbbuff;
    kept.width = x_size;
    kept.height = y_size;
}

// The kept conversion of the declared picture for the current depth, made
// now when there is none yet; null for any other picture, or when the
// conversion cannot be made (the caller then converts as usual).
unsigned char *fbClass::keptConversion(unsigned char *rgbbuff, int x_size, int y_size, int *bypp)
{
    if (!rgbbuff || rgbbuff != kept.source || x_size != kept.width || y_size != kept.height)
        return nullptr;
    int depth = (int)device.mode().bits_per_pixel;
    if (!kept.converted || kept.depth != depth) {
        free(kept.converted);
        kept.converted = convertRGB2FB(device.descriptor(), rgbbuff,
                                       (unsigned long)x_size * (unsigned long)y_size, depth,
                                       &kept.bytesPerPixel);
        kept.depth = kept.converted ? depth : -1;
    }
    *bypp = kept.bytesPerPixel;
    return kept.converted;
}

FT_Error FB_FaceRequester(FTC_FaceID face_id, FT_Library library, FT_Pointer request_data,
                          FT_Face *aface)
{
    (void)library;
    return ((fbClass *)request_data)->FTC_Face_Requester(face_id, aface);
}

FT_Error fbClass::FTC_Face_Requester(FTC_FaceID face_id, FT_Face *aface)
{
    // Intended: the face id is not looked at; the object has one font.
    (void)face_id;
    return text.openFace(aface);
}

int fbClass::RenderChar(FT_ULong currentchar, int x, int y, int limit, int r, int g, int b)
{
    // No font engine, or no mapping: nothing can be looked up or drawn.
    if (!text.ready() || !device.map()) return 0;
    int bypp = 0;
    unsigned char *pixel = colour(r, g, b, &bypp);
    if (!pixel) {
        puts("malloc");
        return 0;
    }
    text.forgetSize();
    int result = text.character(currentchar, x, y, limit, r == -1, canvas(bypp), pixel);
    free(pixel);
    return result;
}

int fbClass::GetStringLen(const unsigned char *string)
{
    text.startString();
    int length = 0;
    // Measuring draws nothing; the colour is converted once for the string
    // only to meet the same end as RenderChar when no pixel can be made.
    int bypp = 0;
    unsigned char *pixel = nullptr;
    if (text.ready() && device.map() && *string) pixel = colour(255, 255, 255, &bypp);
    if (!pixel) {
        for (; *string; string++)
            length += RenderChar(*string, -1, -1, -1, -1, -1, -1);
        return length;
    }
    const FbCanvas c = canvas(bypp);
    for (; *string; string++)
        length += text.character(*string, -1, -1, -1, true, c, pixel);
    free(pixel);
    return length;
}

void fbClass::RenderString(std::string line, int x, int y, int maxwidth, int alignment, int size,
                           int r, int g, int b)
{
    text.setSize(size);
    const unsigned char *bytes = (const unsigned char *)line.c_str();
    if (alignment != 0) {
        int length = GetStringLen(bytes);
        if (length < maxwidth) {
            if (alignment == 1)
                x += (maxwidth - length) / 2;
            else if (alignment == 2)
                x += maxwidth - length;
        }
    }
    int limit = x + maxwidth;
    text.startString();
    // The colour is the same for every character: converted once here.
    int bypp = 0;
    unsigned char *pixel = nullptr;
    if (text.ready() && device.map() && *bytes) pixel = colour(r, g, b, &bypp);
    const FbCanvas c = canvas(bypp);
    for (; *bytes; bytes++) {
        int advance = pixel ? text.character(*bytes, x, y, limit, r == -1, c, pixel)
                            : RenderChar(*bytes, x, y, limit, r, g, b);
        if (advance == -1) break;
        x += advance;
    }
    free(pixel);
}
