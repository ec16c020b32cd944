// The driver's identity, parameters and information requests: build text, interface revision,
// the parameter listings, one parameter, the string parameters, the run-time import, the
// versioned driver information record, the VPD strings and the debug switches. Each answers at
// once in start-I/O context; every length is measured with CrvStorIoctlHasRoom against the
// payload offset of the caller's layout.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/names_queries.h"
#include "crvstor/bridge/parameters.h"
#include "crvstor/bridge/recovery.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"
#include <fcbytes.h>

// The first payload word of the CrvStorIoctlRev reply, stored little-endian; the port name follows
// it in bytes 4 to 11.
#define PIQ_IOCTL_REVISION 47

// The build text: the driver version, the build date and the target system.
#define PIQ_BUILD_TEXT "Storport Miniport SW_DATE: " CRV_DRIVER_VERSION " " __DATE__ " x64 Server"
#define PIQ_BUILD_TEXT_FIELD 70
// Stricter than the payload check alone: a 70-byte field ends at byte 98 after a 28-byte offset
// and at byte 102 after a 32-byte one, and both are below 108.
#define PIQ_BUILD_TEXT_MINIMUM 108  // request bytes, header included, in both layouts
// The copy in CrvStorIoctlReturnSwDate takes the whole literal with its NUL, so a longer version
// string must fail the build here, not overrun the reply field.
static_assert(sizeof(PIQ_BUILD_TEXT) <= PIQ_BUILD_TEXT_FIELD);

// The parameter listing: a row count and 116-byte rows.
#define PIQ_LIST_ROWS 4
// Row i starts at payload byte 4 + 116 x i, so row 2 starts at 236. The row offsets below count
// from the start of the row, with the name in front of them.
#define PIQ_LIST_ROW_SIZE 116
#define PIQ_ROW_MINIMUM 16
#define PIQ_ROW_MAXIMUM 20
#define PIQ_ROW_DEFAULT 24
#define PIQ_ROW_CURRENT 28
#define PIQ_ROW_FLAGS 32
#define PIQ_ROW_ATTRIBUTES_HIGH 34
#define PIQ_ROW_DESCRIPTION 36

// Flag bits of a listed row that the listing adjusts per port.
#define PIQ_FLAG_CHANGEABLE 0x0001
#define PIQ_FLAG_VISIBLE 0x0004
#define PIQ_CHIP_TYPE_TOPOLOGY_FIXED 11

// One parameter: index in, count out, the record of index i at 8 + 32 x i.
#define PIQ_ONE_INDEX 0
#define PIQ_ONE_COUNT 4
#define PIQ_ONE_RECORDS 8
// The record is placed by its index, not packed first. Index 3 lands at 8 + 96 = 104 and the
// payload must reach byte 136, even though one record is returned.
#define PIQ_ONE_RECORD_SIZE 32

// The string parameters: a count and 112-byte rows from payload byte 8.
#define PIQ_STR_COUNT 1
#define PIQ_STR_ROWS 8
#define PIQ_STR_ROW_SIZE 112
#define PIQ_STR_CAPACITY 16
#define PIQ_STR_ATTRIBUTE_1 20
#define PIQ_STR_ATTRIBUTE_2 22
#define PIQ_STR_DESTINATION 24
#define PIQ_STR_DESCRIPTION 32
#define PIQ_HOST_NAME_DESCRIPTION "HostName used as part of register symbolic name"

// The import: the shortest request that holds a string byte.
#define PIQ_IMPORT_MINIMUM 1
#define PIQ_RC_IMPORT_REFUSED 2

