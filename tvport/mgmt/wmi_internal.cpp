// The internal WMI methods of the driver's trace ring and forced dumps: the whole ring, its
// decoding values, the ring in fixed-size chunks, the ring as a stream of new dwords, and a
// firmware dump forced through a system error. The provider has checked the output room before
// any of these runs. Start-I/O context.
#include "tvport/core/init_fw.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/textlib.h"
#include "tvport/diag/led.h"
#include "tvport/mgmt/ioctl.h"
#include "tvport/mgmt/wmi.h"

// These values go into the Status dword at byte 0 of a reply. The handlers return
// SRB_STATUS_SUCCESS even when the method itself failed, so a caller learns of a failure only from
// this dword.
#define TV_WMI_STATUS_OK 0
#define TV_WMI_STATUS_ERROR 1
#define TV_WMI_STATUS_STREAM_LOST 2  // more new bytes than one transfer: the oldest were sent

// Seven dwords come before the chunk's data: Status, the five fields TvPutChunkInfo writes at
// bytes 4-23, and More at byte 24.
#define TV_WMI_CHUNK_HEADER 28
#define TV_WMI_CHUNK_ZEROED 63496
// Five dwords come before the stream's data: Status, byte count, new position, old position and
// sequence.
#define TV_WMI_STREAM_HEADER 20

// Looks up the adapter's current ring and turns its length from dwords into bytes: 2048 dwords
// give 8192. Header and Data are out parameters and point at the live ring, not at a copy.
static ULONG TvRingBytes(TvDeviceExtension* Adapter, TvTraceBuffer** Header, PULONG* Data) {
    ULONG dwords = 0;
    TvCurrentRing(Adapter, Header, Data, &dwords);
    return dwords * 4;
}

// Reply layout: Status at 0, DataSize at 4, the ring's First and Next at 8 and 12, its dwords from
// 16. Taking the ring also empties it, so a second call returns only what was traced in between,
// and TvWmiGetTraceStream has to cope with positions saved before the take.
UCHAR TvWmiGetTraceBuffer(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    const ULONG bytes = TvRingBytes(Adapter, &header, &data);
    *Size = 16 + bytes;
    // Clearing the whole reply first means a refused take hands back zeros at full size instead of
    // whatever the buffer held.
    RtlZeroMemory(Buffer, *Size);
    if (!TvTakeTraceRing(Adapter, Buffer + 8)) {
        FcWriteLe32(Buffer, 0, TV_WMI_STATUS_ERROR);  // an append is under way: nothing taken
        return SRB_STATUS_SUCCESS;
    }
    FcWriteLe32(Buffer, 0, TV_WMI_STATUS_OK);
    // DataSize counts what follows itself: the two index dwords and the ring. A ring of 8192 bytes
    // gives DataSize 8200 and a reply of 8208.
    FcWriteLe32(Buffer, 4, bytes + 8);
    return SRB_STATUS_SUCCESS;
}

// Returns the 32 bytes of decoding values that TvFillTraceInitParams writes behind an 8-byte
// Status and DataSize header, 40 bytes in all. Status is 0 through the zeroing alone.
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
    // On failure the two counters below keep their values, so a dump that was not forced does not
    // lift this boot's limits.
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
    // Both counters are cleared only once the command has been accepted, and independently of
    // whether the caller left room for a Status dword.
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

// Starts a chunk sequence: it reports the nominal chunk size and the totals, then sets the shared
// chunk counter back to 0. A reader that gave up halfway has to call this before
// TvWmiGetTraceBufferChunks, or it continues at the old chunk.
UCHAR TvWmiGetTraceBufferInfo(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    *Size = 24;
    RtlZeroMemory(Buffer, 24);
    TvPutChunkInfo(Adapter, Buffer, Adapter->TraceChunkBytes, 0);
    Adapter->TraceChunkNumber = 0;
    return SRB_STATUS_SUCCESS;
}

