// WMI events for the management clients: a firmware event or a received link incident record
// becomes at most one event of the classes the adapter's consumers enabled (TV_Event, then
// MSFC_PortEvent, then MSFC_LinkEvent), staged in the adapter's uncached event area. Runs on the
// firmware-event and response paths; one event is staged at a time, no lock is taken.
#include "tvport/core/trace.h"
#include "tvport/core/uncached.h"
#include "tvport/mgmt/wmi.h"

#define TV_WMI_EVENT_HEADER 64  // the library's part of the staging area
#define TV_WMI_RLIR_MAX 296     // RLIR payload bytes an MSFC_LinkEvent carries
#define TV_WMI_FRAME_HEADER 24  // a received frame's header ahead of the ELS payload
#define TV_ELS_RLIR 0x79
#define TV_HBA_EVENT_PORT_BITS 0x200
#define TV_HBA_EVENT_LINK_BITS 0x500

namespace {

struct TvEventMap {
    USHORT Code;
    ULONG HbaType;
    ULONG TvType;  // 0: none
};

const TvEventMap TvEventMaps[] = {
    {0x8010, 0x200, 0x2000},  // LIP occurred
    {0x8011, 0x202, 0x2002},  // loop up
    {0x8012, 0x201, 0x2001},  // loop down
    {0x8013, 0x200, 0x2000},  // LIP reset
    {0x8014, 0x200, 0x2000},  // port database changed
    {0x8015, 0x204, 0x2004},  // RSCN
    {0x8200, 0x501, 0},       // link incident record received
};

VOID TvFireStaged(TvDeviceExtension* Adapter, ULONG Row, PUCHAR Data, ULONG Bytes) {
    if (TvDriver.DebugLevel >= TV_DBG_FLOW) {
        for (ULONG i = 0; i + 8 <= Bytes; i += 8) {
            const UCHAR* b = Data + i;
            TvDebug(TV_DBG_FLOW, Adapter, "\t%02X %02X %02X %02X   %02X %02X %02X %02X\n", b[0],
                    b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        }
    }
    ScsiPortWmiFireAdapterEvent(Adapter, &TvWmiAdapterGuids[Row], 0, Bytes, Data);
}

}  // namespace

VOID TvWmiSendEventNotification(TvDeviceExtension* Adapter, USHORT Code, ULONG Word, PVOID Data,
                                ULONG Length) {
    const TvEventMap* map = nullptr;
    for (const TvEventMap& m : TvEventMaps) {
        if (m.Code == Code) {
            map = &m;
        }
    }
    PUCHAR area = Adapter->UncachedRegion[TV_UR_WMI_EVENT];
    const ULONG areaBytes = Adapter->UncachedRegionBytes[TV_UR_WMI_EVENT];
    if (map == nullptr || area == nullptr || areaBytes < TV_WMI_EVENT_HEADER + 16) {
        return;
    }
    PUCHAR data = area + TV_WMI_EVENT_HEADER;
    const ULONG flags = Adapter->WmiEventFlags;
    if ((flags & TV_WMI_EVENT_TV) && map->TvType != 0) {
        RtlZeroMemory(area, TV_WMI_EVENT_HEADER + 12);
        FcWriteLe32(data, 0, map->TvType);
        RtlCopyMemory(data + 4, Adapter->PortName, 8);
        TvFireStaged(Adapter, TV_EVENT_GUID_INDEX, data, 12);
        return;
    }
    if ((flags & TV_WMI_EVENT_PORT) && (map->HbaType & TV_HBA_EVENT_PORT_BITS)) {
        RtlZeroMemory(area, TV_WMI_EVENT_HEADER + 16);
        FcWriteLe32(data, 0, map->HbaType);
        FcWriteLe32(data, 4, map->HbaType == 0x204 ? Word : 0);
        RtlCopyMemory(data + 8, Adapter->PortName, 8);
        TvFireStaged(Adapter, MSFC_PORT_EVENT_GUID_INDEX, data, 16);
        return;
    }
    if ((flags & TV_WMI_EVENT_LINK) && (map->HbaType & TV_HBA_EVENT_LINK_BITS)) {
        RtlZeroMemory(area, areaBytes);
        FcWriteLe32(data, 0, map->HbaType);
        RtlCopyMemory(data + 4, Adapter->PortName, 8);
        const PUCHAR frame = (PUCHAR)Data;
        if (frame == nullptr || Length <= TV_WMI_FRAME_HEADER ||
            frame[TV_WMI_FRAME_HEADER] != TV_ELS_RLIR) {
            return;
        }
        ULONG payload = Length - TV_WMI_FRAME_HEADER;
        const ULONG room = areaBytes - TV_WMI_EVENT_HEADER - 16;
        payload = payload < TV_WMI_RLIR_MAX ? payload : TV_WMI_RLIR_MAX;
        payload = payload < room ? payload : room;
        FcWriteLe32(data, 12, payload);
        RtlCopyMemory(data + 16, frame + TV_WMI_FRAME_HEADER, payload);
        TvFireStaged(Adapter, MSFC_LINK_EVENT_GUID_INDEX, data, 16 + payload);
    }
}