// The driver information record.
#define PIQ_INFO_VERSION_FILLED 5
#define PIQ_INFO_KIND 7
#define PIQ_INFO_DRIVER_VERSION 8
#define PIQ_INFO_DRIVER_VERSION_SIZE 12
#define PIQ_INFO_SERVICE_NAME 24
#define PIQ_INFO_UPPER_INFORMATION 32
#define PIQ_INFO_UPPER_NAME 48
#define PIQ_INFO_NPORT_ID 80
#define PIQ_INFO_WWPN 84
#define PIQ_INFO_WWNN 92
#define PIQ_INFO_HOST_NAME 100
// This offset and the host name, host interface and scratch pad offsets double as size thresholds
// in CrvStorIoctlGetDrvInfo: a field is written only when the record size is greater than its
// offset. Moving one of them also changes which versions carry the field.
#define PIQ_INFO_CAPABILITIES 132
#define PIQ_INFO_HOST_INTERFACE 136
#define PIQ_INFO_FEATURES 140
#define PIQ_INFO_SCRATCH_PAD 148
#define PIQ_KIND_CONVERGED 1
#define PIQ_KIND_OTHER 2
#define PIQ_KIND_FCOE_OTHER_INTERFACE 4
#define PIQ_CAP_UPPER_FLAG 2
#define PIQ_CAP_NPIV 4
// Two bits, 8 and 1, set together. With the other two capabilities the word becomes 2 | 4 | 9 =
// 15.
#define PIQ_CAP_DHI3_NPIV 9
#define PIQ_RC_NEWER_VERSION 1

// The VPD strings: version in, then four zero-filled keyword fields.
#define PIQ_VPD_V1 4
#define PIQ_VPD_V1_SIZE 256
#define PIQ_VPD_V2 260
#define PIQ_VPD_V2_SIZE 80
#define PIQ_VPD_V3 340
#define PIQ_VPD_V3_SIZE 256
#define PIQ_VPD_V4 596
#define PIQ_VPD_V4_SIZE 20
#define PIQ_VPD_V4_ROOM 64  // what the host interface may copy for V4
// The four fields are contiguous: 4 + 256 = 260, 260 + 80 = 340, 340 + 256 = 596 and 596 + 20 =
// 616. A change to one size moves each field after it.
#define PIQ_VPD_END 616
#define PIQ_VPD_VERSION 1
#define PIQ_RC_VPD_BAD_VERSION 1
#define PIQ_RC_VPD_NONE 2

// The debug switches: bit 31 the direction, bits 0-4 the five switches.
#define PIQ_DEBUG_SET 0x80000000U
// Everything except the direction bit. Selected bits above bit 4 survive this mask so that the
// reply can report them as unknown.
#define PIQ_DEBUG_SELECT_MASK 0x7FFFFFFFU
#define PIQ_DEBUG_HEARTBEAT 0x01U
#define PIQ_DEBUG_RESET_INHIBIT 0x02U
#define PIQ_DEBUG_DIAG_FLAGS 0x1CU  // bits 2-4: diagnostic flag byte bits 0-2
#define PIQ_DEBUG_DIAG_SHIFT 2
#define PIQ_DEBUG_VALID 0x1FU
#define PIQ_DEBUG_ALL_INVALID 31
#define PIQ_RC_DEBUG_NONE_VALID 1
#define PIQ_RC_DEBUG_SOME_VALID 2

// The wire-order port and node names from the record's host-order halves.
static void PiqPutName(PUCHAR Out, const ULONG* Halves) {
    // The first half supplies the leading four bytes. Halves of 0x10000000 and 0x12345678 come out
    // as 10 00 00 00 12 34 56 78, whatever the byte order of the host.
    FcWriteBe32(Out, 0, Halves[0]);
    FcWriteBe32(Out, 4, Halves[1]);
}

// 0x80000003. Start-I/O.
BOOLEAN CrvStorIoctlReturnSwDate(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PIQ_BUILD_TEXT_FIELD);
    // The second test measures the whole request from byte 0, header included, which is why its
    // base is 0 and not the payload offset.
    if (payload == nullptr || !CrvStorIoctlHasRoom(Srb, 0, PIQ_BUILD_TEXT_MINIMUM, 0, 0)) {
        return CrvStorIoctlRefuse(Srb);
    }
    UNREFERENCED_PARAMETER(Adapter);
    // Clearing the full field first leaves zeros behind the text, so no request bytes remain in
    // the 70 bytes returned.
    RtlZeroMemory(payload, PIQ_BUILD_TEXT_FIELD);
    RtlCopyMemory(payload, PIQ_BUILD_TEXT, sizeof(PIQ_BUILD_TEXT));
    return FALSE;
}

