// Management request dispatch: the dispatchers start-I/O calls for SRB_FUNCTION_IO_CONTROL, the
// checked payload accessor every management handler reads and writes through, and the
// kernel-caller test. The handlers themselves are the management subsystem's.
#pragma once

#include "crvstor/bridge/crvstor.h"

// A management handler: TRUE when the request stays pending and is completed later through
// StorPortNotification(RequestComplete), FALSE when start-I/O completes it now with the SRB
// status (and return code) the handler left in it.
typedef BOOLEAN CRV_MGMT_HANDLER(CrvDeviceExtension* Adapter, PVOID Srb);
typedef CRV_MGMT_HANDLER* PCRV_MGMT_HANDLER;

// Start-I/O. Classifies the signature and hands the request to its family's dispatcher.
BOOLEAN CrvStorHandleIoControl(CrvDeviceExtension* Adapter, PVOID Srb);
// Start-I/O. KT6000 and HBAAPI requests.
BOOLEAN CrvStorHandleCorvaneIoControl(CrvDeviceExtension* Adapter, PVOID Srb);
// Start-I/O. The four OEM signatures (classes 1-4).
BOOLEAN CrvStorHandleOemIoControl(CrvDeviceExtension* Adapter, PVOID Srb, UCHAR Class);
// Start-I/O. Virtual-port requests.
BOOLEAN CrvStorHandleVirtIoctl(CrvDeviceExtension* Adapter, PVOID Srb);

// The request's SRB_IO_CONTROL header, or null when the data buffer cannot hold one.
PSRB_IO_CONTROL CrvStorIoctlGetHeader(PVOID Srb);
// The payload's offset in the request: 28, or 32 for a 64-bit caller (ControlCode bit 16).
ULONG CrvStorIoctlPayloadOffset(PVOID Srb);
// The payload's address (offset 28 or 32), unchecked: size it with CrvStorIoctlHasRoom first.
PUCHAR CrvStorIoctlGetIoctlBuffer(CrvDeviceExtension* Adapter, PVOID Srb);
// The one bounds check of management requests: TRUE when the SRB's data-transfer length (which
// counts the header; the header's Length is the caller's claim and is not used) holds
// PayloadOffset + FixedEnd + Count * ElementSize bytes, computed in 64 bits. Any IRQL.
BOOLEAN CrvStorIoctlHasRoom(PVOID Srb, ULONG PayloadOffset, ULONG64 FixedEnd, ULONG Count,
                            ULONG ElementSize);
// Length bytes at Offset from the start of the request, or null unless they lie after the
// 28-byte header and within the SRB's data-transfer length. Any IRQL.
PUCHAR CrvStorIoctlGetRequestBytes(PVOID Srb, ULONG Offset, ULONG Length);
// The payload when the request holds FixedEnd + Count * ElementSize bytes of it, else null.
PUCHAR CrvStorIoctlGetPayloadRoom(PVOID Srb, ULONG64 FixedEnd, ULONG Count, ULONG ElementSize);
// Length bytes of payload (at byte 28, or 32 for a 64-bit caller), checked as above.
PUCHAR CrvStorIoctlGetPayload(PVOID Srb, ULONG Length);
// A request too short for its command (or naming nothing usable): SRB_STATUS_INVALID_REQUEST,
// ReturnCode untouched; FALSE, the request is finished.
BOOLEAN CrvStorIoctlRefuse(PVOID Srb);
// The handler's result in ReturnCode, the SRB status as it stands; FALSE, the request is
// finished.
BOOLEAN CrvStorIoctlAnswer(PVOID Srb, ULONG ReturnCode);
// TRUE only when the request's originating IRP was sent from kernel mode; a request without an
// IRP counts as user mode.
BOOLEAN CrvStorIoctlIsKernelCaller(PVOID Srb);
