// Text trace rings: formatting, the trace lock, appending records, and the life of the rings
// (allocation at find-adapter, release at stop, hand-over to the upper driver, unload).
// Writers run in every context up to device level and never wait: a busy lock drops the line.
// The lock covers both rings; a ring is freed only after no writer can reach it any more.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"

// ---- formatter ----

namespace {

// Turns trace calls into bounded text lines, stamps them with port and local time, and appends
// them as NUL-terminated records to a common ring and an optional per-port ring.
// CrvDebugTraceAdapter and CrvDebugTrace take the trace lock once, format, and call the record
// writers under it. Freeing follows one order: clear the pointer that writers read, take and drop
// the lock, then free; if the lock cannot be had, the ring stays allocated. Replacing the common
// ring takes two calls in order: CrvSanityHandOverCommonTrace copies and detaches, then
// CrvSanityInstallCommonTrace publishes.
struct CrvFormatOutput {
    PCHAR buffer;
    SIZE_T limit;  // characters that fit before the NUL
    SIZE_T length;
    BOOLEAN truncated;
};

// Characters past the limit are dropped and only flagged, so formatting runs to its end and the
// cut is reported once, through the status.
void CrvFormatPut(CrvFormatOutput* out, CHAR c) {
    if (out->length < out->limit) {
        out->buffer[out->length++] = c;
    } else {
        out->truncated = TRUE;
    }
}

// Digits are produced lowest first, then emitted backwards. Twelve slots are enough: a 32-bit
// value has at most 10 decimal or 8 hex digits. The do-while gives zero its single '0'.
void CrvFormatNumber(CrvFormatOutput* out, ULONG value, ULONG base, BOOLEAN upper) {
    CHAR digits[12];
    ULONG count = 0;
    PCSTR set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[count++] = set[value % base];
        value /= base;
    } while (value != 0);
    while (count > 0) {
        CrvFormatPut(out, digits[--count]);
    }
}

}  // namespace

