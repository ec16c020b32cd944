// Services of fabric discovery that start-up and the flash configuration readers call: the
// FC-SP key database load and a virtual port's QoS set-up.
#pragma once

#include "tvport/core/devext.h"

// Loads the FC-SP key database from the registry (fcsp.cpp, declared with the rest of FC-SP).
VOID TvFcspGetKeyDatabase(TvDeviceExtension* Adapter);
// Sets the port QoS of virtual port VpIndex from a QoS value; TRUE when set (qos.cpp).
BOOLEAN TvSetupVpPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR QosValue);

// Discovery and fabric work reached from the interrupt side and the adapter DPC.
// RSCN pass from the queue (adapter DPC, start-I/O lock held).
VOID TvIFProcRscnEntry(TvDeviceExtension* Adapter);
// TRUE when an RSCN's affected-port word names one of the adapter's own virtual ports.
BOOLEAN TvMatchRscnToActiveVp(TvDeviceExtension* Adapter, ULONG Word, ULONG Mode);
// Bus changes of the virtual ports' buses (adapter DPC).
VOID TvNotifyNPIVBus(TvDeviceExtension* Adapter);
// The EVFP exchange with the switch.
VOID TvExchangeVirtualFabricParameters(TvDeviceExtension* Adapter, ULONG Code, ULONG Option);
