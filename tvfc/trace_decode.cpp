// Driver trace decoding: a raw trace log split by adapter slot, merged again in time order, each
// record written as one line to tvtraces.txt (appended) and tvtrcliv.txt (rewritten); text records
// as they stand, argument records through the message file. Also the extraction of a firmware
// dump's text from a trace capture. Owns the slot files and the decoder state.
#include "tvfc/tvfc.h"

// Turns raw trace lines back into readable text. TvSplit first copies the log into one temporary
// file per slot; TvDecodeRawTraceLog then works section by section, a section being a header line
// and the records after it, and repeatedly takes the earliest pending record among the slots.
// TvDecodeTraceRecord parses the fixed-width fields, finds the message format and passes the
// result to TvFormatTraceLine. The dump extraction shares the split and the record decoder but
// takes the slots one after another. Slot table, text mode and trace version are shared state, so
// decodes cannot overlap, and both decoders finish through TvCloseDecodeFiles.
BOOL TvReadLine(FILE* File, char* Line, size_t Size);
extern char TvMessageFileVersion[TV_LINE_CHARS];

#define TV_TRACES "tvtraces.txt"
#define TV_TRACES_LIVE "tvtrcliv.txt"
#define TV_MESSAGES "tv23msgs.txt"
#define TV_SOURCES "tvfiles.h"
#define TV_HEADER_KEY "DriverBaseTimestamp"
// Width of one raw field: eight hexadecimal digits and a blank.
#define TV_FIELD 9
// Has the 24-character shape of a formatted time. As '-' sorts before the digits, such a record
// comes before dated ones in the merge.
#define TV_NO_TIME "----/--/-- --:--:--.--- "
#define TV_MAX_STRING_CHARS TV_LINE_CHARS

// A non-empty Name means that a temporary file exists and must be removed. Active means the file
// may still have lines; Pending means Line holds a record of the current section that is not yet
// decoded.
struct TvSlotFile {
    FILE* File;
    char Name[TV_LINE_CHARS];
    char Line[TV_LINE_CHARS];
    UCHAR Active;
    UCHAR Pending;
};

static TvSlotFile TvSlots[TV_MAX_INSTANCES];
// Starts from the capture's setting and is raised by any header containing NoMsgFile; it then
// holds for the whole log, not just for that section.
static UCHAR TvDecodeTextMode;
// Selects how the source name is printed, and keeps its last value when a header names no trace
// version.
static ULONG TvDecodeVersion = 2;
// Kept between calls because a firmware dump spans many records.
static UCHAR TvDumpStarted;

// Copies exactly eight characters so the conversion cannot run on into following text. The caller
// must know that the line reaches At + 8.
static ULONG TvHexField(const char* Line, size_t At) {
    char field[9];
    memcpy(field, Line + At, 8);
    field[8] = 0;
    return (ULONG)strtoul(field, NULL, 16);
}

// The slot number a raw line starts with; -1 when it does not start with a digit.
static int TvLineSlot(const char* Line) {
    if (Line[0] < '0' || Line[0] > '9')
        return -1;
    int slot = 0;
    // Stops once the value reaches 1000, so a long run of digits cannot overflow: "12345" gives
    // 1234. Callers then check the result against TV_MAX_INSTANCES.
    for (const char* p = Line; *p >= '0' && *p <= '9' && slot < 1000; ++p)
        slot = slot * 10 + (*p - '0');
    return slot;
}

// Each file is closed before it is removed, since Windows refuses to delete a file that is still
// open this way. Without Delete the names stay, so the files can be reopened.
static void TvCloseSlots(BOOL Delete) {
    for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s) {
        if (TvSlots[s].File != NULL)
            fclose(TvSlots[s].File);
        TvSlots[s].File = NULL;
        if (Delete && TvSlots[s].Name[0] != 0)
            remove(TvSlots[s].Name);
        if (Delete)
            TvSlots[s].Name[0] = 0;
        TvSlots[s].Active = 0;
        TvSlots[s].Pending = 0;
    }
}