// Each call returns one piece and advances Adapter->TraceChunkNumber, which is kept per adapter,
// so two readers at once would share one sequence. With a 126976-byte ring, three chunks and a
// remainder of 0, successive calls give 63488 bytes, 63488 bytes, then 0 bytes with More 0. The
// ring is not frozen between calls, so the pieces may come from different moments.
UCHAR TvWmiGetTraceBufferChunks(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    const ULONG ringBytes = TvRingBytes(Adapter, &header, &data);
    // No later line writes the Status dword; this zeroing is what makes it TV_WMI_STATUS_OK.
    RtlZeroMemory(Buffer, TV_WMI_CHUNK_ZEROED);
    // The post-increment leaves this call's number in chunk while the counter already names the
    // next one, which the test below compares with the total.
    const ULONG chunk = Adapter->TraceChunkNumber++;
    ULONG chunkBytes = TV_TRACE_CHUNK_BYTES;
    ULONG more = 1;
    // The last chunk resets the counter, so the next call starts over at chunk 0. A ring smaller
    // than one chunk has TraceChunks 0; the first call then already meets this test and sends
    // TraceLastChunkBytes, for example 4096.
    if (Adapter->TraceChunkNumber >= Adapter->TraceChunks) {
        Adapter->TraceChunkNumber = 0;
        chunkBytes = Adapter->TraceLastChunkBytes;
        more = 0;
    }
    // Never past the ring's end, whatever the counters hold.
    const ULONG64 from = (ULONG64)chunk * TV_TRACE_CHUNK_BYTES;
    // The product above is 64 bits wide, so a large counter cannot wrap round to a small offset.
    // An offset at or beyond the end gives an empty chunk, and the copy below then moves 0 bytes.
    if (from >= ringBytes) {
        chunkBytes = 0;
    } else if (from + chunkBytes > ringBytes) {
        // The cast loses nothing, because this branch is reached only when from is below the
        // 32-bit ringBytes.
        chunkBytes = ringBytes - (ULONG)from;
    }
    // ChunkSize in the reply is the clamped length, so it matches the bytes that really follow;
    // the size given by TvWmiGetTraceBufferInfo is only the nominal one.
    TvPutChunkInfo(Adapter, Buffer, chunkBytes, chunk);
    FcWriteLe32(Buffer, 24, more);
    RtlCopyMemory(Buffer + TV_WMI_CHUNK_HEADER, (PUCHAR)data + from, chunkBytes);
    *Size = TV_WMI_CHUNK_HEADER + chunkBytes;
    return SRB_STATUS_SUCCESS;
}

// Opens a stream: it saves the ring's present Next as the adapter's stream position, so the first
// TvWmiGetTraceStream after it returns only dwords traced from now on. The reply also gives the
// transfer limit and the ring size, which a reader needs to size its buffer.
UCHAR TvWmiGetTraceStreamInfo(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    const ULONG ringBytes = TvRingBytes(Adapter, &header, &data);
    // Only Status and the position are cleared; the other twelve bytes of the 20-byte reply are
    // each written below.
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

// Sends the dwords between the saved position and the ring's Next, at most TV_TRACE_CHUNK_BYTES of
// them, then saves Next as the new position. It only reads the ring and leaves First and Next
// alone. If both positions are equal, the reply is the 20-byte header with a count of 0.
UCHAR TvWmiGetTraceStream(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    const ULONG ringBytes = TvRingBytes(Adapter, &header, &data);
    const ULONG dwords = ringBytes / 4;
    // An index outside the ring is taken as 0, so the lengths computed below stay within the ring.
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
        // The head gets only the room the tail left. The subtraction cannot go below zero, since
        // copied was limited to the same constant.
        if (head > TV_TRACE_CHUNK_BYTES - copied) {
            head = TV_TRACE_CHUNK_BYTES - copied;
        }
        RtlCopyMemory(out + copied, data, head);
        copied += head;
    }
    // pending is the full amount and copied what fitted. 20000 new dwords are 80000 bytes, of
    // which 63488 go out, so the status is TV_WMI_STATUS_STREAM_LOST.
    FcWriteLe32(Buffer, 0, pending > copied ? TV_WMI_STATUS_STREAM_LOST : TV_WMI_STATUS_OK);
    FcWriteLe32(Buffer, 4, copied);
    FcWriteLe32(Buffer, 8, cur);
    FcWriteLe32(Buffer, 12, last);
    FcWriteLe32(Buffer, 16, TvDriver.Sequence);
    // The position moves to cur even when part of the data did not fit, so the next call does not
    // offer that part again.
    Adapter->TraceStreamPosition = cur;
    *Size = TV_WMI_STREAM_HEADER + copied;
    return SRB_STATUS_SUCCESS;
}

