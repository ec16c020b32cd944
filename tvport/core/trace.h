// Debug points, the trace rings and the software-tracing line. Every debug point writes one
// binary record into the adapter's trace ring and one text line to software tracing. The ring
// header and the record are an external format (read by the tvfc utility). Writers take no
// lock: they run at every IRQL up to DIRQL and may interleave.
#pragma once

#include "tvport/core/textlib.h"

// ---- ring header (160 bytes, little-endian; the data dwords follow) ---------------------------
#define TV_TRACE_MARKER_RUNNING 0x93874625
#define TV_TRACE_MARKER_STOPPED 0x93874626
#define TV_TRACE_VERSION 100
#define TV_TRACE_TEXT_MODE 0x00010000  // in VersionFlags: records carry formatted text
#define TV_TRACE_QUEUE_SHIFT 20        // in VersionFlags: queue index of a per-queue ring
#define TV_TRACE_HEADER_WORD5 2
#define TV_TRACE_VERSION_BYTES 10
#define TV_TRACE_INLINE_DWORDS 1024
#define TV_TRACE_BLOCK_EXTRA 288  // allocated block = dwords × 4 + header + 128 spare
#define TV_TRACE_DEFAULT_DWORDS 32768
#define TV_TRACE_SMALL_DWORDS 4096  // two processors or fewer
#define TV_TRACE_MIN_DWORDS 1024
#define TV_TRACE_MAX_DWORDS 131072
#define TV_TRACE_CHUNK_BYTES 0xF800  // hand-out chunk size

struct TvTraceBuffer {
    ULONG Marker;        // 0
    ULONG RingBytes;     // 4: data size in bytes
    ULONG LoadTimeHigh;  // 8
    ULONG LoadTimeLow;   // 12
    ULONG VersionFlags;  // 16: version 100, text-mode bit 16, queue index in bits 20-31
    ULONG Word5;         // 20: always 2
    UCHAR DriverVersion[TV_TRACE_VERSION_BYTES];  // 24 (not in per-queue rings)
    UCHAR Reserved[118];                          // 34
    ULONG First;                                  // 152: index of the oldest valid dword
    ULONG Next;                                   // 156: index at which the next dword is written
};
static_assert(sizeof(TvTraceBuffer) == 160, "trace ring header is 160 bytes");
static_assert(FIELD_OFFSET(TvTraceBuffer, RingBytes) == 4);
static_assert(FIELD_OFFSET(TvTraceBuffer, LoadTimeHigh) == 8);
static_assert(FIELD_OFFSET(TvTraceBuffer, LoadTimeLow) == 12);
static_assert(FIELD_OFFSET(TvTraceBuffer, VersionFlags) == 16);
static_assert(FIELD_OFFSET(TvTraceBuffer, Word5) == 20);
static_assert(FIELD_OFFSET(TvTraceBuffer, DriverVersion) == 24);
static_assert(FIELD_OFFSET(TvTraceBuffer, Reserved) == 34);
static_assert(FIELD_OFFSET(TvTraceBuffer, First) == 152);
static_assert(FIELD_OFFSET(TvTraceBuffer, Next) == 156);

// ---- trace record (a run of dwords appended to one ring) --------------------------------------
#define TV_TRACE_RECORD_MARKER 0x4E525654  // the bytes "TVRN"
#define TV_TRACE_FLAG_ADAPTER 0x80000000   // dwords 3-4 hold the adapter-record address
#define TV_TRACE_FLAG_TIME 0x40000000      // dwords 5-6 hold the time stamp
#define TV_TRACE_FLAG_QUEUE 0x20000000     // per-queue record; bits 0-11 the queue index
#define TV_TRACE_RECORD_DWORDS 230         // assembly buffer: 920 bytes
#define TV_TRACE_TEXT_BYTES 256            // text payload, terminator included

struct TvTraceRecord {
    ULONG Marker;
    ULONG Flags;
    ULONG Sequence;
    ULONG AdapterHigh;
    ULONG AdapterLow;
    ULONG TimeHigh;  // only with TV_TRACE_FLAG_TIME
    ULONG TimeLow;
};
static_assert(sizeof(TvTraceRecord) == 28);

