// Kept in a file of its own: the console's toupper shares its name with the
// C library's, so this file includes nothing that declares that one.
#include "console.h"
#include "keys.h"

int toupper(int code) { return tonarello::to_upper_code(code); }