// Splits the raw log into one temporary file per slot: every header line in each, and that
// slot's records without their slot number. False (files removed) when a file does not open.
static BOOL TvSplit(const char* Path) {
    FILE* raw = fopen(Path, "r");
    if (raw == NULL) {
        printf("File %s open to read failed %d", Path, (int)GetLastError());
        return FALSE;
    }
    char line[TV_LINE_CHARS];
    // The first pass only finds which slots occur and creates their files. They must all exist
    // before copying starts, because a header goes into every slot's file, even when that slot's
    // first record comes much later.
    while (TvReadLine(raw, line, sizeof line)) {
        if (strstr(line, TV_HEADER_KEY) != NULL)
            continue;
        int slot = TvLineSlot(line);
        // A name already set means the slot has its file.
        if (slot < 0 || slot >= TV_MAX_INSTANCES || TvSlots[slot].Name[0] != 0)
            continue;
        // With a unique number of 0 the call creates the file as well as naming it, so it has to
        // be removed even if the open below fails.
        if (GetTempFileNameA(".", "raw", 0, TvSlots[slot].Name) == 0) {
            printf("GetTempFileName failed %d", (int)GetLastError());
            fclose(raw);
            TvCloseSlots(TRUE);
            return FALSE;
        }
        TvSlots[slot].File = fopen(TvSlots[slot].Name, "w");
        if (TvSlots[slot].File == NULL) {
            printf("File %s open to write failed %d", TvSlots[slot].Name, (int)GetLastError());
            fclose(raw);
            TvCloseSlots(TRUE);
            return FALSE;
        }
    }
    fseek(raw, 0, SEEK_SET);
    while (TvReadLine(raw, line, sizeof line)) {
        if (strstr(line, TV_HEADER_KEY) != NULL) {
            if (strstr(line, "NoMsgFile") != NULL)
                TvDecodeTextMode = 1;
            for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s) {
                if (TvSlots[s].File != NULL)
                    fputs(line, TvSlots[s].File);
            }
            continue;
        }
        int slot = TvLineSlot(line);
        // Drops the slot number and its blank, as in "05 ", so that the marker starts at column 0
        // and the flags at column 9.
        if (slot >= 0 && slot < TV_MAX_INSTANCES && TvSlots[slot].File != NULL && strlen(line) > 3)
            fputs(line + 3, TvSlots[slot].File);
    }
    fclose(raw);
    // Closed here so the decoders can reopen the files for reading by the names that remain in the
    // table.
    for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s) {
        if (TvSlots[s].File != NULL)
            fclose(TvSlots[s].File);
        TvSlots[s].File = NULL;
    }
    return TRUE;
}

// Leaves the temporary files and their names in place; a later TvCloseSlots(TRUE) removes them.
void TvSplitRawLogBySlot(const char* Path) {
    TvSplit(Path);
}

// Converts a UTC file time to local time. Both outcomes write 24 characters ending in a blank, so
// Text needs at least 25 bytes; the fixed width is what lets the merge order times by comparing
// text.
void TvFormatFileTime(ULONG64 Time, char* Text) {
    FILETIME utc, local;
    SYSTEMTIME t;
    utc.dwLowDateTime = (DWORD)Time;
    utc.dwHighDateTime = (DWORD)(Time >> 32);
    if (FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &t) &&
        t.wYear <= 9999 && t.wMonth <= 12 && t.wDay <= 31 && t.wHour <= 23 && t.wMinute <= 59 &&
        t.wSecond <= 59 && t.wMilliseconds <= 999) {
        sprintf(Text, "%04d/%02d/%02d %02d:%02d:%02d.%03d ", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
    } else {
        strcpy(Text, TV_NO_TIME);
    }
}

// The header fields of a record line (no slot number): flags, sequence, adapter words, time.
struct TvRecordFields {
    ULONG Flags, Sequence, High, Low;
    ULONG64 Time;
    BOOL HasTime;
    long Further;  // fields after the adapter words
    size_t Payload;
};

