// Driver trace capture: the trace-ring images of every adapter, polled ten times a second over
// WMI or IOCTL until a key is pressed, written record by record as raw lines to tvrawdat.log
// (appended) and tvrawliv.log (rewritten). Owns the capture state and the trace port table.
#include "tvfc/tvfc.h"

// Turns the binary trace ring of each adapter into text lines that the decoder can read back. A
// capture starts in the WMI or the IOCTL entry function, which first merges every adapter's
// parameters into the shared state below and then sets the mode flag. ProcessGetRawData relies on
// both: it opens the two logs, writes their headers and polls until a key is hit or an IOCTL poll
// asks to stop. Each poll hands a ring image to TvWriteRawTraceRecords, which walks it and writes
// every complete record to both logs.
FILE* TvRawDatFile;
FILE* TvRawLivFile;
// Largest ring size merged so far; one request buffer of this size serves every IOCTL port.
ULONG TvTraceRingBytes;
ULONG TvTraceVersion;
UCHAR TvTraceTextMode;
// When zero, the appended log gets no header line, while the rewritten log still gets one.
UCHAR TvTraceHeaderFlag = 1;
ULONG TvTraceRecordCount;
static ULONG64 TvTraceBaseTime;
static UCHAR TvTraceSupported;
static UCHAR TvTraceWmiMode;
static char TvTraceDriverVersion[256];
// Filled from index 0 without gaps, NULL meaning unused; the index is the slot number written in
// raw lines.
static HANDLE TvTracePortTable[TV_MAX_INSTANCES];

#define TV_RAW_LINE_CHARS 510  // a raw line fits the decoder's line buffer, newline included
#define TV_RAW_DAT "tvrawdat.log"
#define TV_RAW_LIV "tvrawliv.log"
#define TV_INIT_PARAMS_REPLY 32
#define TV_TRACE_POLL_MS 100

// Assembles the bytes lowest first at any alignment: 78 56 34 12 gives 0x12345678.
static ULONG TvLe32(const UCHAR* p) {
    return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
}

// Merges one adapter's trace parameters into the capture state.
static void TvMergeInitParams(const UCHAR* Data, ULONG Size) {
    // A reply too short for the structure changes nothing, so it does not mark tracing as
    // supported either.
    if (Size < sizeof(TvTraceInitParams))
        return;
    TvTraceInitParams p;
    memcpy(&p, Data, sizeof p);
    // Only the ring size is a maximum; base time, version and text mode are those of the last
    // adapter merged.
    if (p.RingBytes > TvTraceRingBytes)
        TvTraceRingBytes = p.RingBytes;
    TvTraceBaseTime = (ULONG64)p.BaseTimeHigh << 32 | p.BaseTimeLow;
    TvTraceVersion = p.Version;
    TvTraceTextMode = (p.Flags & TV_TRACE_INIT_TEXT_MODE) ? 1 : 0;
    TvTraceSupported = 1;
}

void TvDeleteTraceFiles(void) {
    remove(TV_RAW_DAT);
    remove(TV_RAW_LIV);
    remove("tvtraces.txt");
    remove("tvtrcliv.txt");
}

// The decoder finds the section, versions and text mode by searching for these key words, so their
// spelling is part of the log format. The formatted time already ends in a blank, which separates
// it from DriverVersion.
void TvWriteRawLogHeader(FILE* File, ULONG64 BaseTime, const char* DriverVersion,
                         ULONG TraceVersion) {
    char time[40];
    TvFormatFileTime(BaseTime, time);
    fprintf(File, "%s: (%08x %08x) %s%s: %s %s: %d%s%s\n", "DriverBaseTimestamp",
            (unsigned)(BaseTime >> 32), (unsigned)BaseTime, time, "DriverVersion", DriverVersion,
            "TraceVersion", (int)TraceVersion, TvTraceTextMode ? " " : "",
            TvTraceTextMode ? "NoMsgFile" : "");
    fflush(File);
}

// Flushes after each record, so lines already taken from a ring do not wait in the stream buffer
// if the capture is interrupted.
static void TvWriteRawLine(FILE* First, FILE* Second, const char* Line) {
    fputs(Line, First);
    fflush(First);
    fputs(Line, Second);
    fflush(Second);
}

