// The internal WMI methods of the driver's trace ring and forced dumps: the whole ring, its
// decoding values, the ring in fixed-size chunks, the ring as a stream of new dwords, and a
// firmware dump forced through a system error. The provider has checked the output room before
// any of these runs. Start-I/O context.
#include "tvport/core/mailbox.h"
#include "tvport/core/textlib.h"
#include "tvport/mgmt/ioctl.h"
#include "tvport/mgmt/wmi.h"

#define TV_WMI_STATUS_OK 0
#define TV_WMI_STATUS_ERROR 1
#define TV_WMI_STATUS_STREAM_LOST 2  // more new bytes than one transfer: the oldest were sent

#define TV_WMI_CHUNK_HEADER 28
#define TV_WMI_CHUNK_ZEROED 63496
#define TV_WMI_STREAM_HEADER 20

static ULONG TvRingBytes(TvDeviceExtension* Adapter, TvTraceBuffer** Header, PULONG* Data) {
    ULONG dwords = 0;
    TvCurrentRing(Adapter, Header, Data, &dwords);
    return dwords * 4;
}

UCHAR TvWmiGetTraceBuffer(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    const ULONG bytes = TvRingBytes(Adapter, &header, &data);
    *Size = 16 + bytes;
    RtlZeroMemory(Buffer, *Size);
    if (!TvTakeTraceRing(Adapter, Buffer + 8)) {
        FcWriteLe32(Buffer, 0, TV_WMI_STATUS_ERROR);  // an append is under way: nothing taken
        return SRB_STATUS_SUCCESS;
    }
    FcWriteLe32(Buffer, 0, TV_WMI_STATUS_OK);
    FcWriteLe32(Buffer, 4, bytes + 8);
    return SRB_STATUS_SUCCESS;
}

UCHAR TvWmiGetTraceBufferInitParams(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer,
                                    PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    *Size = 40;
    RtlZeroMemory(Buffer, 40);
    FcWriteLe32(Buffer, 4, 32);
    TvFillTraceInitParams(Adapter, Buffer + 8);
    return SRB_STATUS_SUCCESS;
}

UCHAR TvWmiForceFwDump(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    USHORT mb0 = 0;
    if (!TvGenerateSystemError(Adapter, &mb0)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvWmiForceFwDump: MBOX_CMD_GENERATE_SYSTEM_ERROR failed mbx0=%x\n", mb0);
        if (*Size >= 4) {
            FcWriteLe32(Buffer, 0, TV_WMI_STATUS_ERROR);
        }
        *Size = 0;
        return SRB_STATUS_SUCCESS;
    }
    // The forced dump is taken even after this boot's limits were reached.
    Adapter->FwDumpCount = 0;
    Adapter->SystemErrorCount = 0;
    if (*Size >= 4) {
        FcWriteLe32(Buffer, 0, TV_WMI_STATUS_OK);
        *Size = 4;
    } else {
        *Size = 0;
    }
    return SRB_STATUS_SUCCESS;
}

// ChunkSize, MaxChunks, ChunkNumber, TotalDataSize and ChunksRemainder after Status.
static VOID TvPutChunkInfo(TvDeviceExtension* Adapter, PUCHAR Buffer, ULONG ChunkBytes,
                           ULONG Chunk) {
    FcWriteLe32(Buffer, 4, ChunkBytes);
    FcWriteLe32(Buffer, 8, Adapter->TraceChunks);
    FcWriteLe32(Buffer, 12, Chunk);
    FcWriteLe32(Buffer, 16, Adapter->TraceRingBytes);
    FcWriteLe32(Buffer, 20, Adapter->TraceLastChunkBytes);
}

UCHAR TvWmiGetTraceBufferInfo(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    *Size = 24;
    RtlZeroMemory(Buffer, 24);
    TvPutChunkInfo(Adapter, Buffer, Adapter->TraceChunkBytes, 0);
    Adapter->TraceChunkNumber = 0;
    return SRB_STATUS_SUCCESS;
}

