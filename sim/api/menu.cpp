/*
 * Holds the host path of the bold font file handed to the boot menu.
 */
#include "menu.h"

const char *const menuHostFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