// ---- firmware trace buffers -------------------------------------------------------------------
#define TV_WMI_EXT_TRACE_HEADER 72
#define TV_WMI_EXT_TRACE_EXTENDED 1  // SUB_CODE_EXT_FW_TRACING
#define TV_WMI_EXT_TRACE_FCE 3       // SUB_CODE_FC_EVENT_TRACING
#define TV_TRACE_STOP_EXTENDED 5     // trace-control sub-commands
#define TV_TRACE_START_EXTENDED 4
#define TV_TRACE_STOP_FCE 9
#define TV_TRACE_START_FCE 8
#define TV_TRACE_UNIT_EXTENDED 16384
#define TV_TRACE_UNIT_FCE 1024

// Size of the selected trace buffer, or 0 when it was not allocated. Every code other than
// TV_WMI_EXT_TRACE_EXTENDED selects the FC event buffer; codes are not validated here. The reply
// of TvWmiGetExtFwTrace is 72 bytes plus this value.
ULONG TvWmiExtTraceBytes(TvDeviceExtension* Adapter, ULONG CommandCode) {
    const ULONG region = CommandCode == TV_WMI_EXT_TRACE_EXTENDED ? TV_UR_FW_TRACE : TV_UR_FC_TRACE;
    if (Adapter->UncachedRegion[region] == nullptr) {
        return 0;
    }
    return Adapter->UncachedRegionBytes[region];
}

// One trace-control command: mailbox 1 = Sub, the buffer's bus address in mailboxes 2-5 (bits
// 0-15 first) when Physical is not 0.
static BOOLEAN TvWmiTraceControl(TvDeviceExtension* Adapter, USHORT Sub, ULONG64 Physical,
                                 USHORT Units, USHORT FrameCount, UCHAR OutCount, UCHAR InCount,
                                 TvMailboxWords Out) {
    TvMailboxWords in = {};
    in[0] = TV_MBC_TRACE_CONTROL;
    in[1] = Sub;
    if (Physical != 0) {
        for (ULONG i = 0; i < 4; i++) {
            // The address is cut into 16-bit words, lowest first: 0x123456789 becomes 0x6789,
            // 0x2345, 0x0001, 0x0000.
            in[2 + i] = (USHORT)(Physical >> (16 * i));
        }
        in[6] = Units;
    }
    // This uses the same mailbox as the lowest address word. The two do not collide because the
    // stop commands are sent with Physical 0.
    if (Sub == TV_TRACE_STOP_FCE) {
        in[2] = 1;
    }
    in[9] = FrameCount;
    in[10] = FrameCount;
    // The answer is cleared before the command, since callers print out[0] when it fails and the
    // word should not be left over from the stack.
    RtlZeroMemory(Out, sizeof(TvMailboxWords));
    return TvMailboxCommandEx(Adapter, Out, OutCount, InCount, in);
}

