// Services of fabric discovery that start-up and the flash configuration readers call: the
// FC-SP key database load and a virtual port's QoS set-up.
#pragma once

#include "tvport/core/devext.h"

// Loads the FC-SP key database from the registry (fcsp.cpp, declared with the rest of FC-SP).
VOID TvFcspGetKeyDatabase(TvDeviceExtension* Adapter);
// QoS values: bit 7 a bandwidth share (percent in bits 0-6), else a priority level.
#define TV_QOS_BANDWIDTH 0x80
#define TV_QOS_VALUE_MASK 0x7F
#define TV_QOS_MAX_PERCENT 100
#define TV_QOS_MAX_PRIORITY 5
#define TV_QOS_DEFAULT_PRIORITY 1  // what a value of 0 or an invalid stored value stands for
// TRUE for a bandwidth share of 1-100 % or a priority of 1-5 (port_qos.cpp).
BOOLEAN TvQosValueValid(UCHAR Value);
// Sets the QoS group of stored virtual port VpIndex and, for an own group, its table value (0 or
// an invalid value: priority 1); TRUE when set (port_qos.cpp).
BOOLEAN TvSetupVpPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR QosValue);

// Discovery and fabric work reached from the interrupt side and the adapter DPC.
// RSCN pass from the queue (adapter DPC, start-I/O lock held).
VOID TvIFProcRscnEntry(TvDeviceExtension* Adapter);
// TRUE when an RSCN's affected-port word names one of the adapter's own virtual ports.
BOOLEAN TvMatchRscnToActiveVp(TvDeviceExtension* Adapter, ULONG Word, ULONG Mode);
// Bus changes of the virtual ports' buses (adapter DPC).
VOID TvNotifyNPIVBus(TvDeviceExtension* Adapter);
// An EVFP operation on queue 0's ring (Response: the received EVFP's PURE entry and first
// continuation for START_EVFP_RESPONSE and SEND_EVFP_SYNC_REJECT, else NULL); TRUE when queued.
BOOLEAN TvExchangeVirtualFabricParameters(TvDeviceExtension* Adapter, ULONG Code,
                                          const UCHAR* Response);
