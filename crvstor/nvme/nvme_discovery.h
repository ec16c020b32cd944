// NVMe discovery inside the NVMe subsystem: the subsystems a discovery log and the configured
// table add to the discovery object's NVMe targets (nvme_discovery.cpp).
#pragma once

#include "crvstor/fcport/objects.h"
#include "crvstor/nvme/nvme_ls.h"

#define CRV_NVME_DISCOVERY_LOG_RECORDS 35  // what the 36,864-byte read holds

// Adds one NVMe node per NVM subsystem record of the log (Length bytes as read) whose TRADDR
// names one of the object's NVMe targets, ignoring case; the nodes added.
ULONG NvmApplyDiscoveryLog(FcDiscoveryObject* Discovery, const UCHAR* Log, ULONG Length);
void FcPortNvmeCheckSubSysTable(FcDiscoveryObject* Discovery);
