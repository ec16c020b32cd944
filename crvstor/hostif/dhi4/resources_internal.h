// Private to the DHI-4 resource files (resources.cpp, resource_ops.cpp, request_context4.cpp):
// the polled subsystem-command helper, and the one place where they read what the bring-up and
// queue work keep in the port object (READ_CONFIG and GET_DHI4_PARAMETERS counts, PerfMode,
// channels, special ELS buffers).
#pragma once

#include <fcbytes.h>

#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"

FORCEINLINE Dhi4ResourceState* Dhi4ResGetState(PortObject* Port) {
    return &Dhi4AbGetPort(Port)->resources;
}

FORCEINLINE Dhi4ChannelTokenState* Dhi4ResGetTokens(PortObject* Port) {
    return &Dhi4AbGetPort(Port)->tokens;
}

FORCEINLINE UCHAR Dhi4ResGetIfType(PortObject* Port) {
    return Dhi4AbGetIFType(Port);
}
FORCEINLINE ULONG Dhi4ResGetPerfMode(PortObject* Port) {
    return Dhi4AbGetPort(Port)->perfMode;
}
FORCEINLINE BOOLEAN Dhi4ResIsNvmeConfigured(PortObject* Port) {
    return Dhi4AbIsNvmeConfigured(Port);
}
FORCEINLINE BOOLEAN Dhi4ResIsNvmeModeOn(PortObject* Port) {
    return Dhi4AbIsNvmeModeOn(Port);
}
FORCEINLINE BOOLEAN Dhi4ResGetPassivePlogi(PortObject* Port) {
    return Dhi4AbGetPort(Port)->passivePlogi != 0;
}
FORCEINLINE ULONG Dhi4ResGetRequestedChannels(PortObject* Port) {
    return Dhi4AbGetPort(Port)->requestedChannels;
}
FORCEINLINE ULONG Dhi4ResGetReadConfigWqCount(PortObject* Port) {
    return Dhi4AbGetReadConfigU16(Port, DHI4_RC_WQ_COUNT);
}
FORCEINLINE ULONG Dhi4ResGetEqsCreated(PortObject* Port) {
    return Dhi4AbGetPort(Port)->queues.eqCount;
}
FORCEINLINE BOOLEAN Dhi4ResRqBuffersAllocated(PortObject* Port) {
    return Dhi4AbGetPort(Port)->rqBuffersAllocated != 0;
}
FORCEINLINE void Dhi4ResSetRqBuffersAllocated(PortObject* Port) {
    Dhi4AbGetPort(Port)->rqBuffersAllocated = 1;
}
// The special ELS buffer record of a loopback context (IoTag = entry number), or null.
Dhi4SpecialElsBuffer* Dhi4ResGetSpecialEls(PortObject* Port, IocbContext* Context);

// Prepares Context for a polled non-embedded subsystem command: the DMA buffer's first
// ZeroBytes cleared, the request header written; the DMA buffer, or null without one.
PUCHAR Dhi4ResPrepareSubsystem(PortObject* Port, QZMbxContext* Context, USHORT CommandWord,
                               ULONG RequestLength, ULONG ZeroBytes);
// Issues the prepared command through the bootstrap mailbox: 0 on success, else the status.
UCHAR Dhi4ResIssueSubsystem(PortObject* Port, QZMbxContext* Context);
