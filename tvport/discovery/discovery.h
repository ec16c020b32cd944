// Services of fabric discovery that the rest of the driver calls: the FC-SP key database load, a
// virtual port's QoS set-up, and the work the interrupt side, response processing, the adapter
// DPC and the retry timer hand to discovery.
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
// The QoS group of virtual port VpIndex (1 .. VpCount - 1) registered with the firmware, for a
// VP created by a management request: its own group k takes QosValue (0: priority 1; an invalid
// value refuses the group, nothing changed), a VP beyond the QoS levels shares the last group
// and the value is not used. On a refusal by the firmware the table entry gets its old value
// back and QosIndex is 0. TRUE when registered. StartIo context or the timer (port_qos.cpp).
UCHAR TvInitVpMqQos(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR QosValue);
// The same for a VP whose value is already in the table (deferred creation); a stored value that
// is not valid refuses the group.
UCHAR TvInitVpWithPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex);
// The QoS value of VpIndex's group (the shared group's beyond the QoS levels); 0 for none.
UCHAR TvGetVpPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex);
// A new QoS value for VpIndex's own group, handed to the firmware with the bandwidth flag; the
// old value comes back when the firmware refuses. TRUE when changed, or when the VP is in the
// shared group (nothing to change); the caller has checked the value.
UCHAR TvUpdateVpMqQos(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR Bandwidth, UCHAR Value);
// Deletes VpIndex's group in the firmware when the VP is deleted (the shared group only when no
// other VP uses it); QosIndex becomes 0. TRUE when its queues were deleted.
UCHAR TvRemoveVpMqQos(TvDeviceExtension* Adapter, USHORT VpIndex);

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

// Response processing: the status of a name-server command (the context's signature), the
// status of the name-server login, the end of an interrupt-driven pass.
VOID TvProcIFSnsStatus(TvDeviceExtension* Adapter, PUCHAR Entry);
VOID TvLoginNSStatus(TvDeviceExtension* Adapter, PUCHAR Entry);
VOID TvIFProcComplete(TvDeviceExtension* Adapter);

// ---- called by the retry timer ----------------------------------------------------------------
// The login to the name server (FFFFFC, handle 0x7FC) as a ring entry; TRUE when queued. The
// status clears the login-needed flag on success and counts a failure. Timer context.
BOOLEAN TvLoginToNSIntr(TvDeviceExtension* Adapter);
// The first step of the interrupt-driven registration chain (RFT_ID; the chain is in
// discovery_api.h): TvSendIFSns's result.
ULONG TvRegisterRcpDeviceIntr(TvDeviceExtension* Adapter, const UCHAR* PortId, USHORT Type,
                              TvSnsCallback* Callback);
// Logs in again the entries left not ready (discovery_api.h tells which).
BOOLEAN TvSnsReLoginNext(TvDeviceExtension* Adapter, USHORT First, USHORT Phase, USHORT MinRetries);
// A pass for port Port, and the first active virtual port at or after First (discovery_api.h).
ULONG TvUpdateFlPortsIntrVp(TvDeviceExtension* Adapter, USHORT Port);
ULONG TvUpdateFlPortsIntrNewVp(TvDeviceExtension* Adapter, USHORT First);
// The online check of the devices; FALSE when the adapter is being recovered.
BOOLEAN TvCheckOnlineDevice(TvDeviceExtension* Adapter, ULONG Unused);
// The virtual ports' device-database check.
VOID TvCheckDeviceDatabaseVp(TvDeviceExtension* Adapter);
// FALSE when the name server cannot be used now.
BOOLEAN TvCheckNameServer(TvDeviceExtension* Adapter, ULONG Unused);
// Marks every device offline once the link stayed down too long; FALSE only after a fatal
// logout (a running port update only stops the marking).
BOOLEAN TvMarkDeviceOffline(TvDeviceExtension* Adapter, ULONG Unused);
