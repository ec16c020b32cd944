// Console keyboard polling of a user-mode program: keys come from the run's script (at a
// virtual time, or after a number of polls). Each poll lets the host run for a moment.
#pragma once

#include <fccrt.h>

extern "C" {
int _kbhit(void) FC_CRT(_kbhit);
int _getch(void) FC_CRT(_getch);
}
