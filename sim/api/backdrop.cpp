#include "backdrop.h"

#include "rgbpng.h"

#include <stdio.h>

std::vector<unsigned char> backdrop_pixels(int width, int height)
{
    std::vector<unsigned char> rgb((size_t)width * height * 3);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            // Deep blue at the top to a dark violet at the bottom, a little
            // lighter towards the right.
            int r = 8 + 40 * y / height + 10 * x / width;
            int g = 16 + 12 * x / width;
            int b = 70 - 25 * y / height + 30 * x / width;
            // A soft panel behind the entry rows and the information lines.
            bool panel = x >= 60 && x < 660 && y >= 36 && y < 450;
            if (panel) {
                r += 18;
                g += 18;
                b += 24;
            }
            unsigned char *p = &rgb[((size_t)y * width + x) * 3];
            p[0] = (unsigned char)r;
            p[1] = (unsigned char)g;
            p[2] = (unsigned char)b;
        }
    }
    return rgb;
}

bool backdrop_write(const std::string &path, int width, int height)
{
    std::vector<unsigned char> rgb = backdrop_pixels(width, height);
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) return false;
    return sim_png_write_rgb(out, rgb.data(), width, height);
}