// 0x8000010C. Start-I/O.
BOOLEAN CrvStorIoctlRev(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, 12);
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    FcWriteLe32(payload, 0, PIQ_IOCTL_REVISION);
    PiqPutName(payload + 4, Adapter->WWPN);
    CrvDebugTraceAdapter(Adapter,
                         "CrvStorIoctlRev: Returning ioctl revision level: %X: WWPN: %X: %X...\n",
                         (ULONG)PIQ_IOCTL_REVISION, Adapter->WWPN[0], Adapter->WWPN[1]);
    return FALSE;
}

// Row numbers index CrvParameterTable and parameterValues alike. PiqListedFlags uses this group to
// withdraw the changeable flag on a DHI level 4 port without NVMe support.
static BOOLEAN PiqIsNvmeRow(ULONG Row) {
    return (BOOLEAN)(Row == CRV_ROW_ENABLE_NVME || Row == CRV_ROW_NUM_NVME_NODE ||
                     Row == CRV_ROW_NUM_NVME_NS || Row == CRV_ROW_NUM_NVME_IOQ ||
                     Row == CRV_ROW_NVME_KA_TIME_INT);
}

// The listed flags of a row on this port: adjusted only when the row names every family bit
// of the port.
static USHORT PiqListedFlags(CrvDeviceExtension* Adapter, ULONG Row, USHORT Flags) {
    PortObject* port = Adapter->portObject;
    // Without a port object there is no family or level to judge by, so the stored flags are
    // listed as they are.
    if (port == nullptr) {
        return Flags;
    }
    USHORT family = DhiCommonGetAdapterFamilyMask(port);
    // All family bits must be present, not just one. With a family of 0x1000, flags of 0x1001 pass
    // and can end as 0x1005, while flags of 0x0001 are returned unchanged.
    if ((Flags & family) != family) {
        return Flags;
    }
    BOOLEAN dhi4 = (BOOLEAN)(port->dhiLevel == DHI_LEVEL_4);
    if (dhi4) {
        if (Row == CRV_ROW_TOPOLOGY) {
            return Adapter->chipType == PIQ_CHIP_TYPE_TOPOLOGY_FIXED
                       ? (USHORT)(Flags | PIQ_FLAG_VISIBLE)
                       : (USHORT)(Flags & ~PIQ_FLAG_CHANGEABLE);
        }
        // A nonzero link speed from the read configuration makes the row read-only in the listing.
        // This return and the NVMe one come before the final line, so they do not add the visible
        // flag; a row that already has it keeps it.
        if (Row == CRV_ROW_LINK_SPEED && Dhi4AbGetReadConfigLinkSpeed(port) != 0) {
            return (USHORT)(Flags & ~PIQ_FLAG_CHANGEABLE);
        }
        if (PiqIsNvmeRow(Row) && !Dhi4AbIsNvmeSupported(port)) {
            return (USHORT)(Flags & ~PIQ_FLAG_CHANGEABLE);
        }
    }
    if (Row == CRV_ROW_ENABLE_VELV || Row == CRV_ROW_VELV_PRIORITY) {
        // These two rows gain the visible flag only on a level 4 port with VFA support. Elsewhere
        // they keep their stored flags and must not fall through to the final line, which would
        // show them.
        return dhi4 && Dhi4AbIsVfaSupported(port) ? (USHORT)(Flags | PIQ_FLAG_VISIBLE) : Flags;
    }
    return (USHORT)(Flags | PIQ_FLAG_VISIBLE);
}

