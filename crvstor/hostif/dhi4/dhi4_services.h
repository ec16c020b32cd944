// What the FC port layer (fcport/) and the bridge (bridge/) may use of the DHI-4 family: the
// family's routines and records they call and read (through the family's own headers, included
// here), and named calls for the port-object fields they read or set, so no file above the host
// interface writes a DHI-4 field itself. fcport/ and bridge/ include this header, never the
// family's own ones; the family's files and its tests include those directly.
#pragma once

#include "crvstor/hostif/dhi4/dhi4_formats.h"
#include "crvstor/hostif/dhi4/dhi4_mailbox.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_queue_records.h"
#include "crvstor/hostif/dhi4/dhi4_resource_records.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"

// ---- the port's copies of the bridge's parameters (port construction, PASSIVE) ----

FORCEINLINE void Dhi4AbSetTraceModes(PortObject* Port, ULONG DbgMode, ULONG PerfMode) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    port->dbgMode = DbgMode;
    port->perfMode = PerfMode;
}

// The port's copy of DbgMode (the NVMe layer reads its bits 0x04-0x20). Any IRQL.
FORCEINLINE ULONG Dhi4AbGetDbgMode(PortObject* Port) {
    return Dhi4AbGetPort(Port)->dbgMode;
}

// ---- what the port reported (any IRQL; reads one field) ----

FORCEINLINE UCHAR Dhi4AbGetIfType(PortObject* Port) {
    return Dhi4AbGetPort(Port)->ifType;
}

FORCEINLINE BOOLEAN Dhi4AbIsPbdeEnabled(PortObject* Port) {
    return (BOOLEAN)(Dhi4AbGetPort(Port)->pbdeEnabled != 0);
}

// ---- Read Diagnostic Parameters (the RDP request's completions, adapter lock held) ----

// The transceiver alarm and warning flags seen since management last cleared them.
FORCEINLINE USHORT Dhi4AbGetRdpAlarms(PortObject* Port) {
    return Dhi4AbGetPort(Port)->rdpAlarms;
}

FORCEINLINE USHORT Dhi4AbGetRdpWarnings(PortObject* Port) {
    return Dhi4AbGetPort(Port)->rdpWarnings;
}

// Adds the flags of a transceiver page just read to those seen.
FORCEINLINE void Dhi4AbAddRdpFlags(PortObject* Port, USHORT Alarms, USHORT Warnings) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    port->rdpAlarms |= Alarms;
    port->rdpWarnings |= Warnings;
}

// Where the RDP request's reads stand (the port timer answers the request by it).
FORCEINLINE void Dhi4AbSetRdpReadStatus(PortObject* Port, UCHAR Status) {
    Dhi4AbGetPort(Port)->rdpReadStatus = Status;
}

// ---- link state the port recorded (link attention and FCoE events, adapter lock held) ----

// The mode byte of the last link attention (DHI4_MODE_*).
FORCEINLINE UCHAR Dhi4AbGetModeByte(PortObject* Port) {
    return Dhi4AbGetPort(Port)->modeByte;
}

FORCEINLINE void Dhi4AbClearModeBits(PortObject* Port, UCHAR Bits) {
    Dhi4AbGetPort(Port)->modeByte &= (UCHAR)~Bits;
}

FORCEINLINE UCHAR Dhi4AbGetLinkSpeedGbps(PortObject* Port) {
    return Dhi4AbGetPort(Port)->linkSpeedGbps;
}

// The FCF table and selection state the FC port layer keeps in the port (FCoE only).
FORCEINLINE Dhi4FcfState* Dhi4AbGetFcfState(PortObject* Port) {
    return &Dhi4AbGetPort(Port)->fcf;
}

// ---- interrupts (DIRQL) ----

// Whether message MessageId has an event queue the adapter created.
FORCEINLINE BOOLEAN Dhi4AbMessageHasEq(PortObject* Port, ULONG MessageId) {
    const Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    return (BOOLEAN)(MessageId < queues->eqCount &&
                     queues->eqs[MessageId].queueId != DHI4_QUEUE_ID_NONE);
}
