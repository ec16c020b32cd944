// The message file (tv23msgs.txt) and the source-file list (tvfiles.h): version check, message
// and source-file lookups, and the formatter of message formats. Both files come from outside
// the program, so their formats never reach the runtime's printf as formats: each conversion is
// checked here and only a plain one of a single 32-bit value (or a string) is rendered.
#include "tvfc/tvfc.h"

FILE* TvMessageFile;
FILE* TvSourceList;
char TvMessageFileVersion[TV_LINE_CHARS];

#define TV_MAX_FIELD 511  // a width or precision above it cannot fit any line

// Reads one line of at most Size - 1 characters; the rest of a longer line is skipped so it
// never reads as a line of its own. False at the end of the file.
BOOL TvReadLine(FILE* File, char* Line, size_t Size) {
    if (fgets(Line, (int)Size, File) == NULL)
        return FALSE;
    size_t n = strlen(Line);
    if (n != 0 && Line[n - 1] != '\n' && !feof(File)) {
        char rest[TV_LINE_CHARS];
        while (fgets(rest, sizeof rest, File) != NULL) {
            size_t r = strlen(rest);
            if (r != 0 && rest[r - 1] == '\n')
                break;
        }
    }
    return TRUE;
}

BOOL TvCheckMessageFileVersion(const char* SectionVersion) {
    if (TvMessageFile == NULL) {
        printf("File %s open to read failed %d", "tv23msgs.txt", (int)GetLastError());
        return FALSE;
    }
    if (strcmp(SectionVersion, " na ") == 0)
        return TRUE;
    return strstr(SectionVersion, TvMessageFileVersion) != NULL;
}

BOOL TvLookupMessage(ULONG MessageId, char* Line, size_t Size) {
    if (TvMessageFile == NULL)
        return FALSE;
    char key[24];
    _snprintf(key, sizeof key, "0x%08X //", (unsigned)MessageId);
    fseek(TvMessageFile, 0, SEEK_SET);
    BOOL found = FALSE;
    while (!found && TvReadLine(TvMessageFile, Line, Size))
        found = strstr(Line, key) != NULL;
    fseek(TvMessageFile, 0, SEEK_SET);
    return found;
}

void TvLookupSourceFileName(ULONG MessageId, char* Name, size_t Size) {
    Name[0] = 0;
    if (TvSourceList == NULL)
        return;
    char line[TV_LINE_CHARS];
    fseek(TvSourceList, 0, SEEK_SET);
    BOOL found = FALSE;
    while (!found && TvReadLine(TvSourceList, line, sizeof line))
        found = strstr(line, "tv2xver.h") != NULL;
    for (ULONG skip = (MessageId >> 16) & 0xFF; found && skip != 0; --skip)
        found = TvReadLine(TvSourceList, line, sizeof line);
    if (found) {
        const char* open = strchr(line, '"');
        const char* close = strrchr(line, '"');
        if (open != NULL && close > open) {
            size_t n = (size_t)(close - open - 1);
            if (n >= Size)
                n = Size - 1;
            memcpy(Name, open + 1, n);
            Name[n] = 0;
        }
    }
    fseek(TvSourceList, 0, SEEK_SET);
}

// One conversion of a format, as the formatter takes it.
struct TvConversion {
    size_t Length;   // characters of the conversion, "%" included
    char Kind;       // '%' a literal percent, 'w' one word, 's' a string, 'p' a pointer,
                     // 0 printed literally (%n, * widths, wide length modifiers, unknown)
    char Plain[24];  // the checked conversion of one 32-bit value (flags, width, precision)
};

static size_t TvFieldDigits(const char* p, ULONG* Value) {
    size_t n = 0;
    *Value = 0;
    while (p[n] >= '0' && p[n] <= '9') {
        if (*Value <= TV_MAX_FIELD)
            *Value = *Value * 10 + (ULONG)(p[n] - '0');
        ++n;
    }
    return n;
}