// Appends the text of a record's payload: up to its first zero byte, newlines other than a final
// one written as the two characters backslash and n, so the line stays one line.
static size_t TvAppendRecordText(char* Line, size_t Used, const UCHAR* Text, size_t Length) {
    size_t end = 0;
    while (end < Length && Text[end] != 0)
        ++end;
    BOOL trailing = end != 0 && Text[end - 1] == '\n';
    size_t body = trailing ? end - 1 : end;
    // The margin of three leaves room for a two-character escape and the newline: entered with
    // Used at 506, an escape brings it to 508, the newline to 509, and the zero lands at index
    // 509.
    for (size_t i = 0; i < body && Used + 3 < TV_RAW_LINE_CHARS; ++i) {
        if (Text[i] == '\n') {
            Line[Used++] = '\\';
            Line[Used++] = 'n';
        } else {
            Line[Used++] = (char)Text[i];
        }
    }
    Line[Used++] = '\n';
    Line[Used] = 0;
    return Used;
}

// The image starts with two dword indexes, the first unread word and the word after the last one
// written, followed by the ring. The walk goes from one to the other, wrapping at the end, and
// looks for the marker that starts each record.
void TvWriteRawTraceRecords(const UCHAR* Image, ULONG ImageBytes, FILE* First, FILE* Second,
                            ULONG Slot, ULONG RingBytes) {
    if (ImageBytes < TV_TRACE_IMAGE_HEADER)
        return;
    // The walk is bounded by this image's own words, whatever size other adapters reported.
    ULONG n = (ImageBytes - TV_TRACE_IMAGE_HEADER) / 4;
    // A RingBytes of 4096 allows 1024 dwords, but an image carrying only 512 is walked as 512.
    if (RingBytes / 4 < n)
        n = RingBytes / 4;
    const ULONG first = TvLe32(Image);
    const ULONG next = TvLe32(Image + 4);
    const UCHAR* ring = Image + TV_TRACE_IMAGE_HEADER;
    if (first == next)
        return;
    // With both indexes below n, TV_WRAP keeps every read inside the image and is bound to reach
    // next, which ends the walk.
    if (first >= n || next >= n) {
        TvPrintMessage(FALSE,
                       "TvWriteRawTraceRecords: slot %d first 0x%x next 0x%x outside %u dwords\n",
                       (int)Slot, (unsigned)first, (unsigned)next, (unsigned)n);
        return;
    }
#define TV_RING(i) TvLe32(ring + (size_t)(i)*4)
#define TV_WRAP(i) ((i) + 1 == n ? 0 : (i) + 1)
    ULONG i = first;
    while (i != next) {
        // Steps word by word to the next marker, which also skips whatever a record holds beyond
        // the payload limit.
        if (TV_RING(i) != TV_TRACE_MARKER) {
            i = TV_WRAP(i);
            continue;
        }
        char line[TV_RAW_LINE_CHARS + 2];
        size_t used = (size_t)sprintf(line, "%02d %08x ", (int)Slot, TV_TRACE_MARKER);
        i = TV_WRAP(i);
        // This is the index of the last header word, not a count: 2 means three words, and a wide
        // adapter with a timestamp makes it 5, so six words. It grows inside the loop once the
        // flags word is read.
        ULONG words = 2;  // flags, sequence, adapter high; then the optional ones
        ULONG flags = 0;
        BOOL cut = FALSE;
        for (ULONG h = 0; h <= words; ++h) {
            if (i == next) {
                cut = TRUE;  // the header runs past what the driver wrote
                break;
            }
            ULONG value = TV_RING(i);
            if (h == 0) {
                flags = value;
                words += (flags & TV_TRACE_FLAG_WIDE_ADAPTER) ? 1 : 0;
                words += (flags & TV_TRACE_FLAG_TIMESTAMP) ? 2 : 0;
            }
            used += (size_t)sprintf(line + used, "%08x ", (unsigned)value);
            i = TV_WRAP(i);
        }
        if (cut) {
            TvPrintMessage(FALSE, "TvWriteRawTraceRecords: slot %d record header cut at 0x%x\n",
                           (int)Slot, (unsigned)next);
            return;
        }
        ++TvTraceRecordCount;
        printf("\r%d", (int)TvTraceRecordCount);
        // The header was complete but nothing follows it, so the record is written without a
        // payload and the walk is over.
        if (i == next) {
            line[used++] = '\n';
            line[used] = 0;
            TvWriteRawLine(First, Second, line);
            return;
        }
        ULONG limit = TvTraceTextMode ? TV_TRACE_TEXT_WORDS : TV_TRACE_ARG_WORDS;
        ULONG payload[TV_TRACE_TEXT_WORDS + 1];
        ULONG taken = 0;
        // The payload has no length of its own; it ends at the limit, at next, or at a word equal
        // to the marker, which is left for the outer loop.
        while (taken < limit && i != next && TV_RING(i) != TV_TRACE_MARKER) {
            payload[taken++] = TV_RING(i);
            i = TV_WRAP(i);
        }
        if (TvTraceTextMode) {
            UCHAR text[TV_TRACE_TEXT_WORDS * 4];
            // Puts the characters back in ring order: the word 0x64636261 becomes "abcd".
            for (ULONG w = 0; w < taken; ++w) {
                text[w * 4] = (UCHAR)payload[w];
                text[w * 4 + 1] = (UCHAR)(payload[w] >> 8);
                text[w * 4 + 2] = (UCHAR)(payload[w] >> 16);
                text[w * 4 + 3] = (UCHAR)(payload[w] >> 24);
            }
            used = TvAppendRecordText(line, used, text, taken * 4);
        } else {
            // Every field is eight digits and a blank, nine characters, a width the decoder uses
            // to locate and count fields.
            for (ULONG w = 0; w < taken; ++w)
                used += (size_t)sprintf(line + used, "%08x ", (unsigned)payload[w]);
            line[used++] = '\n';
            line[used] = 0;
        }
        TvWriteRawLine(First, Second, line);
    }
#undef TV_RING
#undef TV_WRAP
}