UCHAR TvWmiGetTraceBufferChunks(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    const ULONG ringBytes = TvRingBytes(Adapter, &header, &data);
    RtlZeroMemory(Buffer, TV_WMI_CHUNK_ZEROED);
    const ULONG chunk = Adapter->TraceChunkNumber++;
    ULONG chunkBytes = TV_TRACE_CHUNK_BYTES;
    ULONG more = 1;
    if (Adapter->TraceChunkNumber >= Adapter->TraceChunks) {
        Adapter->TraceChunkNumber = 0;
        chunkBytes = Adapter->TraceLastChunkBytes;
        more = 0;
    }
    // Never past the ring's end, whatever the counters hold.
    const ULONG64 from = (ULONG64)chunk * TV_TRACE_CHUNK_BYTES;
    if (from >= ringBytes) {
        chunkBytes = 0;
    } else if (from + chunkBytes > ringBytes) {
        chunkBytes = ringBytes - (ULONG)from;
    }
    TvPutChunkInfo(Adapter, Buffer, chunkBytes, chunk);
    FcWriteLe32(Buffer, 24, more);
    RtlCopyMemory(Buffer + TV_WMI_CHUNK_HEADER, (PUCHAR)data + from, chunkBytes);
    *Size = TV_WMI_CHUNK_HEADER + chunkBytes;
    return SRB_STATUS_SUCCESS;
}

UCHAR TvWmiGetTraceStreamInfo(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    const ULONG ringBytes = TvRingBytes(Adapter, &header, &data);
    RtlZeroMemory(Buffer, 8);
    const ULONG next = header->Next;
    Adapter->TraceStreamPosition = next;
    FcWriteLe32(Buffer, 4, next);
    FcWriteLe32(Buffer, 8, TvDriver.Sequence);
    FcWriteLe32(Buffer, 12, TV_TRACE_CHUNK_BYTES);
    FcWriteLe32(Buffer, 16, ringBytes);
    *Size = 20;
    return SRB_STATUS_SUCCESS;
}

UCHAR TvWmiGetTraceStream(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    const ULONG ringBytes = TvRingBytes(Adapter, &header, &data);
    const ULONG dwords = ringBytes / 4;
    const ULONG cur = header->Next < dwords ? header->Next : 0;
    ULONG last = Adapter->TraceStreamPosition;
    // A ring emptied since the last read starts again at 0 (its oldest dword is still the
    // first); only a ring that went round has new dwords from the saved position to its end.
    if (last >= dwords || (last > cur && header->First == 0)) {
        last = 0;
    }
    PUCHAR out = Buffer + TV_WMI_STREAM_HEADER;
    ULONG64 pending = 0;
    ULONG copied = 0;
    if (last < cur) {
        pending = (ULONG64)(cur - last) * 4;
        copied = (ULONG)(pending < TV_TRACE_CHUNK_BYTES ? pending : TV_TRACE_CHUNK_BYTES);
        RtlCopyMemory(out, data + last, copied);
    } else if (last > cur) {
        const ULONG tail = (dwords - last) * 4;
        pending = (ULONG64)tail + (ULONG64)cur * 4;
        copied = tail < TV_TRACE_CHUNK_BYTES ? tail : TV_TRACE_CHUNK_BYTES;
        RtlCopyMemory(out, data + last, copied);
        ULONG head = cur * 4;
        if (head > TV_TRACE_CHUNK_BYTES - copied) {
            head = TV_TRACE_CHUNK_BYTES - copied;
        }
        RtlCopyMemory(out + copied, data, head);
        copied += head;
    }
    FcWriteLe32(Buffer, 0, pending > copied ? TV_WMI_STATUS_STREAM_LOST : TV_WMI_STATUS_OK);
    FcWriteLe32(Buffer, 4, copied);
    FcWriteLe32(Buffer, 8, cur);
    FcWriteLe32(Buffer, 12, last);
    FcWriteLe32(Buffer, 16, TvDriver.Sequence);
    Adapter->TraceStreamPosition = cur;
    *Size = TV_WMI_STREAM_HEADER + copied;
    return SRB_STATUS_SUCCESS;
}
