// Fabric priority: the GFO query to the management server, the CS_CTL mapping handed to the
// firmware, and the per-LUN priority bytes of each device copied from the flash QoS records.
#pragma once

#include "tvport/core/devext.h"

// The GFO request (CT_IU, wire order) at the start of the 512-byte GFO area.
#pragma pack(push, 1)
struct TvGfoRequest {
    UCHAR Leading;  // 0x03
    UCHAR InId[3];
    UCHAR GsType;     // 0xFA, management service
    UCHAR GsSubtype;  // 0x08
    UCHAR Options;
    UCHAR Reserved0;
    UCHAR CommandCode[2];  // 0x0103, big-endian
    UCHAR MaximumSize[2];
    UCHAR Reserved1[4];
};
#pragma pack(pop)
static_assert(sizeof(TvGfoRequest) == 16);
static_assert(FIELD_OFFSET(TvGfoRequest, GsType) == 4);
static_assert(FIELD_OFFSET(TvGfoRequest, CommandCode) == 8);
static_assert(FIELD_OFFSET(TvGfoRequest, MaximumSize) == 10);

// Offsets in the GFO answer (big-endian fields), written over the request in the same area.
#define TV_GFO_RESPONSE_CODE 8
#define TV_GFO_REASON 13
#define TV_GFO_EXPLANATION 14
#define TV_GFO_ENTRIES 16
#define TV_GFO_NAME_TYPE 20
#define TV_GFO_NAME 24
#define TV_GFO_SUPPORTED_TYPE 32
#define TV_GFO_SUPPORTED 36
#define TV_GFO_LOW_TYPE 40
#define TV_GFO_LOW 44
#define TV_GFO_MEDIUM_TYPE 48
#define TV_GFO_MEDIUM 52
#define TV_GFO_HIGH_TYPE 56
#define TV_GFO_HIGH 60
#define TV_GFO_ANSWER_BYTES 64

// The flash QoS target records: a 16-byte header (entry count at offset 8), then per target its
// port name (8), 8 bytes not used here, and one priority byte per LUN 0-255.
#define TV_QOS_FLASH_RECORDS 16
#define TV_QOS_FLASH_COUNT 8
#define TV_QOS_FLASH_RECORD_BYTES 272
#define TV_QOS_FLASH_PRIORITIES 16

// ExtraFlags5 bit 17: the GFO query is due (set by the FDMI HBA registration).
#define TV_XF5_GFO_DUE 0x00020000

// Sends the GFO query to the physical port's management server; the answer comes back with the
// GFO signature. Timer context (Storport serialises it with response processing).
VOID TvSendGFO(TvDeviceExtension* Adapter);
// The GFO answer (Entry: the CT pass-through status entry): on an accept with priority
// supported, the CS_CTL mapping by SET_PARAMETERS; a reject, no priority support or a refused
// mapping turn LUN-level priority off. Response processing; the mailbox command waits there.
VOID TvProcGFOStatus(TvDeviceExtension* Adapter, PUCHAR Entry);
// Copies the flash records' priority bytes to every device of the populated area with the
// record's port name. Any context that owns the device database.
VOID TvTransferQosDataToInternalArray(TvDeviceExtension* Adapter);
// The priority bytes of a device that just logged in: zeroed, then those of the first flash
// record with its port name. Response processing.
VOID TvUpdateQosDataToDevice(TvDeviceExtension* Adapter, USHORT DeviceIndex);
