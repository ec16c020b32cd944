// Debug-point output: trace records into the inline, allocated and per-queue rings, the text
// line to software tracing, the ring markers and the inline-to-allocated hand-over. Runs at any
// IRQL up to DIRQL without a lock; reads the adapter's mode bits, writes only ring memory, the
// ring positions and the busy marker.
#include "tvport/core/devext.h"
#include "tvport/core/queues.h"
#include "tvport/core/tv2xver.h"

namespace {

// Appends Count dwords to one ring. The positions are read and checked against the ring size
// before each store, so writers that interleave may mix their records but never store outside
// the ring. A full ring keeps Size - 1 dwords; the oldest dwords are overwritten one by one.
VOID TvAppendToRing(TvTraceBuffer* Header, PULONG Data, ULONG Size, const ULONG* Dwords,
                    ULONG Count) {
    volatile ULONG* first = &Header->First;
    volatile ULONG* next = &Header->Next;
    for (ULONG i = 0; i < Count; i++) {
        ULONG at = *next;
        ULONG oldest = *first;
        if (at >= Size) {
            at = 0;
        }
        if (oldest >= Size) {
            oldest = 0;
        }
        Data[at] = Dwords[i];
        at = at + 1 == Size ? 0 : at + 1;
        if (at == oldest) {
            oldest = oldest + 1 == Size ? 0 : oldest + 1;
        }
        *next = at;
        *first = oldest;
    }
}

// Fills the record header; returns its length in dwords (5, or 7 with a time stamp).
ULONG TvFillRecordHeader(TvDeviceExtension* Adapter, ULONG* Record, ULONG ExtraFlags,
                         BOOLEAN Increment) {
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    TvTraceRecord* header = (TvTraceRecord*)Record;
    const ULONG64 address = (ULONG64)(ULONG_PTR)Adapter;
    header->Marker = TV_TRACE_RECORD_MARKER;
    header->Flags = TV_TRACE_FLAG_ADAPTER | ExtraFlags;
    header->Sequence = Increment ? ++TvDriver.Sequence : TvDriver.Sequence;
    header->AdapterHigh = (ULONG)(address >> 32);
    header->AdapterLow = (ULONG)address;
    if (TvDriver.TimeStampLog == 0) {
        return 5;
    }
    header->Flags |= TV_TRACE_FLAG_TIME;
    header->TimeHigh = (ULONG)((ULONG64)now.QuadPart >> 32);
    header->TimeLow = (ULONG)now.QuadPart;
    return 7;
}

// Text payload at dword Offset; returns the record length, or 0 when the text did not fit.
ULONG TvFillTextPayload(ULONG* Record, ULONG Offset, PCSTR Format, const TvArgs* Args) {
    PCHAR text = (PCHAR)(Record + Offset);
    const ULONG length = TvVsnprintf(text, TV_TRACE_TEXT_BYTES, Format, Args);
    if (length == 0xFFFFFFFF) {
        return 0;
    }
    return Offset + (length + 1 + 3) / 4;
}

// Packed payload: the arguments in the order of the format's conversions, the record cut at
// 230 dwords. "%%" keeps its one dword (0) and takes no argument.
ULONG TvFillPackedPayload(ULONG* Record, ULONG Offset, PCSTR Format, const TvArgs* Args) {
    ULONG n = Offset;
    ULONG used = 0;
    CHAR conversion = 0;
    PCSTR p = Format;
    while (n < TV_TRACE_RECORD_DWORDS && (p = TvScanFormatConversion(p, &conversion)) != nullptr) {
        if (*p == '%') {
            Record[n++] = 0;
            p++;
            continue;
        }
        ULONG64 value = 0;
        if (Args != nullptr && used < Args->Count) {
            value = Args->Slots[used];
        }
        used++;
        p++;
        if (conversion == 'p') {
            Record[n++] = (ULONG)(value >> 32);
            if (n < TV_TRACE_RECORD_DWORDS) {
                Record[n++] = (ULONG)value;
            }
        } else if (conversion == 's') {
            PCSTR text = (PCSTR)(ULONG_PTR)value;
            PUCHAR bytes = (PUCHAR)(Record + n);
            const ULONG room = (TV_TRACE_RECORD_DWORDS - n) * 4;
            ULONG length = 0;
            while (text != nullptr && text[length] != 0 && length < room) {
                bytes[length] = (UCHAR)text[length];
                length++;
            }
            ULONG dwords = (length + 1 + 3) / 4;  // terminator and padding: the buffer is zeroed
            n = n + dwords > TV_TRACE_RECORD_DWORDS ? TV_TRACE_RECORD_DWORDS : n + dwords;
        } else {
            Record[n++] = (ULONG)value;
        }
    }
    return n;
}

// The text line with the given family tag (NULL: no adapter, no prefix), sent as message
// number Message when the driver's software-tracing provider is registered.
VOID TvSendLine(TvDeviceExtension* Adapter, PCSTR Tag, ULONG Message, PCSTR Format,
                const TvArgs* Args) {
    CHAR line[TV_DBGPRINT_LINE_BYTES];
    ULONG at = 0;
    if (Adapter != nullptr) {
        line[at++] = 'T';
        line[at++] = 'v';
        for (ULONG i = 0; Tag[i] != 0; i++) {
            line[at++] = Tag[i];
        }
        line[at++] = ':';
        const ULONG64 address = (ULONG64)(ULONG_PTR)Adapter;
        for (int shift = 60; shift >= 0; shift -= 4) {
            line[at++] = "0123456789ABCDEF"[(address >> shift) & 0xF];
        }
        line[at++] = ' ';
    }
    TvVsnprintf(line + at, TV_DBGPRINT_LINE_BYTES - at, Format, Args);
    if (TvDriver.TraceRegistration == nullptr) {
        return;
    }
    STOR_TRACE_NOTIFICATION notification;
    RtlZeroMemory(&notification, sizeof(notification));
    notification.Size = sizeof(notification);
    notification.Operation = StorTraceMessage;
    notification.Registration = TvDriver.TraceRegistration;
    notification.Level = Message;
    notification.Flags = TV_WPP_FLAG_DEBUG_PRINT;
    notification.Text = line;
    StorPortNotification(TraceNotification, Adapter, &notification);
}

}  // namespace