NTSTATUS CrvSanityFormatStringV(PCHAR Buffer, SIZE_T Size, PCSTR Format, va_list Arguments) {
    // Size 0 is tested first because Size - 1 would wrap. From 0x80000000 up the size is refused
    // as well, but the buffer still gets its NUL.
    if (Size == 0 || Size - 1 >= 0x7FFFFFFF) {
        if (Size != 0) {
            Buffer[0] = '\0';
        }
        return STATUS_INVALID_PARAMETER;
    }
    CrvFormatOutput out = {Buffer, Size - 1, 0, FALSE};
    for (PCSTR p = Format; *p != '\0'; p++) {
        if (*p != '%') {
            CrvFormatPut(&out, *p);
            continue;
        }
        p++;
        if (*p == '\0') {
            break;  // a '%' at the very end ends the output
        }
        switch (*p) {
            case 'X':
            case 'x':
            case 'u':
            case 'd': {
                // Every argument occupies a 64-bit slot; the conversion uses its low 32 bits.
                ULONG value = (ULONG)va_arg(Arguments, ULONG64);
                // -5 arrives as 0xFFFFFFFB and unsigned negation gives 5. The lowest value,
                // 0x80000000, negates to itself and prints as 2147483648 after the sign, with no
                // signed overflow.
                if (*p == 'd' && (LONG)value < 0) {
                    CrvFormatPut(&out, '-');
                    value = 0U - value;
                }
                CrvFormatNumber(&out, value, (*p == 'X' || *p == 'x') ? 16 : 10, *p == 'X');
                break;
            }
            case 'c':
                CrvFormatPut(&out, (CHAR)va_arg(Arguments, int));
                break;
            case 's': {
                PCSTR text = va_arg(Arguments, PCSTR);
                if (text == nullptr) {
                    CrvFormatPut(&out, ' ');
                } else {
                    while (*text != '\0') {
                        CrvFormatPut(&out, *text++);
                    }
                }
                break;
            }
            default:
                // "%%" ends up here and prints '%'. No argument is consumed, so with "%5d %d" and
                // the arguments 7 and 8 the output is "5d 7": the skipped argument goes to the
                // next conversion.
                CrvFormatPut(&out, *p);
                break;
        }
    }
    // length stops at Size - 1, so the terminator lands inside the buffer even when text was cut.
    Buffer[out.length] = '\0';
    return out.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS CrvSanityFormatString(PCHAR Buffer, SIZE_T Size, PCSTR Format, ...) {
    va_list arguments;
    va_start(arguments, Format);
    NTSTATUS status = CrvSanityFormatStringV(Buffer, Size, Format, arguments);
    va_end(arguments);
    return status;
}

// ---- lock ----

namespace {

// Getting 0 back means this caller made the change from 0 to 1. The lock is not recursive: a line
// traced by code that already holds it fails every attempt and is dropped.
BOOLEAN CrvTraceTryLock(ULONG Attempts) {
    for (ULONG i = 0; i < Attempts; i++) {
        if (InterlockedCompareExchange(&CrvDriver.traceLock, 1, 0) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

void CrvTraceUnlock() {
    // The interlocked store is also a full barrier, so the ring contents are visible before the
    // lock reads as free.
    InterlockedExchange(&CrvDriver.traceLock, 0);
}

// Waits until no writer holds the trace lock. A writer that could still reach a ring that was
// just made unreachable holds the lock while it writes; once the lock has been taken here no
// writer uses that ring any more.
BOOLEAN CrvTraceWaitIdle() {
    // Call this only after the ring's pointer was cleared. Otherwise a new writer could take the
    // lock right after the unlock below and still reach the ring.
    if (!CrvTraceTryLock(CRV_TRACE_DETACH_ATTEMPTS)) {
        return FALSE;
    }
    CrvTraceUnlock();
    return TRUE;
}

// Gives records such as "Port3: 3/5/2024 6:8:9 - text"; numbers are not zero-padded because the
// formatter has no widths. The status is ignored since a record that is too long is simply cut to
// 280 characters and still terminated.
void CrvTraceFormatRecord(PCHAR Record, PCSTR Prefix, ULONG Instance, BOOLEAN HasInstance,
                          PCSTR Line) {
    LARGE_INTEGER system;
    LARGE_INTEGER local;
    TIME_FIELDS fields;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    RtlTimeToTimeFields(&local, &fields);
    if (HasInstance) {
        CrvSanityFormatString(Record, CRV_TRACE_RECORD_SIZE, "Port%d: %d/%d/%d %d:%d:%d - %s",
                              Instance, fields.Month, fields.Day, fields.Year, fields.Hour,
                              fields.Minute, fields.Second, Line);
    } else {
        CrvSanityFormatString(Record, CRV_TRACE_RECORD_SIZE, "%s: %d/%d/%d %d:%d:%d - %s", Prefix,
                              fields.Month, fields.Day, fields.Year, fields.Hour, fields.Minute,
                              fields.Second, Line);
    }
}

void CrvTraceInitRing(CrvTraceBufferHeader* Ring, ULONG RingSize, BOOLEAN Common) {
    RtlZeroMemory(Ring, RingSize);
    if (Common) {
        RtlCopyMemory(Ring->magic, CRV_TRACE_MAGIC, sizeof(CRV_TRACE_MAGIC));
    }
    // A 250000-byte ring gets 249952 bytes of text: 40 bytes go to the header and 8 at the end
    // stay outside the text area.
    Ring->capacity = RingSize - CRV_TRACE_RING_OVERHEAD;
    Ring->used = 0;
    Ring->writePosition = CrvTraceText(Ring);
}

// Ring size to allocate: TraceBufSiz, or its default while the parameter has no valid value.
ULONG CrvTraceRingSize(CrvDeviceExtension* Adapter) {
    const CrvParameterEntry* row = &CrvParameterTable[CRV_ROW_TRACE_BUF_SIZ];
    ULONG size = Adapter->TraceBufSiz;
    if (size < row->minimum || size > row->maximum) {
        size = row->defaultValue;
    }
    return size;
}

// The slack lies behind the ring and is not part of its capacity, so a 250000-byte ring takes a
// 250512-byte block. The block is allocated through Adapter, and the frees in this code pass that
// same adapter.
CrvTraceBufferHeader* CrvTraceAllocateRing(CrvDeviceExtension* Adapter, ULONG RingSize,
                                           BOOLEAN Common) {
    PVOID memory = nullptr;
    if (StorPortAllocatePool(Adapter, RingSize + CRV_TRACE_ALLOCATION_SLACK, CRV_POOL_TAG,
                             &memory) != STOR_STATUS_SUCCESS ||
        memory == nullptr) {
        return nullptr;
    }
    CrvTraceBufferHeader* ring = (CrvTraceBufferHeader*)memory;
    CrvTraceInitRing(ring, RingSize, Common);
    return ring;
}

// Derives the size from the header because TraceBufSiz may have changed since the ring was
// allocated.
ULONG CrvTraceRingSizeOf(CrvTraceBufferHeader* Ring) {
    return Ring->capacity + CRV_TRACE_RING_OVERHEAD;
}

}  // namespace

// ---- writers ----

void CrvSanityAppendTrace(CrvTraceBufferHeader* Ring, PCSTR Record) {
    if (Ring == nullptr) {
        return;
    }
    // The NUL is counted and stored; it is what separates one record from the next.
    ULONG n = CrvSanityStrLen(Record) + 1;
    ULONG capacity = Ring->capacity;
    if (n > capacity) {
        return;  // can never fit
    }
    // An offset beyond the text area is treated as a full ring. Without the clamp, capacity - used
    // would wrap to a huge value and the copy would run past the end.
    ULONG used = Ring->used <= capacity ? Ring->used : capacity;
    PCHAR text = CrvTraceText(Ring);
    // A record is never split across the end. With capacity 100 and used 90, a 20-byte record
    // blanks the last 10 bytes, starts again at 0 and leaves used at 20. An exact fit does not
    // wrap; it leaves used equal to capacity, and the next record wraps with nothing to blank.
    if (n > capacity - used) {
        RtlFillMemory(text + used, capacity - used, ' ');
        used = 0;
    }
    RtlCopyMemory(text + used, Record, n);
    used += n;
    Ring->used = used;
    Ring->writePosition = text + used;
}

void CrvSanityAppendCommonTrace(PCSTR Record) {
    // The pointer is read once and passed on, so a detach running at the same time cannot change
    // the ring in the middle of an append.
    CrvSanityAppendTrace(CrvDriver.commonTraceBuffer, Record);
}

void CrvSanityWriteCommonTrace(ULONG Instance, PCSTR Line) {
    // Only saves the formatting work. A detach clears the pointer without holding the lock, so the
    // append reads it again and checks for null itself.
    if (CrvDriver.commonTraceBuffer == nullptr) {
        return;
    }
    CHAR record[CRV_TRACE_RECORD_SIZE];
    CrvTraceFormatRecord(record, nullptr, Instance, TRUE, Line);
    CrvSanityAppendCommonTrace(record);
}

void CrvSanityWritePortTrace(CrvDeviceExtension* Adapter, PCSTR Line) {
    // The echo is here and not in the common writer, so a line meant for both rings reaches the
    // debugger once, even without an adapter or a port ring. The fixed "%s" keeps percent signs in
    // Line from being read as conversions.
    if (CrvDriver.traceToDebugger) {
        DbgPrint("%s", Line);
    }
    if (Adapter == nullptr || Adapter->TraceBuffer == nullptr) {
        return;
    }
    CHAR record[CRV_TRACE_RECORD_SIZE];
    CrvTraceFormatRecord(record, nullptr, Adapter->instance, TRUE, Line);
    CrvSanityAppendTrace(Adapter->TraceBuffer, record);
}

void CrvSanityWriteTraceNoAdapter(PCSTR Line) {
    if (CrvDriver.traceToDebugger) {
        DbgPrint("%s", Line);
    }
    if (CrvDriver.commonTraceBuffer == nullptr) {
        return;
    }
    CHAR record[CRV_TRACE_RECORD_SIZE];
    CrvTraceFormatRecord(record, "PortX", 0, FALSE, Line);
    CrvSanityAppendCommonTrace(record);
}

void CrvDebugTraceAdapter(CrvDeviceExtension* Adapter, PCSTR Format, ...) {
    // One hold of the lock covers formatting and both rings, so concurrent lines keep the same
    // order in each ring.
    if (!CrvTraceTryLock(CRV_TRACE_LINE_ATTEMPTS)) {
        return;
    }
    CHAR line[CRV_TRACE_LINE_SIZE];
    va_list arguments;
    va_start(arguments, Format);
    CrvSanityFormatStringV(line, sizeof(line), Format, arguments);
    va_end(arguments);
    // The flag silences the common ring only; the per-port ring and the debugger still get the
    // line.
    if (!CrvDriver.traceRingDisabled) {
        CrvSanityWriteCommonTrace(CrvStorGetAdapterInstance(Adapter), line);
    }
    CrvSanityWritePortTrace(Adapter, line);
    CrvTraceUnlock();
}

void CrvTraceNotBuilt(CrvDeviceExtension* Adapter, PCSTR Name) {
    CrvDebugTraceAdapter(Adapter, "%s: not built...\n", Name);
}

void CrvDebugTrace(PCSTR Format, ...) {
    if (!CrvTraceTryLock(CRV_TRACE_LINE_ATTEMPTS)) {
        return;
    }
    CHAR line[CRV_TRACE_LINE_SIZE];
    va_list arguments;
    va_start(arguments, Format);
    CrvSanityFormatStringV(line, sizeof(line), Format, arguments);
    va_end(arguments);
    CrvSanityWriteTraceNoAdapter(line);
    CrvTraceUnlock();
}

CrvTraceBufferHeader* CrvStorGetTraceBuffer(CrvDeviceExtension* Adapter) {
    return Adapter->TraceBuffer;
}

ULONG CrvStorGetAdapterInstance(CrvDeviceExtension* Adapter) {
    return Adapter == nullptr ? CRV_TRACE_NO_ADAPTER_INSTANCE : Adapter->instance;
}

CrvTraceBufferHeader* CrvSanityGetCommonTrace() {
    return CrvDriver.commonTraceBuffer;
}

BOOLEAN CrvSanityDetachCommonTrace() {
    // Cleared before the wait: writers that take the lock later find null, so only one already
    // holding it can still use the old ring. The old pointer is not returned, so a caller that
    // means to free the ring must have saved it.
    InterlockedExchangePointer((PVOID volatile*)&CrvDriver.commonTraceBuffer, nullptr);
    if (!CrvTraceWaitIdle()) {
        CrvDebugTrace(
            "CrvSanityDetachCommonTrace: Trace lock not obtained: trace buffer left allocated...\n");
        return FALSE;
    }
    return TRUE;
}

// ---- ring lifetime ----

void CrvStorAllocateTraceBuffers(CrvDeviceExtension* Adapter) {
    ULONG size = CrvTraceRingSize(Adapter);
    // A ring that is already there is kept. If the pool refuses the port ring, the pointer stays
    // null, its writers skip it, and the common ring is still tried.
    if (Adapter->PerPortTrace && Adapter->TraceBuffer == nullptr) {
        Adapter->TraceBuffer = CrvTraceAllocateRing(Adapter, size, FALSE);
    }
    if (CrvDriver.commonTraceBuffer == nullptr) {
        CrvTraceBufferHeader* ring = CrvTraceAllocateRing(Adapter, size, TRUE);
        if (ring == nullptr) {
            return;
        }
        // Two find-adapters may race for the first ring: the loser frees its own.
        if (InterlockedCompareExchangePointer((PVOID volatile*)&CrvDriver.commonTraceBuffer, ring,
                                              nullptr) != nullptr) {
            StorPortFreePool(Adapter, ring);
            return;
        }
        // Only the winner records the ring here. This field, not the driver-wide pointer, tells
        // the release which adapter has to free it.
        Adapter->CommonTraceBuffer = ring;
        CrvDriver.commonTraceOwner = Adapter;
        CrvDriver.commonTraceHandedOver = 0;
    }
}

CrvTraceBufferHeader* CrvStorAllocatePortTraceRing(CrvDeviceExtension* Adapter) {
    return CrvTraceAllocateRing(Adapter, CrvTraceRingSize(Adapter), FALSE);
}

BOOLEAN CrvStorFreeDetachedTraceRing(CrvDeviceExtension* Adapter, CrvTraceBufferHeader* Ring) {
    if (Ring == nullptr) {
        return TRUE;
    }
    if (!CrvTraceWaitIdle()) {
        return FALSE;  // a writer may still hold it: never freed under it
    }
    StorPortFreePool(Adapter, Ring);
    return TRUE;
}

// Can be repeated: a ring kept because the lock was busy stays referenced, and the next call tries
// it again.
void CrvStorReleaseTraceBuffers(CrvDeviceExtension* Adapter) {
    CrvTraceBufferHeader* port = Adapter->TraceBuffer;
    if (port != nullptr) {
        // Traced before the pointer is cleared, so the line still goes into the ring, and the size
        // is read while the header exists.
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorFreeResources: Releasing %d byte port trace buffer...\n",
                             CrvTraceRingSizeOf(port) + CRV_TRACE_ALLOCATION_SLACK);
        Adapter->TraceBuffer = nullptr;
        if (CrvTraceWaitIdle()) {
            StorPortFreePool(Adapter, port);
        } else {
            Adapter->TraceBuffer = port;  // still in a writer's hands: kept, never freed under it
        }
    }
    CrvTraceBufferHeader* common = Adapter->CommonTraceBuffer;
    if (common != nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFreeResources: Releasing %d byte initial common trace buffer...\n",
            CrvTraceRingSizeOf(common) + CRV_TRACE_ALLOCATION_SLACK);
        BOOLEAN idle;
        // The adapter's ring may no longer be the published one: a hand-over or an earlier release
        // may have cleared the pointer without getting the lock. Waiting is then enough, and a
        // ring published since then is left alone.
        if (CrvDriver.commonTraceBuffer == common) {
            idle = CrvSanityDetachCommonTrace();
        } else {
            idle = CrvTraceWaitIdle();
        }
        if (idle) {
            StorPortFreePool(Adapter, common);
            Adapter->CommonTraceBuffer = nullptr;
            if (CrvDriver.commonTraceOwner == Adapter && !CrvDriver.commonTraceHandedOver) {
                CrvDriver.commonTraceOwner = nullptr;
            }
        }
    }
    // Can apply together with the block above, when the adapter still keeps its old ring and has
    // also handed over a buffer.
    if (CrvDriver.commonTraceHandedOver && CrvDriver.commonTraceOwner == Adapter) {
        // The upper driver's buffer: detached, never freed.
        CrvSanityDetachCommonTrace();
        CrvDriver.commonTraceOwner = nullptr;
        CrvDriver.commonTraceHandedOver = 0;
    }
}

// The caller must have filled in Ring's capacity; only its text, used and writePosition are set
// here.
BOOLEAN CrvSanityHandOverCommonTrace(CrvDeviceExtension* Adapter, CrvTraceBufferHeader* Ring) {
    if (Ring == nullptr || Ring->capacity < CRV_TRACE_RECORD_SIZE) {
        CrvDebugTraceAdapter(
            Adapter, "CrvSanityHandOverCommonTrace: Trace Buffer refused: capacity: %d...\n",
            Ring == nullptr ? 0 : Ring->capacity);
        return FALSE;
    }
    PCHAR text = CrvTraceText(Ring);
    CrvTraceBufferHeader* old = CrvDriver.commonTraceBuffer;
    if (old == nullptr) {
        Ring->used = 0;
        Ring->writePosition = text;
        return TRUE;
    }
    // Copy what fits, keeping the newest text: the bytes before the old write offset first.
    ULONG capacity = Ring->capacity;
    ULONG oldCapacity = old->capacity;
    ULONG oldUsed = old->used <= oldCapacity ? old->used : oldCapacity;
    ULONG copied;
    ULONG used;
    // More text than the new ring holds: with oldUsed 500 and capacity 300, bytes 200 to 499 are
    // copied. used becomes 300, so the next record wraps to the start.
    if (oldUsed > capacity) {
        RtlCopyMemory(text, CrvTraceText(old) + (oldUsed - capacity), capacity);
        copied = capacity;
        used = capacity;
    } else {
        // Copies the whole old area, not just the part before used, because after a wrap the older
        // records lie behind the write offset.
        copied = oldCapacity < capacity ? oldCapacity : capacity;
        RtlCopyMemory(text, CrvTraceText(old), copied);
        used = oldUsed;
    }
    RtlZeroMemory(text + copied, capacity - copied);
    Ring->used = used;
    Ring->writePosition = text + used;

    BOOLEAN idle = CrvSanityDetachCommonTrace();
    // The 20 characters fill the field without a NUL. They are written before the ring can be
    // freed, and also when it stays allocated, so a reader still looking at it can tell it is out
    // of use.
    RtlCopyMemory(old->magic, CRV_TRACE_INVALID_MAGIC, CRV_TRACE_MAGIC_LENGTH);
    CrvDeviceExtension* owner = CrvDriver.commonTraceOwner;
    // Freed only if the driver allocated it, its owner still refers to it and no writer holds it.
    // With a busy lock the owner keeps its reference, and its own release frees the ring later.
    if (!CrvDriver.commonTraceHandedOver && owner != nullptr && owner->CommonTraceBuffer == old &&
        idle) {
        ULONG bytes = CrvTraceRingSizeOf(old) + CRV_TRACE_ALLOCATION_SLACK;
        // Freed through the adapter that allocated it, which need not be the one the request came
        // through.
        StorPortFreePool(owner, old);
        owner->CommonTraceBuffer = nullptr;
        CrvDebugTraceAdapter(
            Adapter, "CrvStorIoctlTraceBuffer: Freed %d byte initial common trace buffer...\n",
            bytes);
    }
    // From here until the install no common ring is published, so lines go only to the per-port
    // ring and the debugger.
    CrvDriver.commonTraceOwner = nullptr;
    CrvDriver.commonTraceHandedOver = 0;
    return TRUE;
}

void CrvSanityInstallCommonTrace(CrvDeviceExtension* Adapter, CrvTraceBufferHeader* Ring) {
    // Ownership is recorded before the pointer is published, so a visible ring already has its
    // owner and is marked as not to be freed.
    CrvDriver.commonTraceOwner = Adapter;
    CrvDriver.commonTraceHandedOver = 1;
    InterlockedExchangePointer((PVOID volatile*)&CrvDriver.commonTraceBuffer, Ring);
}

void CrvSanityShutdownTracing() {
    if (CrvDriver.commonTraceHandedOver) {
        CrvSanityDetachCommonTrace();
        CrvDriver.commonTraceOwner = nullptr;
        CrvDriver.commonTraceHandedOver = 0;
    }
}