// 0x80000117. Start-I/O: the row count, then as many whole rows as the request holds.
BOOLEAN CrvStorIoctlInquireDrvParams(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PIQ_LIST_ROWS);
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    ULONG count = CrvDriver.parameterRowCount;
    ULONG offset = CrvStorIoctlPayloadOffset(Srb);
    // The subtraction is unsigned and relies on the payload check above having proved that the
    // offset and the count word fit. With 250 bytes after the count word, 250 / 116 gives 2 whole
    // rows.
    ULONG room = (CrvSrbGetDataTransferLength(Srb) - offset - PIQ_LIST_ROWS) / PIQ_LIST_ROW_SIZE;
    ULONG rows = count < room ? count : room;
    // The full row count is reported even when fewer rows fit, so a caller can size a second
    // request from it.
    FcWriteLe32(payload, 0, count);
    // The row count is a run-time value, so the loop is also held to the fixed size of the tables
    // it indexes.
    for (ULONG i = 0; i < rows && i < CRV_PARAM_TABLE_SIZE; i++) {
        const CrvParameterValue* v = &Adapter->parameterValues[i];
        PUCHAR row = payload + PIQ_LIST_ROWS + i * PIQ_LIST_ROW_SIZE;
        RtlZeroMemory(row, PIQ_LIST_ROW_SIZE);
        RtlCopyMemory(row, CrvParameterTable[i].name, CRV_PARAM_NAME_LENGTH);
        FcWriteLe32(row, PIQ_ROW_MINIMUM, v->minimum);
        FcWriteLe32(row, PIQ_ROW_MAXIMUM, v->maximum);
        FcWriteLe32(row, PIQ_ROW_DEFAULT, v->defaultValue);
        FcWriteLe32(row, PIQ_ROW_CURRENT, v->value);
        // The flags are the only column adjusted for the port; the other columns are copied from
        // the stored value record or the name table.
        FcWriteLe16(row, PIQ_ROW_FLAGS, PiqListedFlags(Adapter, i, v->attributesLow));
        FcWriteLe16(row, PIQ_ROW_ATTRIBUTES_HIGH, v->attributesHigh);
        RtlCopyMemory(row + PIQ_ROW_DESCRIPTION, v->description, CRV_PARAM_DESCRIPTION_LENGTH);
    }
    return FALSE;
}

// 0x80000115. Start-I/O: the record of one row (the end row included) at its own place.
BOOLEAN CrvStorIoctlInquireParam(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PIQ_ONE_RECORDS);
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    ULONG index = FcReadLe32(payload, PIQ_ONE_INDEX);
    ULONG count = CrvDriver.parameterRowCount;
    // An index equal to the count is accepted and selects the end row. The index is bounded before
    // it is used as a multiplier for the room test, and the fixed part of that test already
    // includes the record itself, so index 0 needs 40 payload bytes.
    if (index > count || index >= CRV_PARAM_TABLE_SIZE ||
        !CrvStorIoctlHasRoom(Srb, CrvStorIoctlPayloadOffset(Srb),
                             PIQ_ONE_RECORDS + PIQ_ONE_RECORD_SIZE, index, PIQ_ONE_RECORD_SIZE)) {
        return CrvStorIoctlRefuse(Srb);
    }
    FcWriteLe32(payload, PIQ_ONE_COUNT, count);
    const CrvParameterValue* v = &Adapter->parameterValues[index];
    PUCHAR record = payload + PIQ_ONE_RECORDS + index * PIQ_ONE_RECORD_SIZE;
    RtlCopyMemory(record, CrvParameterTable[index].name, CRV_PARAM_NAME_LENGTH);
    // The end row keeps the name from the table but reports zero for its four numbers, since it
    // does not describe a real parameter.
    BOOLEAN end = (BOOLEAN)(index == count);
    FcWriteLe32(record, 16, end ? 0 : v->minimum);
    FcWriteLe32(record, 20, end ? 0 : v->maximum);
    FcWriteLe32(record, 24, end ? 0 : v->defaultValue);
    FcWriteLe32(record, 28, end ? 0 : v->value);
    return FALSE;
}