// Software-tracing message numbers and the flag the debug-print lines are sent under.
#define TV_WPP_MESSAGE_DBGPRINT 11
#define TV_WPP_MESSAGE_QUEUE 12
#define TV_WPP_FLAG_DEBUG_PRINT 0x00000001
#define TV_DBGPRINT_LINE_BYTES 255

// One record of the debug point into the adapter's ring: nothing for a NULL adapter or while a
// firmware dump is being captured. Text or packed payload by the adapter's text-mode bit.
VOID TvWriteTraceRecord(TvDeviceExtension* Adapter, PCSTR Format, const TvArgs* Args);
// The per-queue variant: a text record into the queue's own ring when per-queue rings are in
// use and the queue index is above 0, else into the adapter's ring; also sends the text line.
VOID TvWriteQueueTraceRecord(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PCSTR Format,
                             const TvArgs* Args);
// The text line: "Tv<tag>:<adapter address> " and the message, at most 255 bytes, sent to
// software tracing when the driver's provider is registered.
VOID TvDbgPrint(TvDeviceExtension* Adapter, PCSTR Format, const TvArgs* Args);
// Appends dwords to the adapter's current ring (allocated when present, else inline).
VOID TvAppendTraceRing(TvDeviceExtension* Adapter, const ULONG* Dwords, USHORT Count);
// Marks every queue's ring running (TRUE) or stopped (FALSE) when per-queue rings are in use.
VOID TvStampQueueTraceMarkers(TvDeviceExtension* Adapter, BOOLEAN Running);

// Writes a ring header: marker running, size, load time, version flags, 2 and, unless
// per-queue, the driver version; first and next 0.
VOID TvWriteTraceHeader(TvTraceBuffer* Header, ULONG RingBytes, ULONG VersionFlags,
                        BOOLEAN WithVersion);
// Start of find-adapter: the inline ring, empty and running, in the adapter's text mode.
VOID TvInitInlineTraceRing(TvDeviceExtension* Adapter);
// Hands the adapter an allocated ring: Block holds Dwords × 4 + 288 bytes from pool. Copies the
// inline ring's valid dwords in ring order (first to next) to its start, writes its header,
// marks the inline ring stopped and records the hand-out sizes. PASSIVE (find-adapter, restart).
VOID TvInstallTraceRing(TvDeviceExtension* Adapter, PVOID Block, ULONG Dwords);
// Records the hand-out values of the ring in use (size, chunk size and count, last chunk).
VOID TvRecordTraceHandout(TvDeviceExtension* Adapter);
// Per-queue rings are in use: more than one request queue, no shared request queue, bio-only.
BOOLEAN TvPerQueueTraceActive(TvDeviceExtension* Adapter);

// The debug point: level test, then the record, then the line, with the same arguments.
template <typename... A>
FORCEINLINE VOID TvDebug(USHORT Level, TvDeviceExtension* Adapter, PCSTR Format, A... Args) {
    if (TvDriver.DebugLevel < Level) {
        return;
    }
    const ULONG64 slots[sizeof...(A) + 1] = {TvArgSlot(Args)..., 0};
    const TvArgs args = {slots, (ULONG)sizeof...(A)};
    TvWriteTraceRecord(Adapter, Format, &args);
    TvDbgPrint(Adapter, Format, &args);
}

// The one trace of a stand-in for a routine whose work has not landed: "Name: not built".
VOID TvNotBuilt(TvDeviceExtension* Adapter, PCSTR Name);

// The per-queue debug point.
template <typename... A>
FORCEINLINE VOID TvDebugQueue(USHORT Level, TvDeviceExtension* Adapter, TvQueueDescriptor* Queue,
                              PCSTR Format, A... Args) {
    if (TvDriver.DebugLevel < Level) {
        return;
    }
    const ULONG64 slots[sizeof...(A) + 1] = {TvArgSlot(Args)..., 0};
    const TvArgs args = {slots, (ULONG)sizeof...(A)};
    TvWriteQueueTraceRecord(Adapter, Queue, Format, &args);
}
