// An 8-bit RGB picture written as a PNG file: the emulated screen's frames
// and the test side's menu background.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Writes width x height packed RGB pixels (rows from the top) to the open
// file and closes it; false when anything failed.
bool sim_png_write_rgb(FILE *file, const unsigned char *rgb, uint32_t width, uint32_t height);
