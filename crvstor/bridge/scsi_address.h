// SCSI address binding (scsi_address.cpp): the SCSI table and path masks, the loop-ID table,
// persistent, automatic, boot-target and default addresses of FCP targets, the target mapping
// table and address validation for management requests. Adapter lock held throughout.
#pragma once

#include "crvstor/bridge/crvstor.h"

struct CrvBindingTable;
struct FcDiscoveryObject;
struct FcNodeObject;
struct CrvBindingEntry;

// A SCSI address: path in bits 0-7, target in bits 8-15.
#define CRV_SCSI_ADDRESS_NONE 0xFFFF
#define CRV_SCSI_ADDRESS(Path, Target) ((USHORT)(((Target) << 8) | (Path)))
#define CRV_SCSI_ADDRESS_PATH(Address) ((UCHAR)((Address)&0xFF))
#define CRV_SCSI_ADDRESS_TARGET(Address) ((UCHAR)((Address) >> 8))

// Bind types of CrvBindAssignSCSIAddress.
#define CRV_BIND_TYPE_DID 1
#define CRV_BIND_TYPE_WWN 2
#define CRV_BIND_TYPE_HYPERV 3

// Bind modes of a discovery object and of CrvBindGetBindMode.
#define CRV_BIND_MODE_NONE 0
#define CRV_BIND_MODE_WWNN 1
#define CRV_BIND_MODE_WWPN 2
#define CRV_BIND_MODE_DID 3
#define CRV_BIND_MODE_HYPERV 4

#define CRV_NPORT_ID_NONE 0xFFFF

// Status answers of CrvBridgeValidateScsiAddress (SRB status values).
#define CRV_ADDRESS_STATUS_SUCCESS 0x01
#define CRV_ADDRESS_STATUS_SELECTION_TIMEOUT 0x0A
#define CRV_ADDRESS_STATUS_INVALID_PATH 0x07
#define CRV_ADDRESS_STATUS_INVALID_TARGET 0x21

// Loop ID (0-125) to AL_PA, padded with 0xF0 to 128 entries.
extern const UCHAR CrvLoopIdTable[128];

// TRUE when the node or one of its NVMe nodes got an address; mapped is set then.
BOOLEAN CrvBridgeAssignNode(FcDiscoveryObject* Discovery, FcNodeObject* Node);
// Addresses Target (the FC node itself here) by the bind mode of Node's discovery object.
BOOLEAN CrvBridgeAssignAddr(FcNodeObject* Node, FcNodeObject* Target);

BOOLEAN CrvBindAssignSCSIAddress(CrvDeviceExtension* Adapter, FcNodeObject* Node, UCHAR BindType,
                                 BOOLEAN AutoMap);
BOOLEAN CrvBindAssignByPreviousNode(CrvDeviceExtension* Adapter, FcNodeObject* Node);
// Assign: a management binding (mapped, persistently bound); otherwise a default address.
BOOLEAN CrvBindAssignDynamicAddress(CrvDeviceExtension* Adapter, FcNodeObject* Node, USHORT Address,
                                    BOOLEAN Assign);
void CrvBindAssignDefaultAddress(CrvDeviceExtension* Adapter, FcNodeObject* Node);
BOOLEAN CrvBindGetNextFreeAddr(CrvDeviceExtension* Adapter, PUSHORT Address);
BOOLEAN CrvBindGetNextHyperVAddr(CrvDeviceExtension* Adapter, PUSHORT Address);
// Both refuse an address at or beyond path 8, target 128.
BOOLEAN CrvBindAddScsiAddress(CrvDeviceExtension* Adapter, USHORT Address);
BOOLEAN CrvBindDeleteScsiAddress(CrvDeviceExtension* Adapter, USHORT Address);
BOOLEAN CrvBindScanByDid(CrvDeviceExtension* Adapter, CrvBindingTable* Table, ULONG Did,
                         PUSHORT Address);
BOOLEAN CrvBindScanByWWN(CrvDeviceExtension* Adapter, CrvBindingTable* Table, const UCHAR* Wwn,
                         PUSHORT Address);
USHORT CrvBindGetNportId(CrvDeviceExtension* Adapter, FcNodeObject* Node, CrvBindingEntry* Entry);
ULONG CrvBindUpdateLunMap(CrvDeviceExtension* Adapter, FcNodeObject* Node, CrvBindingTable* Table);
BOOLEAN CrvBindUpdateScsiTable(CrvDeviceExtension* Adapter, CrvBindingTable* Table);
UCHAR CrvBindGetBindMode(CrvDeviceExtension* Adapter);
UCHAR CrvBindGetBindType(CrvDeviceExtension* Adapter, UCHAR BindMode);

void CrvBridgeUpdateTargetMapping(CrvDeviceExtension* Adapter);
BOOLEAN CrvBridgeValidateScsiAddress(CrvDeviceExtension* Adapter, ULONG Path, ULONG Target,
                                     PULONG Status);