PCSTR TvFamilyTag(TvDeviceExtension* Adapter) {
    if (Adapter->ExtraFlags5 & TV_XF5_FLASH_WINDOW) {
        return "28";
    }
    if (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) {
        return "27";
    }
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) {
        return "26";
    }
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) {
        return "25";
    }
    return "24";
}

BOOLEAN TvPerQueueTraceActive(TvDeviceExtension* Adapter) {
    return Adapter->NumRqs > 1 && (Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) == 0 &&
           (Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY) != 0;
}

VOID TvAppendTraceRing(TvDeviceExtension* Adapter, const ULONG* Dwords, USHORT Count) {
    Adapter->TraceBusy = 1;
    if (Adapter->TraceRingData != nullptr) {
        TvAppendToRing(Adapter->TraceRing, Adapter->TraceRingData, Adapter->TraceRingDwords, Dwords,
                       Count);
    } else {
        TvAppendToRing(&Adapter->InlineTrace, Adapter->InlineTraceData, TV_TRACE_INLINE_DWORDS,
                       Dwords, Count);
    }
    Adapter->TraceBusy = 0;
}

VOID TvWriteTraceRecord(TvDeviceExtension* Adapter, PCSTR Format, const TvArgs* Args) {
    if (Adapter == nullptr || (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS)) {
        return;
    }
    ULONG record[TV_TRACE_RECORD_DWORDS];
    TvZeroMemory(record, sizeof(record));
    const ULONG header = TvFillRecordHeader(Adapter, record, 0, TRUE);
    const ULONG length = (Adapter->ExtraFlags & TV_XF_TEXT_MODE)
                             ? TvFillTextPayload(record, header, Format, Args)
                             : TvFillPackedPayload(record, header, Format, Args);
    if (length == 0) {
        return;  // a text that did not fit 256 bytes writes no record
    }
    TvAppendTraceRing(Adapter, record, (USHORT)length);
}

VOID TvDbgPrint(TvDeviceExtension* Adapter, PCSTR Format, const TvArgs* Args) {
    TvSendLine(Adapter, Adapter != nullptr ? TvFamilyTag(Adapter) : "", TV_WPP_MESSAGE_DBGPRINT,
               Format, Args);
}

VOID TvWriteQueueTraceRecord(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PCSTR Format,
                             const TvArgs* Args) {
    PCSTR tag = "";
    if (Adapter != nullptr) {
        tag = TvIsCachingFamily(Adapter) ? "OVQ" : TvFamilyTag(Adapter);
    }
    TvSendLine(Adapter, tag, TV_WPP_MESSAGE_QUEUE, Format, Args);
    if (Adapter == nullptr || (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS)) {
        return;
    }
    ULONG record[TV_TRACE_RECORD_DWORDS];
    TvZeroMemory(record, sizeof(record));
    const BOOLEAN ownRing =
        TvPerQueueTraceActive(Adapter) && Queue != nullptr && Queue->QueueNumber > 0;
    const ULONG header =
        ownRing ? TvFillRecordHeader(Adapter, record,
                                     TV_TRACE_FLAG_QUEUE | (Queue->QueueNumber & 0xFFF), FALSE)
                : TvFillRecordHeader(Adapter, record, 0, TRUE);
    const ULONG length = TvFillTextPayload(record, header, Format, Args);
    if (length == 0) {
        return;
    }
    if (ownRing) {
        TvAppendToRing(&Queue->TraceHeader, Queue->TraceData, TV_QD_TRACE_DWORDS, record, length);
    } else {
        TvAppendTraceRing(Adapter, record, (USHORT)length);
    }
}