// Stops the selected firmware trace, copies and zeroes its buffer and starts it again; every
// outcome is reported in Status with SRB status success.
UCHAR TvWmiGetExtFwTrace(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    // Buffer is both input and output: the command code has to be read before the zeroing below
    // wipes it.
    const ULONG code = FcReadLe32(Buffer, 0);
    const BOOLEAN extended = code == TV_WMI_EXT_TRACE_EXTENDED;
    const ULONG region = extended ? TV_UR_FW_TRACE : TV_UR_FC_TRACE;
    const ULONG bytes = TvWmiExtTraceBytes(Adapter, code);
    *Size = TV_WMI_EXT_TRACE_HEADER + bytes;
    RtlZeroMemory(Buffer, *Size);
    // Status starts as an error and turns to OK only at the very end, so each early return reports
    // the failure without further work. DataSize stays 0 on those paths while Size keeps the full
    // length.
    FcWriteLe32(Buffer, 0, TV_WMI_STATUS_ERROR);
    if (bytes == 0) {
        if (extended) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvWmiGetExtFwTrace: SUB_CODE_EXT_FW_TRACING feature not enabled\n");
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvWmiGetExtFwTrace: SUB_CODE_FC_EVENT_TRACING feature not enabled\n");
        }
        return SRB_STATUS_SUCCESS;
    }
    const ULONG64 physical = Adapter->UncachedRegionPhysical[region];
    PUCHAR trace = Adapter->UncachedRegion[region];
    TvMailboxWords out;
    if (extended) {
        // The firmware must stop writing before the buffer is copied and cleared. If it refuses,
        // the buffer is left untouched.
        if (!TvWmiTraceControl(Adapter, TV_TRACE_STOP_EXTENDED, 0, 0, 0, 2, 1, out)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvWmiGetExtFwTrace: Disable extended fw tracing failed, Status %x\n", out[0]);
            return SRB_STATUS_SUCCESS;
        }
        for (ULONG i = 0; i < 4; i++) {
            FcWriteLe16(Buffer, 16 + 2 * i, (USHORT)(physical >> (16 * i)));
        }
    } else {
        if (!TvWmiTraceControl(Adapter, TV_TRACE_STOP_FCE, 0, 0, 0, 8, 10, out)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvWmiGetExtFwTrace: Disable fce tracing failed, Status %x\n", out[0]);
            return SRB_STATUS_SUCCESS;
        }
        // Header bytes 8-15 take mailboxes 2-5 of the stop's answer and bytes 16-23 the buffer's
        // bus address. The extended trace fills only the second group.
        for (ULONG i = 0; i < 4; i++) {
            FcWriteLe16(Buffer, 8 + 2 * i, out[2 + i]);
            FcWriteLe16(Buffer, 16 + 2 * i, (USHORT)(physical >> (16 * i)));
        }
        // These are the words saved from the previous enable. They have to be copied before the
        // restart below replaces them in FceAnswer.
        for (ULONG i = 0; i < 6; i++) {
            FcWriteLe16(Buffer, 24 + 2 * i, Adapter->FceAnswer[i]);
        }
    }
    RtlCopyMemory(Buffer + TV_WMI_EXT_TRACE_HEADER, trace, bytes);
    // Cleared between copy and restart, so the next reader does not find records it already
    // received among the new ones.
    RtlZeroMemory(trace, bytes);
    if (extended) {
        // The length goes out in units, not bytes: 65536 bytes are 4 units here and 64 units for
        // the FC event trace. If the restart fails, the copied data is in the reply although
        // Status stays 1, and the trace remains stopped.
        if (!TvWmiTraceControl(Adapter, TV_TRACE_START_EXTENDED, physical,
                               (USHORT)(bytes / TV_TRACE_UNIT_EXTENDED), 0, 8, 4, out)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvWmiGetExtFwTrace: Enable extended fw tracing failed, Status %x\n", out[0]);
            return SRB_STATUS_SUCCESS;
        }
    } else {
        const USHORT frames = FcReadLe16(Adapter->Nvram, TV_NVR_FRAME_SIZE);
        if (!TvWmiTraceControl(Adapter, TV_TRACE_START_FCE, physical,
                               (USHORT)(bytes / TV_TRACE_UNIT_FCE), frames, 11, 4, out)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvWmiGetExtFwTrace: Enable fce tracing failed, Status %x\n", out[0]);
            return SRB_STATUS_SUCCESS;
        }
        // Mailboxes of the enable's answer to keep; mailbox 1 is left out. The order here is the
        // order in which the next call puts them at header bytes 24-35.
        static const UCHAR kSaved[6] = {0, 2, 3, 4, 5, 6};
        for (ULONG i = 0; i < 6; i++) {
            Adapter->FceAnswer[i] = out[kSaved[i]];
        }
    }
    FcWriteLe32(Buffer, 0, TV_WMI_STATUS_OK);
    // Everything after Status and DataSize is counted: the other 64 header bytes plus the trace.
    FcWriteLe32(Buffer, 4, bytes + 64);
    return SRB_STATUS_SUCCESS;
}

