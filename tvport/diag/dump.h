// Firmware-dump entry: the request for a dump that the driver makes on a fatal failure, the
// capture the retry timer runs piecewise, and the template dump of the 27xx-class parts.
#pragma once

#include "tvport/core/devext.h"

#define TV_DUMP_MAX_COUNT 3            // captures between two hand-out requests
#define TV_DUMP_START_DELAY_US 300000  // first capture call before the timer runs once a second

// Asks for a firmware dump; every path ends in system-error recovery, now, after the capture,
// or (for a declined request) through the recovery request the retry timer serves. Any context
// that holds the adapter (interrupt, DPC, timer, start-I/O); takes no lock.
VOID TvRCPDebugDump24(TvDeviceExtension* Adapter, USHORT Reason);
// One timer tick of a running capture (called by TvRetryTimer while FwDumpFlag bit 0 is set).
VOID TvRCPTraceDebugDump24(TvDeviceExtension* Adapter, USHORT Reason);
// Template dump of the 27xx-class parts.
VOID TvTpFwDump(TvDeviceExtension* Adapter);

// Diagnostics the retry timer calls before their work lands (standins.cpp): D-Port results and
// the MCTP dump (TRUE when captured).
VOID TvDPortDiagCompletion(TvDeviceExtension* Adapter);
BOOLEAN TvRCPDebugDumpMCTP(TvDeviceExtension* Adapter);

// Dump templates (template.cpp). TRUE when the 32-bit words of the Size-byte array add up to 0
// (also for Size below 4); FALSE for a missing array, Size 0 or a bad checksum. Any IRQL.
BOOLEAN TvTpDumpValidateTemplateArray(TvDeviceExtension* Adapter, const ULONG* Array, ULONG Size);
// Walks a template's entries; in the sizing use (no dump buffer, Buffer NULL) it stores the dump
// data size through DataSize. Kind 0 firmware, 1 MPI. TRUE when the walk succeeded.
BOOLEAN TvTpDumpWalkThruTemplate(TvDeviceExtension* Adapter, PVOID Buffer, ULONG Kind,
                                 const ULONG* Template, PULONG DataSize);
