// Event codes and the 50-slot event ring of the adapter record. Writers queue from every
// context without a lock (a slot is claimed by compare-exchange and published last); the
// one-second timer drains published slots to the system event log outside every lock.
#pragma once

#include "crvstor/bridge/crvstor.h"

typedef USHORT CrvEventCode;

// Severities, as the DriverTraceMask parameter names them ("1:Error 4:Warning 8:Info").
#define CRV_EVENT_SEVERITY_ERROR 1
#define CRV_EVENT_SEVERITY_WARNING 4
#define CRV_EVENT_SEVERITY_INFO 8

// Message-id prefixes of the three severities.
#define CRV_EVENT_PREFIX_ERROR 0xC0000000U
#define CRV_EVENT_PREFIX_WARNING 0x80000000U
#define CRV_EVENT_PREFIX_INFO 0x40000000U

#define CRV_EVENT_RING_SLOTS 50
#define CRV_EVENT_SLOT_FREE 0U
// Id of a slot a writer has claimed and not yet published. No message id takes this value:
// every id carries one of the prefixes above over a 16-bit code.
#define CRV_EVENT_SLOT_CLAIMED 0xFFFFFFFFU

// One queued event: message id (0 free) and four arguments.
struct CrvEventLogEntry {
    volatile ULONG messageId;
    ULONG arguments[4];
};
static_assert(sizeof(CrvEventLogEntry) == 20);

// The severity CrvStorEventLog gives a code (codes outside the message table: error).
ULONG CrvStorGetEventSeverity(ULONG Code);

// Entry for every layer: traces the code and queues it when DriverTraceMask allows its
// severity. Any IRQL up to device level; never fails.
void CrvStorEventLog(CrvDeviceExtension* Adapter, ULONG Code, ULONG Argument1, ULONG Argument2,
                     ULONG Argument3, ULONG Argument4);

// Queues one event into the lowest free slot; dropped when DriverTraceMask does not allow
// Severity or all 50 slots are taken. Any IRQL.
void CrvStorUtilLogEvent(CrvDeviceExtension* Adapter, ULONG Severity, ULONG Code, ULONG Argument1,
                         ULONG Argument2, ULONG Argument3, ULONG Argument4);

// Writes every published event to the system event log and frees its slot; slots a writer
// has claimed but not published stay untouched. Runs at DISPATCH or below, holding no lock.
void CrvStorUtilFlushEventLog(CrvDeviceExtension* Adapter);

// Writes one system event-log entry ("Port%x" and the four arguments as insertion strings).
// Nothing without an adapter. DISPATCH or below.
void CrvSanityLogSystemEvent(CrvDeviceExtension* Adapter, ULONG MessageId, ULONG Argument1,
                             ULONG Argument2, ULONG Argument3, ULONG Argument4);