// Expects the marker at column 0, flags at 9, sequence at 18 and adapter high at 27. Adapter low
// follows at 36 if the flags say wide, then two time words if they say timestamp. Returns FALSE
// when the line is too short for what its flags announce.
static BOOL TvParseRecord(const char* Line, size_t Length, TvRecordFields* f) {
    memset(f, 0, sizeof *f);
    if (Length < 4 * TV_FIELD)
        return FALSE;
    f->Flags = TvHexField(Line, 9);
    f->Sequence = TvHexField(Line, 18);
    f->High = TvHexField(Line, 27);
    BOOL wide = (f->Flags & TV_TRACE_FLAG_WIDE_ADAPTER) != 0;
    // Signed so that a shortage shows as a negative number. A line of four fields and a newline
    // has 37 characters: 37 / 9 - 4 is 0, which is accepted, but with the wide flag it is -1 and
    // the record is rejected.
    f->Further = (long)(Length / TV_FIELD) - 4 - (wide ? 1 : 0);
    if (f->Further < 0)
        return FALSE;
    if (wide)
        f->Low = TvHexField(Line, 36);
    // A wide record with a timestamp has its payload at 36 + 9 + 18 = 63.
    f->Payload = 36 + (wide ? 9 : 0);
    if (f->Flags & TV_TRACE_FLAG_TIMESTAMP) {
        if (f->Further < 2)
            return FALSE;
        f->Time = (ULONG64)TvHexField(Line, f->Payload) << 32 | TvHexField(Line, f->Payload + 9);
        f->HasTime = TRUE;
        f->Payload += 18;
        f->Further -= 2;
    }
    return TRUE;
}

// Leaves TimeText as it was when the record has no time, so the caller must have initialised it.
void TvRawLineTimestamp(const char* Line, char* TimeText) {
    TvRecordFields f;
    if (TvParseRecord(Line, strlen(Line), &f) && f.HasTime && f.Time != 0)
        TvFormatFileTime(f.Time, TimeText);
}

// Builds a prefix and a message separately, because a dump gets the message without its prefix.
// With Text set, Format is the finished text and its percent signs are not interpreted.
void TvFormatTraceLine(FILE* First, FILE* Second, ULONG Sequence, ULONG AdapterHigh,
                       ULONG AdapterLow, const char* TimeText, const char* SourceName,
                       ULONG MessageId, const char* Format, const TvTraceArgument* Arguments,
                       ULONG Count, BOOL Text, BOOL Dump) {
    char prefix[TV_LINE_CHARS];
    size_t used;
    if (AdapterLow != 0)
        used = (size_t)sprintf(prefix, "%08X: %08X%08X: ", (unsigned)Sequence,
                               (unsigned)AdapterHigh, (unsigned)AdapterLow);
    else
        used = (size_t)sprintf(prefix, "%08X: %08X: ", (unsigned)Sequence, (unsigned)AdapterHigh);
    used += (size_t)_snprintf(prefix + used, sizeof prefix - used, "%s", TimeText);
    // For message id 0x010203, version 1 prints the low 16 bits in decimal, 515, and version 2
    // prints six hexadecimal digits, 010203. Other versions print no source name.
    if (SourceName != NULL && TvDecodeVersion == 1)
        _snprintf(prefix + used, sizeof prefix - used, "[%-12s %5d] ", SourceName,
                  (int)(MessageId & 0xFFFF));
    else if (SourceName != NULL && TvDecodeVersion == 2)
        _snprintf(prefix + used, sizeof prefix - used, "{%-12s%06X} ", SourceName,
                  (unsigned)MessageId);
    // _snprintf writes no terminator when the text fills the buffer, hence the explicit one.
    prefix[sizeof prefix - 1] = 0;

    char message[TV_LINE_CHARS];
    if (Text) {
        _snprintf(message, sizeof message, "%s", Format);
    } else if (Count > TV_TRACE_ARG_WORDS) {
        message[0] = 0;
    } else {
        TvFormatMessage(message, sizeof message, Format, Arguments, Count);
    }
    message[sizeof message - 1] = 0;

    if (!Dump) {
        fputs(prefix, First);
        fputs(message, First);
        fputs(prefix, Second);
        fputs(message, Second);
        return;
    }
    // The marker lines are replaced by bare ones, written to the dump alone. Text is copied only
    // between them; everything outside is dropped.
    if (strstr(message, "Firmware Dump [BEG]") != NULL) {
        fputs("Firmware Dump [BEG]\n", First);
        TvDumpStarted = 1;
    } else if (strstr(message, "Firmware Dump [END]") != NULL) {
        fputs("Firmware Dump [END]\n", First);
        TvDumpStarted = 0;
    } else if (TvDumpStarted) {
        fputs(message, First);
        fputs(message, Second);
    }
}

// Backslash-n and backslash-t as the characters they stand for.
static void TvUnescape(char* Text) {
    // Works in place, since an escape shrinks from two characters to one and the write position
    // cannot pass the read position.
    char* out = Text;
    for (const char* p = Text; *p != 0; ++p) {
        if (p[0] == '\\' && p[1] == 'n') {
            *out++ = '\n';
            ++p;
        } else if (p[0] == '\\' && p[1] == 't') {
            *out++ = '\t';
            ++p;
        } else {
            *out++ = *p;
        }
    }
    *out = 0;
}