// ---- queue statistics -------------------------------------------------------------------------
#define TV_QSF_REQ_QUEUE_VALID 0x1
#define TV_QSF_RESP_QUEUE_VALID 0x2
#define TV_QSF_QOS_QUEUE_VALID 0x4
#define TV_QS_HEADER 24
#define TV_QS_RECORD 80

#pragma pack(push, 1)
// One record of the reply, copied out byte for byte, so the offsets are part of the interface and
// the asserts below pin them. Reserved0 puts the 64-bit MBytes at offset 56, a multiple of 8.
struct TV_QueueStatistics {
    ULONG Flags;              // 0
    ULONG VpId;               // 4
    ULONG ReqQueueID;         // 8
    ULONG CompQueueID;        // 12
    ULONG QueueDescriptorID;  // 16
    ULONG qosType;            // 20
    ULONG qos;                // 24
    ULONG SentIOs;            // 28
    ULONG CompleteIOs;        // 32
    ULONG ErrorIOs;           // 36
    ULONG Resets;             // 40
    ULONG ActiveIOs;          // 44
    ULONG TotalIOs;           // 48
    ULONG Reserved0;          // 52
    ULONG64 MBytes;           // 56
    ULONG Reserved[4];        // 64
};
#pragma pack(pop)
static_assert(sizeof(TV_QueueStatistics) == TV_QS_RECORD);
static_assert(FIELD_OFFSET(TV_QueueStatistics, QueueDescriptorID) == 16);
static_assert(FIELD_OFFSET(TV_QueueStatistics, qos) == 24);
static_assert(FIELD_OFFSET(TV_QueueStatistics, SentIOs) == 28);
static_assert(FIELD_OFFSET(TV_QueueStatistics, ActiveIOs) == 44);
static_assert(FIELD_OFFSET(TV_QueueStatistics, TotalIOs) == 48);
static_assert(FIELD_OFFSET(TV_QueueStatistics, MBytes) == 56);

// Writes a 24-byte header and one 80-byte record per queue descriptor, so four queues take 344
// bytes. Record q sits at 24 + 80 * q whatever happens to the other queues.
UCHAR TvWmiGetQueueStatistics(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    const ULONG queues = Adapter->NumQueueDescriptors;
    *Size = queues == 0 ? TV_QS_HEADER : TV_QS_HEADER + TV_QS_RECORD * queues;
    RtlZeroMemory(Buffer, *Size);
    FcWriteLe32(Buffer, 0, 0);
    FcWriteLe32(Buffer, 4, 1);
    // Header plus one record, 104, whatever the number of queues; the actual count follows at byte
    // 12.
    FcWriteLe32(Buffer, 8, TV_QS_HEADER + TV_QS_RECORD);
    FcWriteLe32(Buffer, 12, queues);
    for (ULONG q = 0; q < queues; q++) {
        TvQueueDescriptor* d = TvGetQueueDescriptor(Adapter, q);
        if (d == nullptr) {
            // The slot of a missing descriptor keeps its zeros, so later records do not move up.
            continue;
        }
        TV_QueueStatistics r = {};
        // A ring counts as valid only with both its virtual and its bus address. The flags and the
        // queue number are filled for each descriptor found, also where the counters below stay 0.
        if (d->RequestRing != nullptr && d->RequestRingPhysical != 0) {
            r.Flags |= TV_QSF_REQ_QUEUE_VALID;
        }
        if (d->ResponseRing != nullptr && d->ResponseRingPhysical != 0) {
            r.Flags |= TV_QSF_RESP_QUEUE_VALID;
        }
        if (d->VpIndex >= 1) {
            r.Flags |= TV_QSF_QOS_QUEUE_VALID;
        }
        r.QueueDescriptorID = d->QueueNumber;
        // Counters only for the first queue and the QoS queues of virtual ports.
        if (q == 0 || (d->Flags & TV_QD_REGISTERED) != 0) {
            r.VpId = d->VpIndex;
            r.qos = d->Priority;
            r.SentIOs = d->SentCount;
            r.CompleteIOs = d->CompletedCount;
            r.ActiveIOs = d->OutstandingCount;
            r.TotalIOs = r.SentIOs + r.CompleteIOs + r.ActiveIOs;
            r.MBytes = d->BytesRequested;
        }
        RtlCopyMemory(Buffer + TV_QS_HEADER + TV_QS_RECORD * q, &r, sizeof(r));
    }
    return SRB_STATUS_SUCCESS;
}

