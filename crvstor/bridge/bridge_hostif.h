// The bridge routines the host-interface layer calls upwards: the error reporters behind
// StorPortLogError, the record of the adapter's two resource pools, the DOWN_LINK hook and the
// DHI-4 management mailbox. Implemented in the bridge (error_report.cpp, resource_pools.cpp,
// diag_mailbox.cpp); nothing here reaches the FC port layer.
#pragma once

#include "crvstor/bridge/crvstor.h"

// Error reports: a StorPortLogError entry (SP_INTERNAL_ADAPTER_ERROR, unique id Identifier |
// Value) and a trace line when the LogErrors parameter is at most Severity. Any IRQL.
void CrvBridgeReportError(CrvDeviceExtension* Adapter, UCHAR Severity, UCHAR Identifier,
                          ULONG Value);
// The same for the host interface's upper-event callback (entry 13); the port's upper context
// is the adapter.
void CrvBridgeReportDhiError(PortObject* Port, UCHAR Severity, UCHAR Identifier, ULONG Value);

// Adapter-wide pauses of every source, counted: StorPortPause on the first, StorPortResume on
// the last, so that one source's resume never ends another's pause (lun_map.cpp).
BOOLEAN CrvBridgePauseAdapter(CrvDeviceExtension* Adapter, ULONG Seconds);
BOOLEAN CrvBridgeResumeAdapter(CrvDeviceExtension* Adapter);

// Records that a management DOWN_LINK command took the link down.
void CrvBridgeDownLink(CrvDeviceExtension* Adapter);

// Records the two resource pools of the adapter (DhiCommonInitialize).
void CrvBridgeInitResourcePools(CrvDeviceExtension* Adapter, PVOID Pool0, PVOID Pool1);
// Pool 0 or 1; null for any other kind.
PVOID CrvBridgeGetResourcePool(CrvDeviceExtension* Adapter, UCHAR Kind);

// The management mailbox of a DHI-4 adapter: issues the 128-byte image polled and returns its
// status (255 when no mailbox context is available).
ULONG CrvBridgeIssueDhi4Mailbox(PULONG Image, PVOID Reserved, CrvDeviceExtension* Adapter);

// Error report identifiers the host-interface paths raise.
#define CRV_REPORT_MAILBOX_FAILURE 0xC5  // management mailbox time-out or error attention