// 0x80000119. Start-I/O: the one string parameter, "HostName". Its value goes to the
// destination the row names only for a kernel-mode caller; a tool gets the row alone.
BOOLEAN CrvStorIoctlInquireStrParams(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, sizeof(ULONG));
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    // The count is written before the room test, so a request with only four payload bytes still
    // learns how many rows exist and completes without a row.
    FcWriteLe32(payload, 0, PIQ_STR_COUNT);
    if (!CrvStorIoctlHasRoom(Srb, CrvStorIoctlPayloadOffset(Srb), PIQ_STR_ROWS, 1,
                             PIQ_STR_ROW_SIZE)) {
        return FALSE;
    }
    PUCHAR row = payload + PIQ_STR_ROWS;
    // The caller's destination sits inside the row that is about to be cleared, so it is saved
    // here and put back below. It is copied bytewise because the field can be misaligned for 64
    // bits: with a payload offset of 28 it lies at request byte 28 + 8 + 24 = 60.
    ULONG64 destination = 0;
    RtlCopyMemory(&destination, row + PIQ_STR_DESTINATION, sizeof(destination));
    RtlZeroMemory(row, PIQ_STR_ROW_SIZE);
    RtlCopyMemory(row, "HostName", sizeof("HostName"));
    // The advertised capacity is the same length that the copy to the destination uses, so a
    // kernel caller must supply a buffer of at least that many bytes.
    FcWriteLe32(row, PIQ_STR_CAPACITY, CRV_HOST_NAME_LENGTH);
    FcWriteLe16(row, PIQ_STR_ATTRIBUTE_1, 1);
    FcWriteLe16(row, PIQ_STR_ATTRIBUTE_2, 2);
    RtlCopyMemory(row + PIQ_STR_DESTINATION, &destination, sizeof(destination));
    RtlCopyMemory(row + PIQ_STR_DESCRIPTION, PIQ_HOST_NAME_DESCRIPTION,
                  sizeof(PIQ_HOST_NAME_DESCRIPTION));
    // The address comes from the request itself, so it is written through only after the caller
    // check. For other callers it is merely echoed in the row, and a zero address means that no
    // copy is wanted.
    if (destination != 0 && CrvStorIoctlIsKernelCaller(Srb)) {
        RtlCopyMemory((PVOID)(ULONG_PTR)destination, Adapter->HostNameString, CRV_HOST_NAME_LENGTH);
    }
    return FALSE;
}

// 0x80000116. Start-I/O: a parameter string applied at run time.
BOOLEAN CrvStorIoctlIssueParse(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PIQ_IMPORT_MINIMUM);
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    // The transfer length counts from the start of the header, so the terminator is placed through
    // the data buffer, not the payload pointer. The one-byte minimum keeps that last byte inside
    // the payload: with offset 28 and length 29 it is payload byte 0, giving an empty string. A
    // string that fills the request loses its last character.
    PUCHAR buffer = (PUCHAR)CrvSrbGetDataBuffer(Srb);
    buffer[CrvSrbGetDataTransferLength(Srb) - 1] = '\0';
    CrvDebugTraceAdapter(Adapter,
                         "CrvStorIoctlIssueParse: Setting options from imported string...\n");
    // The whole string is checked before the import starts, so a refused string reaches neither
    // the import nor the parameter reset that follows it.
    if (CrvStorUtilCheckParam(Adapter, (PCSTR)payload) != 0) {
        return CrvStorIoctlAnswer(Srb, PIQ_RC_IMPORT_REFUSED);
    }
    CrvStorUtilImportParameters(Adapter, (PCSTR)payload);
    CrvBridgeResetParameters(Adapter);
    return FALSE;
}