// ---- adapter data (TvGetData) -----------------------------------------------------------------
#define TV_WMI_GETDATA_HEADER 12
#define TV_WMI_GETDATA_INPUT 16  // InDataBuffer
#define TV_WMI_GET_FW_STATE 1
#define TV_WMI_GET_NODE 2
#define TV_WMI_GET_PORT 4
#define TV_WMI_GET_FW_STATE_ALL 8
#define TV_WMI_GET_FW_STATE_ALL2 16
#define TV_WMI_GET_LINK_INFO 32
#define TV_WMI_STATUS_MAILBOX 11

// Status and DataSize only: bytes 8-15 keep what the caller sent.
static UCHAR TvWmiGetDataFailed(PUCHAR Buffer, PULONG Size, ULONG Status) {
    FcWriteLe32(Buffer, 0, Status);
    FcWriteLe32(Buffer, 4, 0);
    *Size = 16;
    return SRB_STATUS_SUCCESS;
}

// Clears the reply area before writing the header, which destroys the caller's input in the same
// buffer. Whatever a command needs from the input must be read or used before this call.
static VOID TvWmiGetDataReply(PUCHAR Buffer, PULONG Size, ULONG Bytes, ULONG DataSize,
                              ULONG Version) {
    RtlZeroMemory(Buffer, Bytes);
    FcWriteLe32(Buffer, 0, TV_WMI_STATUS_OK);
    FcWriteLe32(Buffer, 4, DataSize);
    FcWriteLe32(Buffer, 8, Version);
    *Size = Bytes;
}

