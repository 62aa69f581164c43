#include "VardenProfile.h"

// The deployment's configuration key text as data of a translation unit of its
// own: the compiler cannot fold it into the instructions that read it, so the
// text a release carries can be read off the binary and checked against what
// the bank gave.
extern const wchar_t g_wszConfigKeyText[] = VARDEN_CONFIG_KEY_TEXT;