VOID TvStampQueueTraceMarkers(TvDeviceExtension* Adapter, BOOLEAN Running) {
    if (!TvPerQueueTraceActive(Adapter) || TvGetQueueDescriptor(Adapter, 0) == nullptr) {
        return;
    }
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue != nullptr) {
            queue->TraceHeader.Marker = Running ? TV_TRACE_MARKER_RUNNING : TV_TRACE_MARKER_STOPPED;
        }
    }
}

VOID TvWriteTraceHeader(TvTraceBuffer* Header, ULONG RingBytes, ULONG VersionFlags,
                        BOOLEAN WithVersion) {
    TvZeroMemory(Header, sizeof(*Header));
    Header->Marker = TV_TRACE_MARKER_RUNNING;
    Header->RingBytes = RingBytes;
    Header->LoadTimeHigh = (ULONG)(TvDriver.LoadTime >> 32);
    Header->LoadTimeLow = (ULONG)TvDriver.LoadTime;
    Header->VersionFlags = VersionFlags;
    Header->Word5 = TV_TRACE_HEADER_WORD5;
    if (WithVersion) {
        TvStrCopyN((PCHAR)Header->DriverVersion, TV_DRIVER_VERSION, TV_TRACE_VERSION_BYTES);
    }
}

VOID TvInitInlineTraceRing(TvDeviceExtension* Adapter) {
    const ULONG text = (Adapter->ExtraFlags & TV_XF_TEXT_MODE) ? TV_TRACE_TEXT_MODE : 0;
    TvWriteTraceHeader(&Adapter->InlineTrace, TV_TRACE_INLINE_DWORDS * 4, TV_TRACE_VERSION | text,
                       TRUE);
    TvZeroMemory(Adapter->InlineTraceData, sizeof(Adapter->InlineTraceData));
    TvRecordTraceHandout(Adapter);
}

VOID TvInstallTraceRing(TvDeviceExtension* Adapter, PVOID Block, ULONG Dwords) {
    TV_ASSERT_IRQL(PASSIVE_LEVEL);
    TvTraceBuffer* header = (TvTraceBuffer*)Block;
    PULONG data = (PULONG)((PUCHAR)Block + sizeof(TvTraceBuffer));
    TvZeroMemory(Block, Dwords * 4 + TV_TRACE_BLOCK_EXTRA);
    const ULONG text = (Adapter->ExtraFlags & TV_XF_TEXT_MODE) ? TV_TRACE_TEXT_MODE : 0;
    TvWriteTraceHeader(header, Dwords * 4, TV_TRACE_VERSION | text, TRUE);

    // The inline ring's valid dwords, oldest first, to the start of the new ring.
    ULONG first = Adapter->InlineTrace.First % TV_TRACE_INLINE_DWORDS;
    const ULONG next = Adapter->InlineTrace.Next % TV_TRACE_INLINE_DWORDS;
    ULONG copied = 0;
    while (first != next && copied < Dwords) {
        data[copied++] = Adapter->InlineTraceData[first];
        first = first + 1 == TV_TRACE_INLINE_DWORDS ? 0 : first + 1;
    }
    header->First = 0;
    header->Next = copied == Dwords ? 0 : copied;

    Adapter->TraceRing = header;
    Adapter->TraceRingDwords = Dwords;
    Adapter->TraceRingData = data;  // last: from here on records go to the new ring
    Adapter->InlineTrace.Marker = TV_TRACE_MARKER_STOPPED;
    TvRecordTraceHandout(Adapter);
}

VOID TvRecordTraceHandout(TvDeviceExtension* Adapter) {
    const ULONG size = Adapter->TraceRingData != nullptr ? Adapter->TraceRingDwords * 4
                                                         : TV_TRACE_INLINE_DWORDS * 4;
    Adapter->TraceRingBytes = size;
    Adapter->TraceChunkBytes = TV_TRACE_CHUNK_BYTES;
    Adapter->TraceChunks = size <= TV_TRACE_CHUNK_BYTES ? 0 : size / TV_TRACE_CHUNK_BYTES + 1;
    Adapter->TraceLastChunkBytes =
        size <= TV_TRACE_CHUNK_BYTES ? size : size % TV_TRACE_CHUNK_BYTES;
}

VOID TvNotBuilt(TvDeviceExtension* Adapter, PCSTR Name) {
    TvDebug(TV_DBG_ERROR, Adapter, "%s: not built\n", Name);
}
