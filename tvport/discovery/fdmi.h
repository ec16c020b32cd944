// FDMI registration with the fabric's management server and the adapter's speed capability,
// the routines other files call (discovery/fdmi.cpp, discovery/port_speed.cpp).
#pragma once

#include "tvport/core/devext.h"

// Speed capability encodings of TvGetPortSpeedBits.
#define TV_SPEED_BITS_RDP 1
#define TV_SPEED_BITS_FDMI 2

// The speeds the adapter supports, by its class and the NVRAM's minimum speed: the FDMI
// encoding for TV_SPEED_BITS_FDMI, the RDP encoding for any other value. Any IRQL; reads only.
ULONG TvGetPortSpeedBits(TvDeviceExtension* Adapter, UCHAR Encoding);

// ---- FDMI (fdmi.cpp) ------------------------------------------------------------------------
// The steps run from response processing and the retry timer; one is outstanding at a time.

// Starts a registration sequence for the FDMI port from a fabric update or a new virtual port
// (Caller names the routine in the traces): the name-server chain is marked to follow; TRUE when
// a sequence started, FALSE when FDMI is off or a sequence runs (the caller registers with the
// name server at once).
BOOLEAN TvFdmiStartSequence(TvDeviceExtension* Adapter, PCSTR Caller);
// Ends the sequence: port index and state 0, then the name-server chain when it was marked.
VOID TvFdmiQuit(TvDeviceExtension* Adapter);

// The steps, each with the attempts it may take (2 when first sent).
VOID TvFdmiLoginToMSIntr(TvDeviceExtension* Adapter, USHORT Retry);
VOID TvFdmiRegisterHbaIntr(TvDeviceExtension* Adapter, USHORT Retry);
VOID TvFdmiRegisterPortAttribIntr(TvDeviceExtension* Adapter, USHORT Retry);
VOID TvFdmiRegisterPortIntr(TvDeviceExtension* Adapter, USHORT Retry);
VOID TvFdmiDeRegisterHbaIntr(TvDeviceExtension* Adapter, USHORT Retry);
VOID TvFdmiRegisterHbaIntrCB(TvDeviceExtension* Adapter);
VOID TvFdmiRegisterPortAttribIntrCB(TvDeviceExtension* Adapter);
VOID TvFdmiRegisterPortIntrCB(TvDeviceExtension* Adapter);
VOID TvFdmiDeRegisterHbaIntrCB(TvDeviceExtension* Adapter);

// The attribute blocks of the FDMI port. HBA: At is the attribute count, the entries follow;
// port: At is the port name, then the count and the entries. Bytes receives the entries' bytes;
// FALSE when the space rule stopped the list (nothing is to be sent).
BOOLEAN TvFdmiGatherHbaInfo(TvDeviceExtension* Adapter, PUCHAR At, PULONG Bytes);
BOOLEAN TvFdmiGatherPortInfo(TvDeviceExtension* Adapter, PUCHAR At, PULONG Bytes);

// Completion of every FDMI request and of the management-server login (response processing).
VOID TvProcIFFdmiStatus(TvDeviceExtension* Adapter, PUCHAR Entry);
