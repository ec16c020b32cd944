// Adapter status requests of management tools: the FCF table of an FCoE port, read entry by
// entry into the request's own buffer by the bridge and completed when the walk ends.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/names_queries.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"

// The FCF-table request: version, flags (bit 0: stop at the room), the first FCF index, the
// room in entries (out: the entries the adapter holds), the fabric flag (out); entries from 8.
#define STQ_FCF_VERSION 0
#define STQ_FCF_FLAGS 1
#define STQ_FCF_FIRST_INDEX 2
#define STQ_FCF_ROOM 4
#define STQ_FCF_COUNT 4
#define STQ_FCF_FABRIC 6
#define STQ_FCF_HEADER 8
#define STQ_FCF_STOP_AT_ROOM 0x01
#define STQ_FCF_COUNT_MASK 0xFF

#define STQ_VERSION 1
#define STQ_FAMILY_FCOE 0x5000

// Return codes.
#define STQ_RC_SUCCESS 0
#define STQ_RC_BAD_VERSION 1
#define STQ_RC_NOT_FCOE 2
#define STQ_RC_NOT_STARTED 3
#define STQ_RC_BUSY 4
#define STQ_RC_FAILED 5
#define STQ_RC_MORE_ENTRIES 7

static BOOLEAN StqIsFcoePort(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    return (BOOLEAN)(port != nullptr && Adapter->DHILevel == DHI_LEVEL_4 &&
                     (DhiCommonGetAdapterFamilyMask(port) & STQ_FAMILY_FCOE) == STQ_FAMILY_FCOE);
}

struct StqFcfStart {
    PVOID srb;
    CrvFcfTableRead walk;
    ULONG returnCode;
};

// The one FCF-table slot of the adapter: taken, the walk set up and the first read started,
// under the lock.
static BOOLEAN StqStartFcfSynch(PVOID LockArgument, PVOID Context) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* start = (StqFcfStart*)Context;
    if (adapter->ioState.heldFcfTableSrb != nullptr) {
        start->returnCode = STQ_RC_BUSY;
        return FALSE;
    }
    adapter->ioState.heldFcfTableSrb = start->srb;
    adapter->ioState.fcfTableRead = start->walk;
    if (!CrvBridgeGetFcfTable(adapter, start->srb)) {
        adapter->ioState.heldFcfTableSrb = nullptr;
        start->returnCode = STQ_RC_NOT_STARTED;
        return FALSE;
    }
    return TRUE;
}

// Start-I/O.
BOOLEAN CrvStorIoctlGetFcfTableEntry(CrvDeviceExtension* Adapter, PVOID Srb) {
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, STQ_FCF_HEADER);
    if (payload == nullptr) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    USHORT room = FcReadLe16(payload, STQ_FCF_ROOM);
    if (CrvStorIoctlGetPayloadRoom(Srb, STQ_FCF_HEADER, room, CRV_FCF_ENTRY_SIZE) == nullptr) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    if (payload[STQ_FCF_VERSION] != STQ_VERSION) {
        header->ReturnCode = STQ_RC_BAD_VERSION;
        return FALSE;
    }
    if (!StqIsFcoePort(Adapter)) {
        header->ReturnCode = STQ_RC_NOT_FCOE;
        return FALSE;
    }
    FcWriteLe16(payload, STQ_FCF_FABRIC, CrvBridgeLoggedInToFabric(Adapter) ? 1 : 0);
    if (room == 0) {
        header->ReturnCode = STQ_RC_SUCCESS;
        return FALSE;
    }
    StqFcfStart start = {};
    start.srb = Srb;
    start.walk.entries = payload + STQ_FCF_HEADER;
    start.walk.room = room;
    start.walk.nextIndex = FcReadLe16(payload, STQ_FCF_FIRST_INDEX);
    start.walk.stopAtRoom = (UCHAR)((payload[STQ_FCF_FLAGS] & STQ_FCF_STOP_AT_ROOM) != 0);
    CrvBridgeGetSrbContext(Srb)->header.adapter = Adapter;
    SrbSetSrbStatus(Srb, SRB_STATUS_PENDING);
    if (CrvSanityRunSynchronized(Adapter, StqStartFcfSynch, &start, Adapter->perMessageLock,
                                 CRV_ALL_MESSAGES)) {
        return TRUE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorIoctlGetFcfTableEntry: Not started: ReturnCode: %d...\n",
                         start.returnCode);
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    header->ReturnCode = start.returnCode;
    return FALSE;
}

// Mailbox completion path: the walk ended (Failed: a read failed or could not be issued).
void CrvStorIoctlGetFcfTableComplete(CrvDeviceExtension* Adapter, PVOID Srb, BOOLEAN Failed) {
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, STQ_FCF_HEADER);
    CrvFcfTableRead* request = &Adapter->ioState.fcfTableRead;
    if (Failed) {
        header->ReturnCode = STQ_RC_FAILED;
    } else {
        USHORT count = (USHORT)(request->count & STQ_FCF_COUNT_MASK);
        FcWriteLe16(payload, STQ_FCF_COUNT, count);
        header->ReturnCode = request->room < count ? STQ_RC_MORE_ENTRIES : STQ_RC_SUCCESS;
    }
    CrvDebugTraceAdapter(
        Adapter, "CrvStorIoctlGetFcfTableComplete: Entries: %d: Count: %d: ReturnCode: %d...\n",
        (ULONG)request->written, (ULONG)request->count, header->ReturnCode);
    Adapter->ioState.heldFcfTableSrb = nullptr;
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    StorPortNotification(RequestComplete, Adapter, Srb);
}
