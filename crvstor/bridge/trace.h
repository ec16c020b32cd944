// Text trace rings: the driver-wide CommonTraceBuffer, the per-adapter CrvPortTraceBuffer,
// the trace lock and the bounded formatter. Callable from every context up to device level;
// never allocates, never waits, never fails its caller. Allocation and release of the rings
// happen at find-adapter and stop through the routines at the end of this header.
#pragma once

#include "crvstor/bridge/crvstor.h"

#define CRV_TRACE_MAGIC "KTX000_TRACE_BUFFER"           // 19 characters and a NUL
#define CRV_TRACE_INVALID_MAGIC "KTX000_INVALID_TRACE"  // 20 characters, no NUL
#define CRV_TRACE_MAGIC_LENGTH 20
#define CRV_TRACE_HEADER_SIZE 40
#define CRV_TRACE_RING_OVERHEAD 48  // capacity = ring size - 48
#define CRV_TRACE_ALLOCATION_SLACK 512
#define CRV_TRACE_LINE_SIZE 256    // formatted line: 255 characters and a NUL
#define CRV_TRACE_RECORD_SIZE 281  // record: 280 characters and a NUL
#define CRV_TRACE_NO_ADAPTER_INSTANCE 47
#define CRV_TRACE_LINE_ATTEMPTS 256
#define CRV_TRACE_DETACH_ATTEMPTS 2000000

// Header of every ring; the layout is shared with mrbtplus and the management tools.
struct CrvTraceBufferHeader {
    CHAR magic[CRV_TRACE_MAGIC_LENGTH];  // CRV_TRACE_MAGIC in the common ring, zero per port
    ULONG capacity;                      // ring size - 48
    ULONG used;                          // offset of the next write in the text area
    UCHAR zero[4];
    PCHAR writePosition;  // text area + used
};
static_assert(sizeof(CrvTraceBufferHeader) == CRV_TRACE_HEADER_SIZE);
static_assert(FIELD_OFFSET(CrvTraceBufferHeader, magic) == 0);
static_assert(FIELD_OFFSET(CrvTraceBufferHeader, capacity) == 20);
static_assert(FIELD_OFFSET(CrvTraceBufferHeader, used) == 24);
static_assert(FIELD_OFFSET(CrvTraceBufferHeader, zero) == 28);
static_assert(FIELD_OFFSET(CrvTraceBufferHeader, writePosition) == 32);

// Start of a ring's text area.
FORCEINLINE PCHAR CrvTraceText(CrvTraceBufferHeader* Ring) {
    return (PCHAR)Ring + CRV_TRACE_HEADER_SIZE;
}

// The trace call of the whole driver. Adapter may be null (instance 47).
// Numeric conversions print the low 32 bits of their argument, pointers included.
void CrvDebugTraceAdapter(CrvDeviceExtension* Adapter, PCSTR Format, ...);

// The one trace of a stand-in: "Name: not built". Each owner's standins.cpp calls it from the
// routines it has not built yet, and deletes them when it builds them.
void CrvTraceNotBuilt(CrvDeviceExtension* Adapter, PCSTR Name);

// The same without adapter ("PortX" records); exported by name for other kernel drivers.
CRV_EXPORT void CrvDebugTrace(PCSTR Format, ...);

// Bounded formatter: %X %x %u %d (low 32 bits of the argument), %c, %s; no widths or flags.
// STATUS_INVALID_PARAMETER for a size of 0 or of 0x80000000 and more, STATUS_BUFFER_OVERFLOW
// when the output was cut; the buffer is NUL-terminated whenever Size is not 0.
NTSTATUS CrvSanityFormatString(PCHAR Buffer, SIZE_T Size, PCSTR Format, ...);
NTSTATUS CrvSanityFormatStringV(PCHAR Buffer, SIZE_T Size, PCSTR Format, va_list Arguments);