// Decodes one record line without its slot number. In text mode the payload is the message;
// otherwise the message id selects a format and the payload words supply its arguments.
void TvDecodeTraceRecord(FILE* First, FILE* Second, const char* Line, size_t Length, BOOL Dump) {
    TvRecordFields f;
    if (!TvParseRecord(Line, Length, &f))
        return;  // a record whose fields run short is dropped
    char timeText[40] = "";
    if (f.HasTime && f.Time != 0)
        TvFormatFileTime(f.Time, timeText);
    const ULONG id = f.Flags & TV_TRACE_ID_MASK;
    char source[TV_LINE_CHARS];
    const char* sourceName = NULL;

    if (TvDecodeTextMode) {
        char text[TV_LINE_CHARS];
        // A line that ends right after its header yields a lone newline, so the output line is
        // still ended.
        _snprintf(text, sizeof text, "%s", f.Payload < Length ? Line + f.Payload : "\n");
        text[sizeof text - 1] = 0;
        TvUnescape(text);
        if (TvSourceList != NULL) {
            TvLookupSourceFileName(id, source, sizeof source);
            sourceName = source;
        }
        TvFormatTraceLine(First, Second, f.Sequence, f.High, f.Low, timeText, sourceName, id, text,
                          NULL, 0, TRUE, Dump);
        return;
    }
    char entry[TV_LINE_CHARS];
    if (!TvLookupMessage(id, entry, sizeof entry)) {
        // The placeholder goes to both outputs, which keeps the sequence number visible although
        // the text is unknown.
        printf("\nTraceUtil: MsgID %08X not found at seqNumber %08X adapterId %08X", (unsigned)id,
               (unsigned)f.Sequence, (unsigned)f.High);
        fprintf(First, "%08X: %08X: ................ msgId %08X not found\n", (unsigned)f.Sequence,
                (unsigned)f.High, (unsigned)id);
        fprintf(Second, "%08X: %08X: ................ msgId %08X not found\n", (unsigned)f.Sequence,
                (unsigned)f.High, (unsigned)id);
        return;
    }
    if (TvSourceList != NULL) {
        TvLookupSourceFileName(id, source, sizeof source);
        sourceName = source;
    }
    // The format: after "//" and one blank, without the line's last character.
    const char* start = strstr(entry, "//");
    // From "// Link up" this leaves "Link up"; when nothing follows the slashes the format is
    // empty.
    start = start[2] != 0 ? start + 3 : start + 2;
    char raw[TV_FORMAT_CHARS + 1];
    _snprintf(raw, sizeof raw, "%s", start);
    raw[sizeof raw - 1] = 0;
    size_t rawLength = strlen(raw);
    if (rawLength != 0)
        raw[rawLength - 1] = 0;
    TvUnescape(raw);

    // Arguments from the payload words, conversion by conversion; a pointer of a 64-bit address
    // takes two words and is printed as two hexadecimal numbers.
    ULONG words[TV_TRACE_TEXT_WORDS];
    ULONG nwords = 0;
    for (long w = 0; w < f.Further && nwords < TV_TRACE_TEXT_WORDS; ++w)
        words[nwords++] = TvHexField(Line, f.Payload + (size_t)w * TV_FIELD);
    // The format is rebuilt rather than reused, because a wide pointer replaces its conversion
    // with two others.
    char format[TV_FORMAT_CHARS + 1];
    char strings[TV_MAX_STRING_CHARS];
    size_t stringsUsed = 0;
    TvTraceArgument args[TV_TRACE_TEXT_WORDS];
    // nargs counts arguments produced and taken counts payload words used. They drift apart
    // because a string is one argument made of one or more words.
    ULONG nargs = 0, taken = 0;
    size_t out = 0;
    for (const char* p = raw; *p != 0;) {
        if (*p != '%') {
            if (out < TV_FORMAT_CHARS)
                format[out++] = *p;
            ++p;
            continue;
        }
        const char* percent = p;
        char kind = 0;
        size_t length = TvNextConversion(percent, &kind);
        BOOL wide = (f.Flags & TV_TRACE_FLAG_WIDE_ADAPTER) != 0;
        BOOL takes = kind == 's' || kind == 'w' || kind == 'p';
        if (takes && nargs >= TV_TRACE_TEXT_WORDS)
            return;
        // Strings are packed four characters to a word, lowest byte first, and end at a zero byte;
        // the rest of that word is skipped. "Hello" arrives as 0x6C6C6548 and 0x0000006F and uses
        // two words.
        if (kind == 's') {
            size_t begin = stringsUsed;
            BOOL ended = FALSE;
            while (!ended) {
                if (taken >= nwords)
                    return;  // the payload ran out: the record is dropped
                ULONG v = words[taken++];
                for (int b = 0; b < 4 && !ended; ++b) {
                    char ch = (char)(v >> (8 * b));
                    // Characters beyond the buffer's capacity are dropped, but their words are
                    // still consumed, so the arguments after the string stay aligned.
                    if (ch == 0)
                        ended = TRUE;
                    else if (stringsUsed + 2 < sizeof strings)
                        strings[stringsUsed++] = ch;
                }
            }
            strings[stringsUsed++] = 0;
            args[nargs].Value = 0;
            args[nargs++].Text = strings + begin;
        } else if (kind == 'p' && wide) {
            // Both words must be present, and both arguments must fit, before either is taken.
            if (taken + 2 > nwords || nargs + 2 > TV_TRACE_TEXT_WORDS)
                return;
            args[nargs].Value = words[taken++];
            args[nargs++].Text = NULL;
            args[nargs].Value = words[taken++];
            args[nargs++].Text = NULL;
            const char* twin = "%X%X";
            for (const char* q = twin; *q != 0 && out < TV_FORMAT_CHARS; ++q)
                format[out++] = *q;
            p += length;
            continue;
        } else if (takes) {
            if (taken >= nwords)
                return;
            args[nargs].Value = words[taken++];
            args[nargs++].Text = NULL;
        }
        // Copies the conversion unchanged. One that takes no argument passes through here without
        // using a payload word.
        for (size_t i = 0; i < length && out < TV_FORMAT_CHARS; ++i)
            format[out++] = percent[i];
        p += length;
    }
    format[out] = 0;
    // String arguments point into the local buffer, so they are valid only during this call.
    TvFormatTraceLine(First, Second, f.Sequence, f.High, f.Low, timeText, sourceName, id, format,
                      args, nargs, FALSE, Dump);
}