// Input and output share Buffer. The input has the code at 4, the data length at 12 and the data
// from 16; a reply has Status, DataSize and Version at 0, 4 and 8 and its data from 12. Failures
// are told through Status, and the SRB status is success on every path.
UCHAR TvWmiGetData(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    // The caller's input: what the library passed, and of that only InDataSize bytes of data.
    const ULONG given = Srb != nullptr ? TvWmiRequestOf(Srb)->InSize : *Size;
    // Each field is read only if the input reaches past it. A shorter input yields code 0, which
    // ends in the default case.
    const ULONG code = given >= 8 ? FcReadLe32(Buffer, 4) : 0;
    const ULONG declared = given >= TV_WMI_GETDATA_INPUT ? FcReadLe32(Buffer, 12) : 0;
    const ULONG present = given > TV_WMI_GETDATA_INPUT ? given - TV_WMI_GETDATA_INPUT : 0;
    // The smaller of the declared and the delivered length wins: a caller that declares 660 bytes
    // but delivers 16 + 100 gets 100 read.
    const ULONG inData = declared < present ? declared : present;
    TvMailboxWords out;
    switch (code) {
        case TV_WMI_GET_FW_STATE:
            if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) == 0) {
                return TvWmiGetDataFailed(Buffer, Size, TV_WMI_STATUS_ERROR);
            }
            if (!TvGetFwStateWords(Adapter, 4, out)) {
                TvDebug(TV_DBG_ERROR, Adapter, "TvWmiGetData: GET_FW_STATE cmd failed\n");
                return TvWmiGetDataFailed(Buffer, Size, TV_WMI_STATUS_ERROR);
            }
            // 20 bytes are the 12-byte header plus 8 data bytes: a dword of 1 and two mailbox
            // words.
            TvWmiGetDataReply(Buffer, Size, 20, 8, 0);
            FcWriteLe32(Buffer, 12, 1);
            FcWriteLe16(Buffer, 16, out[2]);
            FcWriteLe16(Buffer, 18, out[3]);
            // The same two words also refresh the adapter's own copy of the firmware state.
            Adapter->FwState[1] = out[2];
            Adapter->FwState[2] = out[3];
            return SRB_STATUS_SUCCESS;
        case TV_WMI_GET_NODE: {
            // The record is built on the stack because data points into Buffer, which the reply
            // helper clears. Building in place would overwrite the input while it is being read.
            UCHAR node[TV_QUERY_NODE_BYTES];
            const PUCHAR data = Buffer + TV_WMI_GETDATA_INPUT;
            // The beacon code is acted on before the record is built, so the reply already shows
            // its effect. All four of its bytes must lie within the delivered input.
            if (declared > 0 && inData >= TV_QUERY_BEACON_OFFSET + 4) {
                TvProcessLED(Adapter, FcReadLe32(data, TV_QUERY_BEACON_OFFSET));
            }
            TvQueryBuildNode(Adapter, data, inData, node);
            TvWmiGetDataReply(Buffer, Size, TV_WMI_GETDATA_HEADER + TV_QUERY_NODE_BYTES,
                              TV_QUERY_NODE_BYTES, 1);
            RtlCopyMemory(Buffer + TV_WMI_GETDATA_HEADER, node, TV_QUERY_NODE_BYTES);
            return SRB_STATUS_SUCCESS;
        }
        case TV_WMI_GET_PORT: {
            UCHAR port[TV_QUERY_PORT_BYTES];
            if (!TvQueryBuildPort(Adapter, TRUE, port)) {
                // Unlike the other failures, this one returns the full record length, zeroed, with
                // its own status value.
                RtlZeroMemory(Buffer, TV_WMI_GETDATA_HEADER + TV_QUERY_PORT_BYTES);
                FcWriteLe32(Buffer, 0, TV_WMI_STATUS_MAILBOX);
                *Size = TV_WMI_GETDATA_HEADER + TV_QUERY_PORT_BYTES;
                return SRB_STATUS_SUCCESS;
            }
            TvWmiGetDataReply(Buffer, Size, TV_WMI_GETDATA_HEADER + TV_QUERY_PORT_BYTES,
                              TV_QUERY_PORT_BYTES, 1);
            RtlCopyMemory(Buffer + TV_WMI_GETDATA_HEADER, port, TV_QUERY_PORT_BYTES);
            return SRB_STATUS_SUCCESS;
        }
        case TV_WMI_GET_FW_STATE_ALL:
        case TV_WMI_GET_FW_STATE_ALL2:
            if (!TvGetFwStateWords(Adapter, 6, out)) {
                return TvWmiGetDataFailed(Buffer, Size, TV_WMI_STATUS_ERROR);
            }
            TvWmiGetDataReply(Buffer, Size, 48, 36, 0);
            FcWriteLe32(Buffer, 12, 1);
            for (ULONG i = 0; i < 8; i++) {
                FcWriteLe16(Buffer, 16 + 2 * i, out[i]);
            }
            TvDebug(
                TV_DBG_STARTUP, Adapter,
                "TvWmiGetData: GET_FW_STATE cmd succeed mbox 0 %04x mbox1-2-3-4 %04x %04x %04x %04x\n",
                out[0], out[1], out[2], out[3], out[4]);
            return SRB_STATUS_SUCCESS;
        case TV_WMI_GET_LINK_INFO:
            TvWmiGetDataReply(Buffer, Size, 48, 36, 0);
            FcWriteLe32(Buffer, 12, 1);
            // Unless the link is down, the state word at 16 and the words after it stay 0 from the
            // reply helper. When it is down, the word is 2 and four words of the last link-down
            // event follow.
            if (Adapter->AdapterState == TV_AS_LINK_DOWN) {
                FcWriteLe16(Buffer, 16, 2);
                for (ULONG i = 0; i < 4; i++) {
                    FcWriteLe16(Buffer, 18 + 2 * i, Adapter->LastLinkDown[i]);
                }
                TvDebug(TV_DBG_STARTUP, Adapter,
                        "TvWmiGetData: TV_WMI_GET_LINK_INFO mbox 0-3 %x-%x-%x-%x\n",
                        Adapter->LastLinkDown[0], Adapter->LastLinkDown[1],
                        Adapter->LastLinkDown[2], Adapter->LastLinkDown[3]);
            }
            return SRB_STATUS_SUCCESS;
        default:
            return TvWmiGetDataFailed(Buffer, Size, TV_WMI_STATUS_ERROR);
    }
}