// The record size of a driver information version.
static ULONG PiqInfoSize(UCHAR Version) {
    // Each size ends where the fields added by the next version begin. Version 0 and versions
    // above 5 take the default, the 152 bytes of version 5.
    switch (Version) {
        case 1:
            return 100;
        case 2:
            return 132;
        case 3:
            return 136;
        case 4:
            return 148;
        default:
            return 152;
    }
}

// Builds the feature word by addition, which works as a bitwise OR only because no added value
// overlaps a bit already set. A new term must use a free bit, or the carry would corrupt its
// neighbours.
static ULONG PiqFeatureFlags(CrvDeviceExtension* Adapter, PortObject* Port) {
    ULONG features = DhiCommonGetPortFeatures(Port);
    USHORT family = DhiCommonGetAdapterFamilyMask(Port);
    // The two starting values differ only in bit 0x10, which needs both the NPIV setting and the
    // DHI3 overlay feature.
    ULONG flags = Adapter->EnableNPIV && (features & DHI_PORT_FEATURE_DHI3_OVERLAY) ? 0x153 : 0x143;
    flags += (family & 0x4000) ? 0x200 : 4;
    if (family & 0x1000) {
        flags += 0x1000;
    }
    if (Port->dhiLevel == DHI_LEVEL_4) {
        if (Dhi4AbIsVfaSupported(Port)) {
            flags += 0x6000;
        }
        if (Dhi4AbIsNvmeSupported(Port)) {
            flags += 0x8000;
        }
    }
    // Depends on the family test above having run, since that decides bit 0x200. A level 4 port
    // with NPIV off, neither family bit, no VFA, no NVMe and not of adapter type 25 gives 0x143 +
    // 4 + 0x400 = 0x547.
    if (!DhiCommonIsAdapterType25(Port) && (flags & 0x200) == 0) {
        flags += 0x400;
    }
    return flags;
}

