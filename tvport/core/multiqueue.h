// Multi-queue placement and firmware queue set-up as the rest of the driver reaches it: processor
// and NUMA enumeration, the NUMA layout of find-adapter, Storport's performance options, the
// placement after the firmware started, the registration of the queues with the firmware
// (MULTI_QUEUE_INIT) and the message number of a request.
#pragma once

#include "tvport/core/devext.h"

// MBOX_CMD_MULTI_QUEUE_INIT: 20 registers out, 8 back.
#define TV_MBC_MULTI_QUEUE_INIT 0x001F
#define TV_MQI_REGISTERS_OUT 20
#define TV_MQI_REGISTERS_IN 8
// Mailbox 1 options.
#define TV_MQI_RESPONSE_QUEUE 0x0002
#define TV_MQI_SHARED_REQUEST_QUEUE 0x0080       // the shared request queue and QoS request queues
#define TV_MQI_SHARED_REQUEST_26XX 0x4080        // the same on 26xx-class and 27xx-class chips
#define TV_MQI_OUT_INDEX_SHADOW 0x2000           // 27xx class: out index behind the last entry
#define TV_MQI_RESPONSE_FROM_OPTIONS2_25 0x0100  // response queues: control-block options 2 bit 25
#define TV_MQI_BANDWIDTH 0x0100                  // QoS queue with the bandwidth flag
#define TV_MQI_FROM_OPTIONS2_18 0x0020
#define TV_MQI_FROM_OPTIONS2_19 0x0010
#define TV_MQI_FROM_OPTIONS2_20 0x0004
#define TV_MQI_INTERRUPT_HANDSHAKE \
    0x0040  // response: ExtraFlags bit 20 clear; request: options 2 bit 22
#define TV_MQI_RESPONSE_ENTRIES 64

// Statuses of the placement.
#define TV_MQ_STATUS_NOT_USED 0xC1000001  // NUMA placement is not used
#define TV_MQ_INVALID_MESSAGE 0xFFFFFFFF  // TvGetMid: no message number

// Processor groups for queue placement: TRUE when enumerated, with the group count and the
// processors counted over every active group. PASSIVE (find-adapter).
BOOLEAN TvEnumGroup(TvDeviceExtension* Adapter);
// NUMA enumeration: TRUE when there are at least two nodes (or `testnuma`) and every query
// succeeded. PASSIVE.
BOOLEAN TvEnum(TvDeviceExtension* Adapter);
// NUMA-aware queue set-up before the firmware runs (QOM_NUMA_PERF): NUMA tables, descriptor
// pointer table, with `poolcont` the rings, and the descriptors. 0 when it laid the queues out
// itself, else a Storport status (0xC1000001 when NUMA placement is not used); every failure
// leaves QOM_NUMA_PERF clear and nothing allocated. PASSIVE (find-adapter).
ULONG TvPreQ(TvDeviceExtension* Adapter);
// Storport's performance options for the queues; 0 or the status of the last failed call.
// PASSIVE (HwInitialize).
ULONG TvInitPerfSupport(TvDeviceExtension* Adapter);
// Lays the descriptors out on the rings TvPreQ allocated (`poolcont`). PASSIVE.
VOID TvInitMqAperf(TvDeviceExtension* Adapter);
// Places the queues after the firmware started: 1 nothing done (restart, or no NUMA placement),
// 0 placed, 2 fell back to one queue pair. PASSIVE, in the adapter start.
UCHAR TvPostInitQueues(TvDeviceExtension* Adapter);
// Restart after a stop freed the NUMA layout: lays it out again (or one queue pair when that
// cannot be had). FALSE when the layout was not NUMA or is still in place. PASSIVE.
BOOLEAN TvRestartNumaQueues(TvDeviceExtension* Adapter);
// Places each queue's rings on the node of its message: 0 placed, 1 NUMA placement not in use,
// 2 an allocation failed. PASSIVE.
UCHAR TvPerfPostInitQ(TvDeviceExtension* Adapter);
// Registers queues 1 and up (and the QoS request queues) with the firmware; FirmwareOptions2 is
// the control block's firmware options 2. 1 when all are registered or there is nothing to do,
// 0 when a command failed (logged 0xF0110000). In the adapter start, polling.
UCHAR TvInitMqFw(TvDeviceExtension* Adapter, ULONG FirmwareOptions2);
// Registers the request queues of QoS group Group; TRUE when every queue of the group is
// registered (also when it has none). Under the adapter lock or at PASSIVE, polling.
BOOLEAN TvInitMqQosFw(TvDeviceExtension* Adapter, USHORT Group);
// MULTI_QUEUE_INIT options of the two changes of a registered request queue.
#define TV_MQI_DELETE 0x0001      // the queue index, its ring address and depth
#define TV_MQI_UPDATE_QOS 0x0008  // the queue index and the new QoS value in mailbox 12
// Gives the queues of QoS group Group (1 .. the QoS levels) the group's table value, with the
// bandwidth flag (option 0x0100) when Bandwidth: registered queues by an update, the others by
// registering them. TRUE when every queue of the group was changed (also when it has none);
// the first refusal ends the walk (logged 0xF0110000). The queue range is registration's.
BOOLEAN TvUpdateMqQosFw(TvDeviceExtension* Adapter, USHORT Group, UCHAR Bandwidth);
// Deletes the registered request queues of QoS group Group in the firmware (the range of
// registration). TRUE when all are deleted or none was registered; a refused delete keeps its
// registered mark and ends the walk. Both: StartIo context or the timer, polling.
BOOLEAN TvDeleteMqQos(TvDeviceExtension* Adapter, USHORT Group);
// The message (and so the queue) Storport names for a request started on this processor;
// TV_MQ_INVALID_MESSAGE when per-request messages are off or the call failed, 0 for a number at
// or above NumCqs. Build-I/O and start-I/O context; reads only.
ULONG TvGetMid(TvDeviceExtension* Adapter, PVOID Srb);