// Reads a slot's next line: the end of its file makes it inactive; a header line is put back
// and ends what the slot has pending in this section.
static void TvReadSlotLine(TvSlotFile* s) {
    // The position is saved before reading so that a header can be put back; the next section
    // starts by reading it again.
    long at = ftell(s->File);
    if (!TvReadLine(s->File, s->Line, sizeof s->Line)) {
        s->Active = 0;
        s->Pending = 0;
        return;
    }
    if (strstr(s->Line, TV_HEADER_KEY) != NULL) {
        fseek(s->File, at, SEEK_SET);
        // Active stays set here: the slot is done with this section but not with its file.
        s->Pending = 0;
        return;
    }
    s->Pending = 1;
}

// The driver version of a header line: after the first blank behind "DriverVersion", up to
// "TraceVersion".
static void TvHeaderDriverVersion(const char* Header, char* Version, size_t Size) {
    Version[0] = 0;
    const char* key = strstr(Header, "DriverVersion");
    if (key == NULL)
        return;
    const char* start = strchr(key, ' ');
    if (start == NULL)
        return;
    ++start;
    const char* end = strstr(start, "TraceVersion");
    // Keeps the blank in front of the next key: "DriverVersion: 1.2.3 TraceVersion: 2" gives
    // "1.2.3 " with its trailing blank.
    size_t n = end != NULL ? (size_t)(end - start) : strlen(start);
    if (n >= Size)
        n = Size - 1;
    memcpy(Version, start, n);
    Version[n] = 0;
}

static ULONG TvHeaderTraceVersion(const char* Header) {
    const char* key = strstr(Header, "TraceVersion");
    if (key == NULL || strlen(key) < 13)
        return TvDecodeVersion;
    // Thirteen characters cover the key and its colon; strtoul skips the blank that follows.
    return (ULONG)strtoul(key + 13, NULL, 16);
}

static FILE* TvOpenOutput(const char* Name, const char* Mode) {
    FILE* f = fopen(Name, Mode);
    if (f == NULL)
        printf("File %s open to write failed %d", Name, (int)GetLastError());
    return f;
}

