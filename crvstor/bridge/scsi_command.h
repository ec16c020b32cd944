// The SCSI path's entries build-I/O and start-I/O call (scsi_command.cpp). Until the SCSI path
// and the FC port layer are built no node stands behind any address: every command is
// answered SRB_STATUS_INVALID_TARGET_ID, so the bus scan finds no LUN.
#pragma once

#include "crvstor/bridge/crvstor.h"

#define CRV_START_SCSI_STATUS 0  // the SRB status says what to do (0: issue from start-I/O)
#define CRV_START_SCSI_BUILT 1   // a DHI-4 command is built and may be issued
#define CRV_START_SCSI_NVME 2    // the NVMe path took the request

// What an issue routine receives; it clears srb when it took the command.
struct CrvIssueBlock {
    PVOID srb;
    PVOID context;
};

UCHAR CrvBridgeStartScsiCommand(CrvDeviceExtension* Adapter, PVOID Srb);
// TRUE: do not issue (the SRB status is set).
BOOLEAN CrvBridgeFilterFCPCommand(CrvDeviceExtension* Adapter, PVOID Srb);

// ---- completion routines other bridge files call (scsi_complete.cpp) ----
struct FcNodeObject;
void CrvBridgeFlushRetryDelay(CrvDeviceExtension* Adapter, BOOLEAN FlushAll);
void CrvBridgeResetNodeStatistics(CrvDeviceExtension* Adapter, FcNodeObject* Node);
