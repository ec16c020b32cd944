// The C runtime of a user-mode program: the names a program calls (printf, fopen, malloc, exit,
// ...) bind to the win32 stand-in library's own routines (FcCrt_<name>), never to the Linux
// C library of the test process, so that output, files, memory and exit belong to the program's
// run. Included by stdio.h, stdlib.h, string.h and signal.h.
#pragma once

#ifndef FC_USER_MODE
#error "the C runtime headers are for user-mode programs: build with fc_add_program"
#endif

#include <stdarg.h>
#include <stddef.h>

#define FC_CRT(name) __asm__("FcCrt_" #name)