// Accepts NULL for outputs that were not opened, and also closes the message and source files and
// removes the temporary slot files.
static void TvCloseDecodeFiles(FILE* First, FILE* Second) {
    if (First != NULL)
        fclose(First);
    if (Second != NULL)
        fclose(Second);
    if (TvMessageFile != NULL)
        fclose(TvMessageFile);
    if (TvSourceList != NULL)
        fclose(TvSourceList);
    TvMessageFile = NULL;
    TvSourceList = NULL;
    TvCloseSlots(TRUE);
}

// Opens the message file and takes its driver version from an optional first line.
static BOOL TvOpenMessageFile(void) {
    // Emptied first so that a version from an earlier message file does not remain.
    TvMessageFileVersion[0] = 0;
    TvMessageFile = fopen(TV_MESSAGES, "r");
    if (TvMessageFile == NULL) {
        printf("File %s open to read failed %d", TV_MESSAGES, (int)GetLastError());
        return FALSE;
    }
    char line[TV_LINE_CHARS];
    if (TvReadLine(TvMessageFile, line, sizeof line) && strstr(line, "Driver Version: ") != NULL) {
        const char* v = strstr(line, "Driver Version: ") + strlen("Driver Version: ");
        _snprintf(TvMessageFileVersion, sizeof TvMessageFileVersion, "%s", v);
        TvMessageFileVersion[sizeof TvMessageFileVersion - 1] = 0;
        size_t n = strlen(TvMessageFileVersion);
        while (n != 0 &&
               (TvMessageFileVersion[n - 1] == '\n' || TvMessageFileVersion[n - 1] == '\r'))
            TvMessageFileVersion[--n] = 0;
    } else {
        // The first line was not a version line, so it is put back for the message lookup.
        fseek(TvMessageFile, 0, SEEK_SET);
    }
    return TRUE;
}

// Without a path it decodes the live log. The temporary files are removed on every way out.
void TvDecodeRawTraceLog(const char* Path) {
    TvDecodeTextMode = TvTraceTextMode;
    TvSourceList = fopen(TV_SOURCES, "r");
    if (!TvSplit(Path != NULL ? Path : "tvrawliv.log")) {
        TvCloseDecodeFiles(NULL, NULL);
        return;
    }
    for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s) {
        if (TvSlots[s].Name[0] == 0)
            continue;
        TvSlots[s].File = fopen(TvSlots[s].Name, "r");
        if (TvSlots[s].File == NULL) {
            printf("File %s open to read failed %d", TvSlots[s].Name, (int)GetLastError());
            TvCloseDecodeFiles(NULL, NULL);
            return;
        }
        TvSlots[s].Active = 1;
        TvSlots[s].Pending = 1;
    }
    // Has to follow the split, because a NoMsgFile header found there switches to text mode, which
    // needs no message file.
    if (!TvDecodeTextMode && !TvOpenMessageFile()) {
        TvCloseDecodeFiles(NULL, NULL);
        return;
    }
    FILE* first = TvOpenOutput(TV_TRACES, "a");
    // NULL if either output failed to open, so one test below covers both.
    FILE* second = first != NULL ? TvOpenOutput(TV_TRACES_LIVE, "w") : NULL;
    if (second == NULL) {
        TvCloseDecodeFiles(first, NULL);
        return;
    }
    char header[TV_LINE_CHARS] = "";
    char printed[TV_LINE_CHARS] = "";
    char version[TV_LINE_CHARS];
    char timeText[40] = "";
    for (;;) {
        // Section start: every active slot reads its header, then its first record.
        BOOL active = FALSE;
        for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s) {
            TvSlotFile* slot = &TvSlots[s];
            if (!slot->Active)
                continue;
            if (!TvReadLine(slot->File, slot->Line, sizeof slot->Line)) {
                slot->Active = 0;
                slot->Pending = 0;
                continue;
            }
            // Every slot's file received every header line, so the active slots all stand at the
            // same header and the last copy serves for all of them.
            strcpy(header, slot->Line);
            // A slot without records in this section meets the next header or the end of its file,
            // and is then not pending.
            TvReadSlotLine(slot);
            active = active || slot->Active;
        }
        if (!active)
            break;
        TvHeaderDriverVersion(header, version, sizeof version);
        TvDecodeVersion = TvHeaderTraceVersion(header);
        BOOL decodable = TvDecodeTextMode || TvCheckMessageFileVersion(version);
        BOOL pending = FALSE;
        for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s)
            pending = pending || TvSlots[s].Pending;
        // A header with no records behind it prints nothing.
        if (!pending)
            continue;
        // Consecutive sections with identical headers share one heading, and also one notice if
        // they cannot be decoded.
        if (strcmp(header, printed) != 0) {
            fprintf(first, "\n%s\n", header);
            fprintf(second, "\n%s\n", header);
            strcpy(printed, header);
            if (!decodable) {
                fputs(
                    "*** This section of trace logs not decoded due to missing or mismatched message file ***\n",
                    first);
                fputs(
                    "*** This section of trace logs not decoded due to missing or mismatched message file ***\n",
                    second);
            }
        }
        // Merge by time text; on equal texts the lower slot wins.
        for (;;) {
            int chosen = -1;
            char best[40] = "9999/99/99 99:99:99.999";
            for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s) {
                if (!TvSlots[s].Pending)
                    continue;
                TvRawLineTimestamp(TvSlots[s].Line, timeText);
                if (chosen < 0 || strcmp(timeText, best) < 0) {
                    if (chosen < 0 || strcmp(timeText, best) < 0)
                        strcpy(best, timeText);
                    chosen = (int)s;
                }
            }
            if (chosen < 0)
                break;
            TvSlotFile* slot = &TvSlots[chosen];
            // Records of a section that cannot be decoded are still read and dropped, so that
            // every slot reaches the next header.
            if (decodable)
                TvDecodeTraceRecord(first, second, slot->Line, strlen(slot->Line), FALSE);
            // Reading ahead clears Pending at the end of the section; once no slot is pending,
            // nothing is chosen and the merge ends.
            TvReadSlotLine(slot);
        }
    }
    TvCloseDecodeFiles(first, second);
}

