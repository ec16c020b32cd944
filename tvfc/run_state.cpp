// The run state every part of tvfc reads, the end of a run (every stream closed) and the
// handlers that end an interrupted run: a console control event with exit code 1, a signal with
// its own number.
#include "tvfc/tvfc.h"

HANDLE TvLogHandle = INVALID_HANDLE_VALUE;
ULONG TvOperation = TV_OP_NONE;
ULONG TvInstance = TV_NO_INSTANCE;
char TvHostPrefix[TV_HOST_PREFIX_BYTES];
UCHAR TvRemote;
UCHAR TvListFlag;
ULONG TvIoctlMode;
BSTR TvNamespace;
UCHAR TvChipClass;

// Closes the log and any other stream of the run, and answers the exit code.
int TvFinish(int Code) {
    TvCloseOpenStreams();
    if (TvNamespace != NULL)
        SysFreeString(TvNamespace);
    TvNamespace = NULL;
    TvCloseLog();
    return Code;
}

// Console control handler: closes every open stream and ends the program with exit code 1.
static BOOL TvConsoleHandler(DWORD CtrlType) {
    (void)CtrlType;
    TvFinish(TV_EXIT_CONSOLE_EVENT);
    exit(TV_EXIT_CONSOLE_EVENT);
}

// Signal handler: closes every open stream and ends the program with the signal's number.
static void TvSignalHandler(int Signal) {
    TvFinish(Signal);
    exit(Signal);
}

void TvInstallInterruptHandlers(void) {
    SetConsoleCtrlHandler(TvConsoleHandler, TRUE);
    static const int signals[] = {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
        signal(signals[i], TvSignalHandler);
}