static void TvParseConversion(const char* Percent, TvConversion* c) {
    const char* p = Percent + 1;
    c->Kind = 0;
    c->Plain[0] = 0;
    if (*p == '%') {
        c->Length = 2;
        c->Kind = '%';
        return;
    }
    char flags[8];
    size_t nflags = 0;
    while (*p != 0 && strchr("-+ #0", *p) != NULL) {
        if (nflags < sizeof flags - 1 && strchr(flags, *p) == NULL)
            flags[nflags++] = *p;
        flags[nflags] = 0;
        ++p;
    }
    flags[nflags] = 0;
    BOOL literal = FALSE;
    ULONG width = 0, precision = 0;
    BOOL hasWidth = FALSE, hasPrecision = FALSE;
    if (*p == '*') {
        literal = TRUE;
        ++p;
    } else {
        size_t n = TvFieldDigits(p, &width);
        hasWidth = n != 0;
        p += n;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            literal = TRUE;
            ++p;
        } else {
            p += TvFieldDigits(p, &precision);
            hasPrecision = TRUE;
        }
    }
    if (width > TV_MAX_FIELD || precision > TV_MAX_FIELD)
        literal = TRUE;
    // Length modifiers: h, hh, l and I32 name 32 bits or less; ll, I64, j, z, t, L, q do not.
    if (p[0] == 'h') {
        p += p[1] == 'h' ? 2 : 1;
    } else if (p[0] == 'l' && p[1] == 'l') {
        literal = TRUE;
        p += 2;
    } else if (p[0] == 'l') {
        p += 1;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
        p += 3;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
        literal = TRUE;
        p += 3;
    } else if (p[0] != 0 && strchr("jztLqI", p[0]) != NULL) {
        literal = TRUE;
        p += 1;
    }
    char conversion = *p;
    if (conversion != 0)
        ++p;
    c->Length = (size_t)(p - Percent);
    if (literal || conversion == 0 || strchr("diuxXocsp", conversion) == NULL)
        return;
    c->Kind = conversion == 's' ? 's' : conversion == 'p' ? 'p' : 'w';
    char field[16] = "";
    if (hasWidth)
        _snprintf(field, sizeof field, "%u", (unsigned)width);
    char prec[16] = "";
    if (hasPrecision)
        _snprintf(prec, sizeof prec, ".%u", (unsigned)precision);
    char plainConversion = conversion == 'p' ? 'X' : conversion;
    if (conversion == 'p' && !hasWidth && !hasPrecision)
        _snprintf(c->Plain, sizeof c->Plain, "%%08X");
    else
        _snprintf(c->Plain, sizeof c->Plain, "%%%s%s%s%c", flags, field, prec, plainConversion);
}

size_t TvNextConversion(const char* Percent, char* Kind) {
    TvConversion c;
    TvParseConversion(Percent, &c);
    *Kind = c.Kind;
    return c.Length;
}

size_t TvFormatMessage(char* Out, size_t Size, const char* Format, const TvTraceArgument* Arguments,
                       ULONG Count) {
    size_t used = 0;
    ULONG next = 0;
    if (Size == 0)
        return 0;
#define TV_PUT(ch)              \
    do {                        \
        if (used + 1 < Size)    \
            Out[used++] = (ch); \
    } while (0)
    for (const char* p = Format; *p != 0;) {
        if (*p != '%') {
            TV_PUT(*p);
            ++p;
            continue;
        }
        TvConversion c;
        TvParseConversion(p, &c);
        if (c.Kind == '%') {
            TV_PUT('%');
        } else if (c.Kind == 0 || next >= Count) {
            for (size_t i = 0; i < c.Length; ++i)
                TV_PUT(p[i]);
        } else {
            const TvTraceArgument* a = &Arguments[next++];
            char piece[TV_LINE_CHARS + 16];
            if (c.Kind == 's') {
                // The string goes in as data: the checked conversion with only its own text.
                c.Plain[strlen(c.Plain) - 1] = 's';
                _snprintf(piece, sizeof piece, c.Plain, a->Text != NULL ? a->Text : "");
            } else if (c.Plain[strlen(c.Plain) - 1] == 'c') {
                _snprintf(piece, sizeof piece, c.Plain, (int)(UCHAR)a->Value);
            } else {
                _snprintf(piece, sizeof piece, c.Plain, a->Value);
            }
            piece[sizeof piece - 1] = 0;
            for (const char* q = piece; *q != 0; ++q)
                TV_PUT(*q);
        }
        p += c.Length;
    }
#undef TV_PUT
    Out[used] = 0;
    return used;
}
