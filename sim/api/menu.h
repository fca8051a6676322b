// The boot menu in a box (Box::menu lays it out): the font it is given.
#pragma once

// The font the menu is given (Debian's fonts-dejavu-core).
extern const char *const menuHostFont;