// Asks the first port in the table, so TvOpenTracePorts must have run. The version is emptied
// first and stays empty on failure.
BOOL TvQueryDriverVersionIoctl(void) {
    TvTraceDriverVersion[0] = 0;
    HANDLE port = INVALID_HANDLE_VALUE;
    for (ULONG s = 0; s < TV_MAX_INSTANCES && port == INVALID_HANDLE_VALUE; ++s)
        port = TvTracePortTable[s] != NULL ? TvTracePortTable[s] : INVALID_HANDLE_VALUE;
    UCHAR buffer[TV_EXT_HEADER_BYTES + TV_DRIVER_REPLY_BYTES];
    TvBuildExtRequest(buffer, sizeof buffer, EXT_CC_QUERY, EXT_SC_QUERY_DRIVER);
    if (port == INVALID_HANDLE_VALUE || !TvSendExtRequest(port, buffer, sizeof buffer) ||
        ((TvExtIoctlRequest*)buffer)->Status != 0) {
        printf("TraceUtil: EXT_SC_QUERY_DRIVER failed\n");
        return FALSE;
    }
    memcpy(TvTraceDriverVersion, buffer + TV_EXT_HEADER_BYTES, TV_DRIVER_VERSION_BYTES);
    // The version is copied as a fixed-size block, so the terminator is added here.
    TvTraceDriverVersion[TV_DRIVER_VERSION_BYTES] = 0;
    return TRUE;
}

