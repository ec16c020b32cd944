// Asynchronous login descriptors: logins, ADISCs and logouts of remote ports put on the request
// ring without waiting, each tracked by a descriptor whose signature the status entry carries
// back (system-defined byte 0x88 routes it to TvRscnProcIoDesc). The senders of the
// interrupt-driven update take descriptors; response processing ends them.
#pragma once

#include "tvport/core/devext.h"

// IoDescFlags: bit 0 in use (TV_IOD_IN_USE), bits 1-11 the descriptor's own index, bits 12-15
// the completion routine.
#define TV_IOD_INDEX_SHIFT 1
#define TV_IOD_INDEX_MASK 0x0FFE
#define TV_IOD_ROUTINE_SHIFT 12
#define TV_IOD_CB_LOGIN_HOST 0    // TvLoginHostDeviceIocbCB
#define TV_IOD_CB_LOGIN_TARGET 1  // TvLoginTargetDeviceIocbCB
#define TV_IOD_CB_ADISC 2         // TvCheckLoginTargetDeviceIocbCB
#define TV_IOD_CB_LOGOUT 3        // TvLogoutPublicDeviceIocbCB

// DeferFlags: a relogin is deferred to the retry timer; the deferred entry is a host entry.
#define TV_IOD_DEFER_RELOGIN 0x0002
#define TV_IOD_DEFER_HOST 0x0004

// IoDescUsage: bit 0 work waits for a free descriptor, bits 1-11 descriptors in use.
#define TV_IOD_WAITING 0x0001
#define TV_IOD_USED_MASK 0x0FFE

// SnsCmd while a pass is in its ADISC or its login phase.
#define TV_SNS_CMD_ADISC 0x64
#define TV_SNS_CMD_LOGIN 0x6F

// IoDescSlot of a device or host entry: bits 0-11 the outstanding descriptor, 12-15 retries.
#define TV_IOD_SLOT_RETRY_SHIFT 12

// ExtendedFlags bits of the interrupt-driven update.
#define TV_EF_REGISTER_ONLY 0x00000400   // the pass only registers with the name server
#define TV_EF_DELAYED_UPDATE 0x00040000  // an update was asked for during a pass: the timer
#define TV_EF_SEND_FAILED 0x80000000     // a request could not be sent: the timer retries

// ExtraFlags5: a deferred relogin waits for the retry timer.
#define TV_XF5_DEFERRED_RELOGIN 0x00800000

// AdapterFlags bits of the pass.
#define TV_AF_CHECK_ONLINE 0x00020000              // the timer checks the devices
#define TV_AF_FULL_UPDATE 0x00040000               // a full fabric update is requested
#define TV_AF_ABORT_UPDATE TV_AF_PORT_UPDATE_MORE  // the event side aborts the update

#define TV_LOGIN_RETRIES 6  // attempts of an asynchronous login

// TRUE with a free descriptor (index, in-use bit, fresh signature, age 0), FALSE when all 32
// are taken. The completion routine bits are the caller's.
BOOLEAN TvAllocateIoDesc(TvDeviceExtension* Adapter, TvIoDesc** Descriptor);
// Stamps a fresh signature on a descriptor about to carry a new request, and resets its age.
VOID TvIoDescNewSignature(TvDeviceExtension* Adapter, TvIoDesc* Descriptor);

// A descriptor's own index; a port ID (domain, area, AL_PA) as domain << 16 | area << 8 | AL_PA;
// the current port's device range Beg .. Next - 1; TRUE while any descriptor is in use.
USHORT TvIoDescIndex(const TvIoDesc* Descriptor);
// Names descriptor Index as the outstanding one in an entry's IoDescSlot (retries kept).
VOID TvIodOwn(PUSHORT Slot, USHORT Index);
ULONG TvPortIdNumber(const UCHAR* PortId);
VOID TvCurrentDeviceRange(TvDeviceExtension* Adapter, USHORT* Beg, USHORT* Next);
BOOLEAN TvIoDescsInUse(TvDeviceExtension* Adapter);

// The login option a device or host entry asks for: 2 with flag bit 27, plus 1 with bit 26.
USHORT TvLoginOptionOf(ULONG Flags);
// The end of an interrupt-driven pass: the name server answered, the adapter is ready, and the
// discovery driver takes the next RSCN or reports the changes.
VOID TvEndIntrPass(TvDeviceExtension* Adapter);

// The request senders: 0 queued, else STATUS_INSUFFICIENT_RESOURCES (nothing left on the
// ring). PortId is domain, area, AL_PA.
NTSTATUS TvLoginPublicDeviceIocb(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId,
                                 UCHAR VpIndex, USHORT Option, ULONG Signature);
NTSTATUS TvLogoutPublicDeviceIocb(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId,
                                  ULONG Signature);
NTSTATUS TvCheckLoginIocb(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId,
                          USHORT Unused, ULONG Signature);
// Puts the 64-byte Entry on the base request queue, the owed marker first. A full ring sets
// RequestQueueFull; a refused doorbell withdraws the entry. 0 or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS TvRscnSendIocb(TvDeviceExtension* Adapter, PUCHAR Entry);
// The next free slot of the base request ring, or NULL when the ring is full.
PUCHAR TvRscnGetRequestQueuePointer(TvDeviceExtension* Adapter);
// LoopId 0x00FF: a new loop ID is reserved (3 when none is free); below 1024 it is marked
// taken; anything else is left. 0 otherwise.
ULONG TvRscnReserveLoopId(TvDeviceExtension* Adapter, PUSHORT LoopId);

// A status entry of an asynchronous login, logout or ADISC (response processing).
VOID TvRscnProcIoDesc(TvDeviceExtension* Adapter, PUCHAR Entry);
// Frees every descriptor and forgets every entry's outstanding one; clears the waiting bit.
VOID TvResetLoginState(TvDeviceExtension* Adapter);

// The completion routines: TRUE when the descriptor's work is finished, FALSE when it was
// re-issued or handed to the timer.
BOOLEAN TvLoginHostDeviceIocbCB(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, PUCHAR Entry);
BOOLEAN TvLoginTargetDeviceIocbCB(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, PUCHAR Entry);
BOOLEAN TvCheckLoginTargetDeviceIocbCB(TvDeviceExtension* Adapter, TvIoDesc* Descriptor,
                                       PUCHAR Entry);
BOOLEAN TvLogoutPublicDeviceIocbCB(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, PUCHAR Entry);
