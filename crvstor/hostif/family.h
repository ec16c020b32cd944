// The family bodies the common host-interface layer dispatches to by DHI level. Each family
// implements its half in its own directory (dhi23/, dhi4/); the common layer never reads a
// family part of the port object itself.
#pragma once

#include "crvstor/hostif/port_object.h"

// ---- DHI-2/3 ----

// Error attention flag or the port disabled.
BOOLEAN Dhi23AbIsErrorAttention(PortObject* Port);
// FALSE when surprise-removed; TRUE when disabled; else TRUE when the host status register
// reads neither 0 nor all ones.
BOOLEAN Dhi23AbValidateAdapter(PortObject* Port);
// The READ_CONFIG link-speed capability word.
ULONG Dhi23AbReadLinkSpeedMask(PortObject* Port);
// Builds a context's DMA block for MapLimit descriptors, from Block (at the given physical
// address) or, when Block is null, from pool 1. FALSE when pool 1 is exhausted (traced).
BOOLEAN Dhi23AbInitIocbRequestContext(PortObject* Port, IocbContext* Context, ULONG MapLimit,
                                      PVOID Block, ULONG PhysicalLow, ULONG PhysicalHigh);
// Resets the receive-buffer queues of Ring after a ring re-initialisation.
BOOLEAN Dhi23AbReinitializeHBQObjects(PortObject* Port, RingObject* Ring);
// TRUE when Port exists and its first CONFIG_MSI auto-clear mask is non-zero.
BOOLEAN Dhi23AbIsMsiAutoClear(PortObject* Port);

// ---- DHI-4 ----

BOOLEAN Dhi4AbIsErrorAttention(PortObject* Port);
BOOLEAN Dhi4AbIsPortResponsive(PortObject* Port);
ULONG Dhi4AbGetLinkCapabilities(PortObject* Port);
ULONG Dhi4AbGetIOXRICount(PortObject* Port);
BOOLEAN Dhi4AbInitIocbRequestContext(PortObject* Port, IocbContext* Context, USHORT BdeCount,
                                     PVOID Buffer, ULONG PhysicalLow, ULONG PhysicalHigh);
// Stores Status at byte 1 and Parameter at byte 8 of an NVMe completion record.
void Dhi4AbSetCompletionStatus(PVOID CompletionRecord, UCHAR Status, ULONG Parameter);
// Traces the exchange of a tracked command (flush listings).
void Dhi4AbTagTrace(PortObject* Port, IocbContext* Context);