// Decodes the appended log, and so every capture still kept in it, rather than only the latest
// one.
void TvDecodeAndReportTrace(void) {
    TvDecodeRawTraceLog("tvrawdat.log");
    printf("\nDriver trace is saved in %s\n", TV_TRACES);
}

// Writes one dump file per slot, tvfwdump_03.txt for slot 3. There is no merge by time and no
// check of the message file's driver version; a header line only sets the trace version.
void TvExtractFwDumpFromTrace(const char* Path) {
    TvDecodeTextMode = TvTraceTextMode;
    if (!TvSplit(Path != NULL ? Path : "tvrawliv.log")) {
        TvCloseDecodeFiles(NULL, NULL);
        return;
    }
    if (!TvDecodeTextMode && !TvOpenMessageFile()) {
        TvCloseDecodeFiles(NULL, NULL);
        return;
    }
    for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s) {
        TvSlotFile* slot = &TvSlots[s];
        if (slot->Name[0] == 0)
            continue;
        slot->File = fopen(slot->Name, "r");
        if (slot->File == NULL) {
            printf("File %s open to read failed %d", slot->Name, (int)GetLastError());
            break;
        }
        char name[32];
        _snprintf(name, sizeof name, "%s_%02d.txt", "tvfwdump", (int)s);
        FILE* dump = TvOpenOutput(name, "w");
        // The record decoder needs a second output; this one is rewritten for each slot and
        // deleted at the end.
        FILE* dummy = dump != NULL ? TvOpenOutput("dummy.log", "w") : NULL;
        if (dummy == NULL) {
            if (dump != NULL)
                fclose(dump);
            // Leaves the loop for the shared cleanup below, which closes this slot's file and
            // removes the remaining temporary files.
            break;
        }
        // Reset for each slot, so a dump that lacks its end marker does not carry over into the
        // next slot's file.
        TvDumpStarted = 0;
        char line[TV_LINE_CHARS];
        while (TvReadLine(slot->File, line, sizeof line)) {
            if (strstr(line, TV_HEADER_KEY) != NULL)
                TvDecodeVersion = TvHeaderTraceVersion(line);
            else
                TvDecodeTraceRecord(dump, dummy, line, strlen(line), TRUE);
        }
        fclose(dump);
        fclose(dummy);
        fclose(slot->File);
        // With the handle and the name cleared, the final cleanup does not close or remove this
        // slot's file again.
        slot->File = NULL;
        remove(slot->Name);
        slot->Name[0] = 0;
    }
    remove("dummy.log");
    TvCloseDecodeFiles(NULL, NULL);
}
