// Signals of a user-mode program, with Windows' numbers. A test or the lab raises them into the
// program's run; an installed handler runs, otherwise the program ends.
#pragma once

#include <fccrt.h>

#define SIGINT 2
#define SIGILL 4
#define SIGFPE 8
#define SIGSEGV 11
#define SIGTERM 15
#define SIGABRT 22

typedef void (*_crt_signal_t)(int);
#define SIG_DFL ((_crt_signal_t)0)
#define SIG_IGN ((_crt_signal_t)1)
#define SIG_ERR ((_crt_signal_t)-1)

extern "C" {
_crt_signal_t signal(int sig, _crt_signal_t handler) FC_CRT(signal);
int raise(int sig) FC_CRT(raise);
}
