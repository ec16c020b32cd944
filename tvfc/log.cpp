// The run's log: every message goes through TvPrintMessage, which writes a time-stamped copy to
// tvfc.log (one write per entry, CR LF line ends) and, when asked, the plain message to the
// console. Owns the log handle's writes; the entry routine opens and closes it.
#include "tvfc/tvfc.h"

// Prefix, message and line ends of one entry: at most 255 characters before the CR insertions.
#define TV_LOG_OUTPUT_CHARS (2 * TV_LOG_MESSAGE_CHARS + 2)

static void TvWriteLogEntry(const char* Format, va_list Args) {
    if (TvLogHandle == INVALID_HANDLE_VALUE)
        return;
    char text[TV_LOG_MESSAGE_CHARS + 1];
    SYSTEMTIME now;
    GetLocalTime(&now);
    int prefix =
        _snprintf(text, sizeof text, "%04d/%02d/%02d-%02d:%02d:%02d.%03d  ", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    if (prefix < 0 || prefix >= (int)sizeof text)
        prefix = (int)strlen(text);
    vsnprintf(text + prefix, sizeof text - prefix, Format, Args);
    text[TV_LOG_MESSAGE_CHARS] = 0;

    // Cut into lines at each newline; empty lines vanish; every line ends with CR LF.
    char out[TV_LOG_OUTPUT_CHARS];
    size_t used = 0;
    const char* line = text;
    while (*line != 0) {
        const char* end = strchr(line, '\n');
        size_t length = end != NULL ? (size_t)(end - line) : strlen(line);
        if (length != 0) {
            memcpy(out + used, line, length);
            used += length;
            out[used++] = '\r';
            out[used++] = '\n';
        }
        line += length;
        if (*line == '\n')
            ++line;
    }
    DWORD written = 0;
    if (used != 0)
        WriteFile(TvLogHandle, out, (DWORD)used, &written, NULL);
}

void TvPrintMessage(BOOL Console, const char* Format, ...) {
    va_list args;
    va_start(args, Format);
    TvWriteLogEntry(Format, args);
    va_end(args);
    if (Console) {
        va_start(args, Format);
        vprintf(Format, args);
        va_end(args);
    }
}

void TvSay(int Route, const char* Format, ...) {
    va_list args;
    if (Route & TV_TO_LOG) {
        va_start(args, Format);
        TvWriteLogEntry(Format, args);
        va_end(args);
    }
    if (Route & TV_TO_CONSOLE) {
        va_start(args, Format);
        vprintf(Format, args);
        va_end(args);
    }
}

void TvCloseLog(void) {
    if (TvLogHandle != INVALID_HANDLE_VALUE)
        CloseHandle(TvLogHandle);
    TvLogHandle = INVALID_HANDLE_VALUE;
}