// 0x80000135. Start-I/O: the record of the version the caller asked for, filled as version 5.
BOOLEAN CrvStorIoctlGetDrvInfo(CrvDeviceExtension* Adapter, PVOID Srb) {
    // One byte is enough to read the version; the payload is then checked again for the full
    // record that the version implies.
    PUCHAR record = CrvStorIoctlGetPayload(Srb, 1);
    if (record == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    UCHAR version = record[0];
    ULONG size = PiqInfoSize(version);
    if (CrvStorIoctlGetPayload(Srb, size) == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    // The version had to be read before this, because the record is built over the request. Fields
    // skipped below, such as those that need a port object, therefore read as zero.
    RtlZeroMemory(record, size);
    // The reply names version 5 whatever was asked for, while the size stays that of the requested
    // version. A version 2 caller gets 132 bytes marked 5.
    record[0] = PIQ_INFO_VERSION_FILLED;
    record[1] = 3;
    record[4] = 2;
    record[6] = 2;
    record[PIQ_INFO_KIND] = Adapter->fcoePersonality == 1   ? PIQ_KIND_CONVERGED
                            : Adapter->fcoePersonality == 2 ? PIQ_KIND_FCOE_OTHER_INTERFACE
                                                            : PIQ_KIND_OTHER;
    // At most 12 bytes are copied, so a longer version string is cut at the field's end and does
    // not run on towards the service name.
    RtlCopyMemory(record + PIQ_INFO_DRIVER_VERSION, CRV_DRIVER_VERSION,
                  sizeof(CRV_DRIVER_VERSION) <= PIQ_INFO_DRIVER_VERSION_SIZE
                      ? sizeof(CRV_DRIVER_VERSION)
                      : PIQ_INFO_DRIVER_VERSION_SIZE);
    RtlCopyMemory(record + PIQ_INFO_SERVICE_NAME, Adapter->serviceName, CRV_SERVICE_NAME_LENGTH);
    record[PIQ_INFO_SERVICE_NAME + CRV_SERVICE_NAME_LENGTH - 1] = '\0';
    CrvBridgeIoState* io = &Adapter->ioState;
    if (io->upperInformation[0] != 0) {
        RtlCopyMemory(record + PIQ_INFO_UPPER_INFORMATION, io->upperInformation,
                      sizeof(io->upperInformation));
    }
    if (io->upperName[0] != 0) {
        RtlCopyMemory(record + PIQ_INFO_UPPER_NAME, io->upperName, sizeof(io->upperName));
    }
    // Fibre Channel port identifiers have 24 bits, so the top byte of the word is cleared.
    FcWriteLe32(record, PIQ_INFO_NPORT_ID, CrvBridgeGetLocalPortId(Adapter) & 0xFFFFFF);
    PiqPutName(record + PIQ_INFO_WWPN, Adapter->WWPN);
    PiqPutName(record + PIQ_INFO_WWNN, Adapter->WWNN);
    PortObject* port = Adapter->portObject;
    // The comparison is strict: version 1 has exactly 100 bytes and stops before the host name,
    // version 2 includes it, version 3 adds the capabilities, version 4 the host interface and
    // features, and version 5 the scratch pad word.
    if (size > PIQ_INFO_HOST_NAME && Adapter->hostName != nullptr) {
        RtlCopyMemory(record + PIQ_INFO_HOST_NAME, Adapter->hostName, CRV_HOST_NAME_LENGTH);
        record[PIQ_INFO_HOST_NAME + CRV_HOST_NAME_LENGTH - 1] = '\0';
    }
    if (size > PIQ_INFO_CAPABILITIES) {
        ULONG features = port != nullptr ? DhiCommonGetPortFeatures(port) : 0;
        ULONG capabilities = 0;
        if (io->upperFlags & 1) {
            capabilities |= PIQ_CAP_UPPER_FLAG;
        }
        if (Adapter->EnableNPIV) {
            capabilities |= PIQ_CAP_NPIV;
        }
        if ((features & DHI_PORT_FEATURE_DHI3_MODE) && (features & DHI_PORT_FEATURE_NPIV)) {
            capabilities |= PIQ_CAP_DHI3_NPIV;
        }
        FcWriteLe32(record, PIQ_INFO_CAPABILITIES, capabilities);
    }
    if (size > PIQ_INFO_HOST_INTERFACE && port != nullptr) {
        ULONG features = DhiCommonGetPortFeatures(port);
        // Level 4 is tested first, so the DHI3 mode feature matters only for other ports; those
        // without it report 2.
        ULONG level = port->dhiLevel == DHI_LEVEL_4                  ? 4
                      : (features & DHI_PORT_FEATURE_DHI3_MODE) != 0 ? 3
                                                                     : 2;
        FcWriteLe32(record, PIQ_INFO_HOST_INTERFACE, level);
        FcWriteLe32(record, PIQ_INFO_FEATURES, PiqFeatureFlags(Adapter, port));
    }
    if (size > PIQ_INFO_SCRATCH_PAD) {
        FcWriteLe32(record, PIQ_INFO_SCRATCH_PAD, Adapter->scratchPadWord);
    }
    // A caller asking for a version above 5 still receives a filled version 5 record, and the
    // return code tells it that the version it wanted is not available.
    return CrvStorIoctlAnswer(Srb, version <= PIQ_INFO_VERSION_FILLED ? 0 : PIQ_RC_NEWER_VERSION);
}

// 0x80000136. Start-I/O: the four VPD keywords the port holds.
BOOLEAN CrvStorIoctlGetVpdInfo(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PIQ_VPD_END);
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    // Clearing starts after the version word, which is still to be read, and comes before the
    // early answers so that they return empty fields.
    RtlZeroMemory(payload + PIQ_VPD_V1, PIQ_VPD_END - PIQ_VPD_V1);
    if (FcReadLe32(payload, 0) != PIQ_VPD_VERSION) {
        // The supported version replaces the rejected one, so the caller can see which version to
        // ask for.
        FcWriteLe32(payload, 0, PIQ_VPD_VERSION);
        return CrvStorIoctlAnswer(Srb, PIQ_RC_VPD_BAD_VERSION);
    }
    PortObject* port = Adapter->portObject;
    if (port == nullptr) {
        return CrvStorIoctlAnswer(Srb, PIQ_RC_VPD_NONE);
    }
    // Adds up the results of the four reads. One nonzero result is enough for success, and the
    // keywords that are absent stay as zeros.
    ULONG found = 0;
    found += DhiCommonGetModelDescription(port, (PCHAR)payload + PIQ_VPD_V1, PIQ_VPD_V1_SIZE);
    found += DhiCommonGetModelName(port, (PCHAR)payload + PIQ_VPD_V2, PIQ_VPD_V2_SIZE);
    found += DhiCommonGetVpdV3(port, (PCHAR)payload + PIQ_VPD_V3, PIQ_VPD_V3_SIZE);
    // V4 is read with the room the host interface expects and cut to its 20-byte field.
    CHAR v4[PIQ_VPD_V4_ROOM] = {};
    ULONG v4Length = DhiCommonGetVpdV4(port, v4, sizeof(v4));
    // Exactly 20 of the 64 bytes are copied, with no terminator added, so a reader must bound the
    // field by its size.
    RtlCopyMemory(payload + PIQ_VPD_V4, v4, PIQ_VPD_V4_SIZE);
    found += v4Length;
    return CrvStorIoctlAnswer(Srb, found != 0 ? 0 : PIQ_RC_VPD_NONE);
}

// 0x8000013C. Start-I/O: switches on or off the selected debug behaviours.
BOOLEAN CrvStorIoctlDebugControl(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, sizeof(ULONG));
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    ULONG control = FcReadLe32(payload, 0);
    // A control word of zero selects everything with the direction bit clear, so it switches all
    // five behaviours off. 0x80000000 is different: it selects nothing and changes nothing.
    ULONG selected = control == 0 ? PIQ_DEBUG_SELECT_MASK : control & PIQ_DEBUG_SELECT_MASK;
    UCHAR on = (UCHAR)((control & PIQ_DEBUG_SET) != 0);
    ULONG valid = selected & PIQ_DEBUG_VALID;
    PortObject* port = Adapter->portObject;
    if ((valid & PIQ_DEBUG_HEARTBEAT) && port != nullptr) {
        DhiCommonSetHeartbeatDisable(port, on);
    }
    if ((valid & PIQ_DEBUG_RESET_INHIBIT) && port != nullptr) {
        DhiCommonSetResetInhibit(port, on);
    }
    // Moves bits 2-4 down to bits 0-2 of the flag byte. Control 0x80000014 gives 0x14 >> 2 = 5,
    // which sets diagnostic bits 0 and 2 and leaves the others alone.
    UCHAR diag = (UCHAR)((valid & PIQ_DEBUG_DIAG_FLAGS) >> PIQ_DEBUG_DIAG_SHIFT);
    Adapter->diagFlags =
        on ? (UCHAR)(Adapter->diagFlags | diag) : (UCHAR)(Adapter->diagFlags & ~diag);
    ULONG returnCode = 0;
    // Known bits have already been applied here; unknown ones only shape the reply. 0x80000021
    // switches the heartbeat bit, writes back 1 and returns 2, while 0x80000020 applies nothing,
    // writes back 31 and returns 1. A control word of zero also returns 2, with 31 written back,
    // because its selection includes the undefined bits.
    if (selected != 0 && valid == 0) {
        FcWriteLe32(payload, 0, PIQ_DEBUG_ALL_INVALID);
        returnCode = PIQ_RC_DEBUG_NONE_VALID;
    } else if (valid != selected) {
        FcWriteLe32(payload, 0, valid);
        returnCode = PIQ_RC_DEBUG_SOME_VALID;
    }
    return CrvStorIoctlAnswer(Srb, returnCode);
}