// Record writers; the caller holds the trace lock.
void CrvSanityWriteCommonTrace(ULONG Instance, PCSTR Line);
void CrvSanityWritePortTrace(CrvDeviceExtension* Adapter, PCSTR Line);
void CrvSanityWriteTraceNoAdapter(PCSTR Line);
void CrvSanityAppendCommonTrace(PCSTR Record);
// Appends Record to Ring (absent ring: nothing); drops a record that can never fit.
void CrvSanityAppendTrace(CrvTraceBufferHeader* Ring, PCSTR Record);

// Stops every writer from reaching the current common ring. Clears the driver-wide pointer,
// then waits for the trace lock up to 2,000,000 attempts; FALSE (traced) when the lock could
// not be taken, in which case the ring must stay allocated. PASSIVE or DISPATCH.
BOOLEAN CrvSanityDetachCommonTrace();

// The adapter's per-port ring or null. Rings get their capacity and write position when they
// are allocated, so a ring handed out here always has a valid header.
CrvTraceBufferHeader* CrvStorGetTraceBuffer(CrvDeviceExtension* Adapter);
// The adapter's instance number; 47 without an adapter.
ULONG CrvStorGetAdapterInstance(CrvDeviceExtension* Adapter);

// The driver-wide common ring now in use (null when none).
CrvTraceBufferHeader* CrvSanityGetCommonTrace();

// ---- ring lifetime (find-adapter, stop, hand-over, unload) ----

// Allocates the per-port ring when PerPortTrace is set and the common ring when none is
// published; the rings get their sizes from TraceBufSiz now. PASSIVE (find-adapter).
void CrvStorAllocateTraceBuffers(CrvDeviceExtension* Adapter);

// Releases what this adapter owns: frees its per-port ring; detaches and frees the common
// ring it allocated; detaches a buffer it handed over (never freed: it is the caller's).
// PASSIVE or DISPATCH, outside the adapter lock.
void CrvStorReleaseTraceBuffers(CrvDeviceExtension* Adapter);

// A per-port ring of TraceBufSiz bytes with its header filled, not yet published (null when the
// pool refuses). PASSIVE.
CrvTraceBufferHeader* CrvStorAllocatePortTraceRing(CrvDeviceExtension* Adapter);
// Frees a ring no writer can reach any more, once the trace lock has been taken after its
// reference was cleared; FALSE (the ring kept) when the lock could not be had. PASSIVE or
// DISPATCH, outside the adapter lock.
BOOLEAN CrvStorFreeDetachedTraceRing(CrvDeviceExtension* Adapter, CrvTraceBufferHeader* Ring);
// First half of a trace-buffer hand-over, outside the adapter lock: refuses a ring that
// cannot hold one record (FALSE); copies the current common ring into Ring (bounded by its
// capacity) or resets it, detaches the current ring, marks it invalid and frees it when the
// driver allocated it (clearing its owner's reference). Adapter is the adapter the request
// came through.
BOOLEAN CrvSanityHandOverCommonTrace(CrvDeviceExtension* Adapter, CrvTraceBufferHeader* Ring);
// Second half, under the adapter lock: makes Ring the common ring.
void CrvSanityInstallCommonTrace(CrvDeviceExtension* Adapter, CrvTraceBufferHeader* Ring);

// ---- software tracing (Storport's trace notifications) ----

// Registers the driver with software tracing, CrvStorCleanupTracing as the cleanup routine.
void CrvStorRegisterTracing(PVOID DriverObject, PVOID RegistryPath);
// Sends one event code at its severity's level under its group's flag; nothing while the
// driver is not registered. Any IRQL.
void CrvStorTraceEventCode(CrvDeviceExtension* Adapter, ULONG Code, ULONG Severity, ULONG Argument1,
                           ULONG Argument2, ULONG Argument3, ULONG Argument4);

// Unload: detaches a handed-over common ring; rings the driver allocated are released with
// their adapters.
void CrvSanityShutdownTracing();