// Keeps the ports that answer the parameter request with status 0, packed in port order: if only
// ports 2 and 5 answer, they become slots 0 and 1. The table is reset without closing handles, so
// an earlier set must already have been closed.
void TvOpenTracePorts(void) {
    ULONG kept = 0;
    for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s)
        TvTracePortTable[s] = NULL;
    for (ULONG port = 0; port < TV_MAX_PORTS; ++port) {
        HANDLE h = TvOpenScsiPort(port);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        UCHAR buffer[TV_EXT_HEADER_BYTES + TV_INIT_PARAMS_REPLY];
        TvBuildExtRequest(buffer, sizeof buffer, IOCTL_PQM_CC_GET_TRACE_INIT_PARAMS, 0);
        ((TvExtIoctlRequest*)buffer)->ResponseLen = TV_INIT_PARAMS_REPLY;
        if (TvSendExtRequest(h, buffer, sizeof buffer) &&
            ((TvExtIoctlRequest*)buffer)->Status == 0) {
            TvMergeInitParams(buffer + TV_EXT_HEADER_BYTES, TV_INIT_PARAMS_REPLY);
            if (kept < TV_MAX_INSTANCES) {
                TvTracePortTable[kept++] = h;
                continue;
            }
        }
        // Reached by every opened port that was not kept; the continue above leaves a kept handle
        // open.
        CloseHandle(h);
    }
}

// Each entry is set to NULL after closing, so a second call, as from TvCloseOpenStreams, does
// nothing.
void TvCloseTracePorts(void) {
    for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s) {
        if (TvTracePortTable[s] != NULL)
            CloseHandle(TvTracePortTable[s]);
        TvTracePortTable[s] = NULL;
    }
}

// Can be called at different stages of a capture, as each stream, port and the COM session is
// tested before it is released.
void TvCloseOpenStreams(void) {
    if (TvRawDatFile != NULL)
        fclose(TvRawDatFile);
    if (TvRawLivFile != NULL)
        fclose(TvRawLivFile);
    TvRawDatFile = NULL;
    TvRawLivFile = NULL;
    TvCloseTracePorts();
    if (TvComFlags & 1)
        TvReleaseCOM();
}

// Needs TvInstanceTable filled. Parameters are read in a COM session of their own, which ends
// before ProcessGetRawData opens the next.
int TvCaptureTraceWmi(void) {
    if (TvInitCOM() == 0) {
        for (ULONG s = 0; s < TV_MAX_INSTANCES; ++s) {
            if (TvInstanceTable[s][0] == 0)
                continue;
            PUCHAR data = NULL;
            ULONG size = 0;
            if (TvWmiGetTraceBufferInitParams(TvInstanceTable[s], &data, &size) == 0)
                TvMergeInitParams(data, size);
            free(data);
        }
        TvReleaseCOM();
    }
    if (!TvTraceSupported) {
        printf("Wmi trace buffer not supported\n");
        return 1;
    }
    printf("Capturing... Hit any key to stop\n");
    TvInstallInterruptHandlers();
    TvTraceWmiMode = 1;
    ProcessGetRawData();
    return 0;
}

BOOL TvCaptureTraceIoctl(void) {
    TvOpenTracePorts();
    // The table has no gaps, so an empty first entry means that no port answered.
    if (TvTracePortTable[0] == NULL) {
        printf("Ioctl trace buffer not supported\n");
    } else {
        printf("Capturing... Hit any key to stop\n");
        TvInstallInterruptHandlers();
        TvTraceWmiMode = 0;
        ProcessGetRawData();
    }
    TvCloseTracePorts();
    return TRUE;
}

// One IOCTL poll of every kept port; FALSE when the capture is to end.
static BOOL TvPollIoctl(PUCHAR Request, ULONG Size) {
    TvExtIoctlRequest* r = (TvExtIoctlRequest*)Request;
    for (ULONG slot = 0; slot < TV_MAX_INSTANCES; ++slot) {
        if (TvTracePortTable[slot] == NULL)
            continue;
        // The reply arrives in the request buffer, so the request is built anew for each port.
        TvBuildExtRequest(Request, Size, IOCTL_PQM_CC_GET_TRACE_BUFFER, 0);
        r->ResponseLen = TvTraceRingBytes;
        if (!TvSendExtRequest(TvTracePortTable[slot], Request, Size))
            continue;
        if (r->Status != 0) {
            printf("IOCTL_PQM_CC_GET_TRACE_BUFFER failed with pExtIoctl->Status %x", r->Status);
            printf("\n");
            return FALSE;
        }
        // The image is what the driver says it returned, within the buffer.
        ULONG room = Size - TV_EXT_HEADER_BYTES;
        // Compared by subtraction, because adding the header length to a ResponseLen near
        // 0xFFFFFFFF would wrap to a small number.
        ULONG image = r->ResponseLen <= room - TV_TRACE_IMAGE_HEADER
                          ? r->ResponseLen + TV_TRACE_IMAGE_HEADER
                          : room;
        TvWriteRawTraceRecords(Request + TV_EXT_HEADER_BYTES, image, TvRawDatFile, TvRawLivFile,
                               slot, TvTraceRingBytes);
        // This detail status ends the capture, but only after the slot's records have been
        // written.
        if (r->DetailStatus == 1)
            return FALSE;
    }
    return TRUE;
}

