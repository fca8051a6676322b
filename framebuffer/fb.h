// The menu's framebuffer object: the device (fbdevice.h), drawing on its
// mapping as a canvas (draw.h) and text in the menu font (text.h), tied
// together behind the operations the menu uses.
#pragma once

#include "fbdevice.h"
#include "text.h"

#include <stdint.h>
#include <string>

// Converts packed RGB pixels into the pixel format of the given depth.
// Returns a malloc'ed buffer (caller frees) or null; stores the bytes per
// pixel through bypp. An unsupported depth ends the program with status 1.
// Intended: fd is not used; callers pass the device's descriptor as they always have.
unsigned char *convertRGB2FB(int fd, unsigned char *rgbbuff, unsigned long count, int bpp,
                             int *bypp);

// What the object holds, as a test reads it.
struct FbState {
    bool mapped = false;
    bool font = false;
    uint32_t width = 0, height = 0, bitsPerPixel = 0, lineLength = 0, linePixels = 0;
};

class fbClass
{
  public:
    // Opens the device, maps it and sets the font up; the paths are the
    // caller's (the menu gives the box's fixed ones).
    fbClass(const char *device, const char *console, const char *font);
    ~fbClass();
    fbClass(const fbClass &) = delete;
    fbClass &operator=(const fbClass &) = delete;

    int SetMode(unsigned int x, unsigned int y, unsigned int bpp);
    int blit();
    void palette();
    int showConsole(int show);

    void FillRect(int x, int y, int width, int height, int r, int g, int b);
    // Intended: alpha is never read; the callers' picture copies have no
    // second buffer, and the operation keeps the form its callers use.
    void blit2FB(void *fbbuff, unsigned char *alpha, unsigned int pic_xs, unsigned int pic_ys,
                 unsigned int scr_xs, unsigned int scr_ys, unsigned int xp, unsigned int yp,
                 unsigned int xoffs, unsigned int yoffs, int cpp);
    int make332map();
    int make8map();
    void fb_display(unsigned char *rgbbuff, unsigned char *alpha, int x_size, int y_size, int x_pan,
                    int y_pan, int x_offs, int y_offs);

    FT_Error FTC_Face_Requester(FTC_FaceID face_id, FT_Face *aface);
    int RenderChar(FT_ULong currentchar, int x, int y, int limit, int r, int g, int b);
    int GetStringLen(const unsigned char *string);
    void RenderString(std::string text, int x, int y, int maxwidth, int alignment, int size, int r,
                      int g, int b);

    // Declares a packed RGB picture that stays unchanged for the rest of the
    // run: fb_display then converts it once per depth and shows the kept
    // conversion again, which puts exactly the same pixels on the screen.
    void keepPicture(const unsigned char *rgbbuff, int x_size, int y_size);

    // The object is usable for drawing only with a mapping; after a failed
    // device opening every operation leaves the screen alone. After a failed
    // font set-up it draws everything but text.
    bool available() const { return device.map() != nullptr; }

    // For tests: what the object holds, and the size of the characters a
    // RenderChar draws (a RenderString sets its own).
    FbState state() const;
    void setTextSize(int size) { text.setSize(size); }

  private:
    void unavailable(const char *what);
    // The mapping as a canvas for pixels of bypp bytes.
    FbCanvas canvas(int bypp) const;
    // One colour converted for the mode, as drawing uses it; null after
    // "malloc" when it cannot be converted.
    unsigned char *colour(int r, int g, int b, int *bypp);
    unsigned char *keptConversion(unsigned char *rgbbuff, int x_size, int y_size, int *bypp);

    FbDevice device;
    FbText text;
    std::string console;

    // The picture declared unchanging and its latest conversion.
    struct KeptPicture {
        const unsigned char *source = nullptr;
        int width = 0;
        int height = 0;
        int depth = -1;
        int bytesPerPixel = 0;
        unsigned char *converted = nullptr;
    } kept;
};

// The face requester handed to FreeType's cache manager.
FT_Error FB_FaceRequester(FTC_FaceID face_id, FT_Library library, FT_Pointer request_data,
                          FT_Face *aface);
