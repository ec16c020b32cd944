// The caching adapter family (PCI device 0xF001): the twins every shared Storport callback
// hands a caching-family adapter to (the adapter's caching-family bit is set), with the
// arguments and results their callers rely on.
#pragma once

#include "tvport/core/devext.h"

#define TV_CACHING_DEVICE_ID 0xF001

ULONG TvKWFindAdapter(TvDeviceExtension* Adapter, PVOID HwContext, PUCHAR PciConfig,
                      PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                      PBOOLEAN Again);
BOOLEAN TvKWPassiveInitialization(TvDeviceExtension* Adapter);
BOOLEAN TvKWInitAdapter(TvDeviceExtension* Adapter);
BOOLEAN TvKWIsr(TvDeviceExtension* Adapter, ULONG MessageId);
BOOLEAN TvKWBuildIo(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvKWStartIo(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvStartIoctlKW(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvKWSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command);
BOOLEAN TvKWWmiSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command,
                                    PVOID Device);
BOOLEAN TvKWResetBus(TvDeviceExtension* Adapter, ULONG PathId);
BOOLEAN TvKWSendAbortByIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId,
                            ULONG HandleToAbort, USHORT Options, PVOID Srb);
BOOLEAN TvKWSendTMByMb24(TvDeviceExtension* Adapter, ULONG NPortHandle, const UCHAR* PortId,
                         UCHAR Lun, USHORT ControlFlags, USHORT* MailboxStatus);
UCHAR TvKWSendTMbyIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId,
                       UCHAR Lun, USHORT ControlFlags, PVOID Srb, UCHAR VpIndex, PVOID Device);
BOOLEAN TvKWStopAdapter(TvDeviceExtension* Adapter, PVOID Parameter);
BOOLEAN TvKWRestartAdapter(TvDeviceExtension* Adapter, PVOID Parameter);
// The family's own firmware dump; the dump entry hands every request of the family to it.
VOID TvKWRCPDebugDump24(TvDeviceExtension* Adapter, USHORT Reason);