// A slot that fails is passed over; unlike the IOCTL poll, this one cannot end the capture.
static void TvPollWmi(void) {
    for (ULONG slot = 0; slot < TV_MAX_INSTANCES; ++slot) {
        PUCHAR data = NULL;
        ULONG size = 0;
        if (TvWmiGetTraceBuffer(slot, &data, &size) == 0)
            TvWriteRawTraceRecords(data, size, TvRawDatFile, TvRawLivFile, slot, TvTraceRingBytes);
        free(data);
    }
}

// Runs the capture in the mode the caller has set. Returns 1 when a log does not open, otherwise
// 0.
int ProcessGetRawData(void) {
    if (TvTraceWmiMode) {
        TvTraceDriverVersion[0] = 0;
        if (TvInitCOM() == 0) {
            TvAdapterAttributes* attributes = (TvAdapterAttributes*)malloc(sizeof *attributes);
            if (attributes != NULL &&
                TvReadAdapterAttributes(TvServices, TvInstanceTable[0], attributes))
                strcpy(TvTraceDriverVersion, attributes->DriverVersion);
            free(attributes);
            TvReleaseCOM();
        }
    } else if (TvTraceHeaderFlag) {
        TvQueryDriverVersionIoctl();
    }
    TvRawDatFile = fopen(TV_RAW_DAT, "a");
    if (TvRawDatFile == NULL) {
        printf("File %s open to append failed %d", TV_RAW_DAT, (int)GetLastError());
        printf("\n");
        return 1;
    }
    TvRawLivFile = fopen(TV_RAW_LIV, "w");
    if (TvRawLivFile == NULL) {
        printf("File %s open to write failed %d", TV_RAW_LIV, (int)GetLastError());
        printf("\n");
        fclose(TvRawDatFile);
        // Cleared so that TvCloseOpenStreams does not close the stream a second time.
        TvRawDatFile = NULL;
        return 1;
    }
    if (TvTraceHeaderFlag)
        TvWriteRawLogHeader(TvRawDatFile, TvTraceBaseTime, TvTraceDriverVersion, TvTraceVersion);
    TvWriteRawLogHeader(TvRawLivFile, TvTraceBaseTime, TvTraceDriverVersion, TvTraceVersion);

    PUCHAR request = NULL;
    ULONG size = 0;
    BOOL polling = TRUE;
    if (!TvTraceWmiMode) {
        // The limit keeps 124 plus the ring size from wrapping in 32 bits. Above it no request is
        // allocated, polling is FALSE and the loop does not run.
        if (TvTraceRingBytes <= 0xFFFF0000u - 124) {
            size = 124 + TvTraceRingBytes;
            request = (PUCHAR)malloc(size);
        }
        polling = request != NULL;
    } else if (TvInitCOM() != 0) {
        printf("ProcessGetRawData: TvInitCOM failed\n");
    }
    // The key is only detected, not read, so it stays in the console input.
    while (polling && !_kbhit()) {
        Sleep(TV_TRACE_POLL_MS);
        if (TvTraceWmiMode)
            TvPollWmi();
        else
            polling = TvPollIoctl(request, size);
    }
    if (TvTraceWmiMode) {
        if (TvComFlags & 1)
            TvReleaseCOM();
    } else {
        free(request);
    }
    fclose(TvRawDatFile);
    fclose(TvRawLivFile);
    TvRawDatFile = NULL;
    TvRawLivFile = NULL;
    return 0;
}
