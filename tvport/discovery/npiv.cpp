// Virtual-port services: the NPIV management request (create, modify, delete and query VPs),
// the logout of every device of one port, the state-change report of the VPs' SCSI buses, and a
// VP's name-server login and registration. Runs in StartIo context (the management request, the
// logout), where Storport serialises the adapter (the bus report) or in response processing and
// the timer (the name-server chain); the mailbox commands wait in the caller's context.
#include "tvport/discovery/npiv.h"

#include <wdm.h>

#include "tvport/discovery/fabric_priority.h"
#include "tvport/discovery/rcv_els.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/textlib.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/fdmi.h"
#include "tvport/mgmt/request.h"

#define TV_FWATTR_NPIV 0x00000004       // firmware attributes bit 2: the firmware has NPIV
#define TV_VP_PARTITION_PORTS_MAXV 128  // ports of the first management partition with maxv
#define TV_VP_PARTITION_PORTS 64
#define TV_IOD_BUSY_MASK 0x0FFF  // a login pass waits or a descriptor is in use
// TvNotifyNPIVBus keeps one bit per bus in a UCHAR, so this cannot exceed 8 without widening that
// mask.
#define TV_NPIV_BUSES 8

static const CHAR kDefaultVirtualName[] = "TAVRIN Virtual Port";

namespace {

// An all-zero node name marks a device slot as empty; TvVpQueryVp uses this both to count and to
// list devices.
BOOLEAN TvVpNameIsZero(const UCHAR* Name) {
    for (ULONG i = 0; i < 8; i++) {
        if (Name[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// The request's data part and the room after it; nullptr when the fixed part is not there.
struct TvVpRequest {
    PUCHAR Buffer;
    TvVpIoctlData* Data;
    ULONG Room;  // bytes from the data part's start to the buffer's end
};

// Writes through Buffer and not Data, so it also works for a request too short to have a data
// part.
VOID TvVpSetStatus(const TvVpRequest* Request, ULONG Status) {
    FcWriteLe32(Request->Buffer, TV_VPIO_STATUS, Status);
}

BOOLEAN TvIs25xxClass(TvDeviceExtension* Adapter) {
    return (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) != 0;
}

// Format must hold exactly eight integer conversions, one for each byte of the name.
VOID TvVpPrintName(TvDeviceExtension* Adapter, PCSTR Format, const UCHAR* n) {
    TvDebug(TV_DBG_ERROR, Adapter, Format, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
}

// The name check of a create or an enable, with its message.
BOOLEAN TvVpNameChecked(TvDeviceExtension* Adapter, const UCHAR* PortName) {
    if (TvVpPortNameValid(PortName)) {
        return TRUE;
    }
    TvVpPrintName(Adapter,
                  "TvStartIoctlVP: VpPortName %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x is invalid\n",
                  PortName);
    return FALSE;
}

// Lookup by port name (mode 1) or by Id (mode 2), over 0 .. MaxVp - 1; the first match wins.
BOOLEAN TvVpLookup(TvDeviceExtension* Adapter, const TvVpIoctlData* Data, PUCHAR Index) {
    // Slots are not filtered by state, so an inactive VP can be found and enabled again. An
    // unknown LookupMode matches nothing, and Index is written only on a match.
    for (ULONG v = 0; v < Adapter->MaxVp; v++) {
        const TvVpTableEntry* vp = &Adapter->VpTable[v];
        if ((Data->LookupMode == TV_VPIO_LOOKUP_NAME &&
             RtlCompareMemory(vp->PortName, Data->PortName, 8) == 8) ||
            (Data->LookupMode == TV_VPIO_LOOKUP_ID && vp->Id == Data->VpId)) {
            *Index = (UCHAR)v;
            return TRUE;
        }
    }
    return FALSE;
}

// The enable of VP `Index` by mailbox with the request's names (and VSAN words on the 25xx
// class); 0 or 1.
ULONG TvVpEnable(TvDeviceExtension* Adapter, UCHAR Index, const TvVpIoctlData* Data) {
    // Zeroed first, so the VSAN words go out as 0 on adapters outside the 25xx class.
    TvVpModifyRequest m = {};
    m.Command = VP_MODIFY_ENABLE;
    m.VpIndex = Index;
    RtlCopyMemory(m.PortName, Data->PortName, 8);
    RtlCopyMemory(m.NodeName, Data->NodeName, 8);
    if (TvIs25xxClass(Adapter)) {
        m.VsanFlags = Data->VsanFlags;
        m.VfId = Data->VfId;
        m.Priority = Data->Priority;
        m.HopCount = (UCHAR)Data->HopCount;
    }
    return TvIssueVPModify(Adapter, &m);
}

ULONG TvVpQueryPP(TvDeviceExtension* Adapter, const TvVpRequest* Request) {
    TvDebug(TV_DBG_STARTUP, Adapter, "TvStartIoctlVP: INT_SC_VP_QUERY_PP\n");
    // The room is checked for VpCount records before anything is written, so a request refused
    // here comes back with its data part unchanged.
    if (Request->Room < TV_VPPP_RECORDS + (ULONG)TV_VPPP_RECORD_BYTES * Adapter->VpCount) {
        return EXT_STATUS_BUFFER_TOO_SMALL;
    }
    PUCHAR d = (PUCHAR)Request->Data;
    // The upper four bits of the caller's byte are kept; the lower four are cleared and set again
    // from the adapter's present state.
    UCHAR caps = (UCHAR)(d[TV_VPPP_CAPS] & 0xF0);
    if (Adapter->FirmwareAttributes & TV_FWATTR_NPIV) {
        caps |= TV_VPPP_CAP_FW_NPIV;
    }
    if (Adapter->VPFlags & TV_VPF_NPIV_FABRIC) {
        caps |= TV_VPPP_CAP_FABRIC_NPIV;
    }
    if (TvIs25xxClass(Adapter) && (Adapter->VPFlags & TV_VPF_VSAN)) {
        caps |= TV_VPPP_CAP_VSAN;
    }
    d[TV_VPPP_CAPS] = caps;
    FcWriteLe16(d, TV_VPPP_MAX_VP, Adapter->MaxVp);
    FcWriteLe16(d, TV_VPPP_VP_COUNT, Adapter->VpCount);
    ULONG written = 0;
    // The bound on written keeps the records inside the room checked above, even if more than
    // VpCount slots are in use.
    for (ULONG v = 0; v < Adapter->MaxVp && written < Adapter->VpCount; v++) {
        const TvVpTableEntry* vp = &Adapter->VpTable[v];
        if (vp->State == VP_STATE_UNUSED) {
            continue;
        }
        // Records are placed by written and not by v, so unused slots leave no gaps in the reply.
        TvVpQueryPort* r = (TvVpQueryPort*)(d + TV_VPPP_RECORDS + TV_VPPP_RECORD_BYTES * written);
        RtlCopyMemory(r->PortName, vp->PortName, 8);
        RtlCopyMemory(r->NodeName, vp->NodeName, 8);
        r->State = vp->State == VP_STATE_ACTIVE ? TV_VPIO_REPLY_ACTIVE : TV_VPIO_REPLY_INACTIVE;
        r->Id = vp->Id;
        r->Zero = 0;
        written++;
    }
    return EXT_STATUS_OK;
}

ULONG TvVpAdd(TvDeviceExtension* Adapter, const TvVpRequest* Request) {
    TvVpIoctlData* data = Request->Data;
    TvDebug(TV_DBG_STARTUP, Adapter, "TvStartIoctlVP: INT_SC_VP_ADD\n");
    if (!TvVpNameChecked(Adapter, data->PortName)) {
        return EXT_STATUS_INVALID_PARAM;
    }
    UCHAR index = 0;
    // A known name is not an error in itself: the VP that has it is enabled again in its own slot.
    // Only a match with slot 0, the physical port, is refused.
    if (TvFindVpByPortName(Adapter, data->PortName, &index)) {
        const UCHAR* n = data->PortName;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvStartIoctlVP: VpPortName %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x already exists (vp %d)\n",
            n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], index);
        if (index == 0) {
            return EXT_STATUS_ERROR;
        }
    } else {
        // A new name takes the first inactive or deleted slot from 1 up. Reaching MaxVp means that
        // none is free.
        for (index = 1; index < Adapter->MaxVp; index++) {
            const USHORT state = Adapter->VpTable[index].State;
            if (state == VP_STATE_INACTIVE || state == VP_STATE_DELETED) {
                break;
            }
        }
        if (index >= Adapter->MaxVp) {
            return EXT_STATUS_ERROR;
        }
    }
    // Nothing in the adapter's partition or the slot's virtual name is touched until the firmware
    // has accepted the enable.
    if (TvVpEnable(Adapter, index, data) != 0) {
        return EXT_STATUS_ERROR;
    }
    (VOID) TvGetVPDatabaseEntry(Adapter, index);
    // The device slots are divided between the physical port and the VPs once, at the first
    // successful add; the flag keeps later adds from moving the slots again.
    if ((Adapter->VPFlags & TV_VPF_PARTITIONED) == 0) {
        TvChangePPandVPDeviceSlots(
            Adapter, 1,
            (Adapter->VPFlags & TV_VPF_MAXV) ? TV_VP_PARTITION_PORTS_MAXV : TV_VP_PARTITION_PORTS,
            Adapter->TgtsPerVP);
        Adapter->PartitionPorts = Adapter->MaxVp;
        Adapter->VPFlags |= TV_VPF_PARTITIONED;
    }
    TvVpTableEntry* vp = &Adapter->VpTable[index];
    // A name already in the slot is kept. The copy takes sizeof the default string, so its
    // terminator goes along.
    if (vp->VirtualName[0] == 0) {
        RtlCopyMemory(vp->VirtualName, kDefaultVirtualName, sizeof(kDefaultVirtualName));
    }
    return EXT_STATUS_OK;
}

ULONG TvVpModifyOrDelete(TvDeviceExtension* Adapter, const TvVpRequest* Request, BOOLEAN Delete) {
    TvVpIoctlData* data = Request->Data;
    UCHAR index = 0;
    if (!TvVpLookup(Adapter, data, &index)) {
        return EXT_STATUS_ERROR;
    }
    TvDebug(TV_DBG_STARTUP, Adapter, "TvStartIoctlVP: INT_SC_VP_MODIFY/INT_SC_VP_DELETE\n");
    // Slot 0 is the physical port and cannot be changed here. The map arithmetic below also relies
    // on this, since index - 1 would be negative for 0.
    if (index == 0) {
        return EXT_STATUS_INVALID_PARAM;
    }
    TvVpTableEntry* vp = &Adapter->VpTable[index];
    if (data->Option == TV_VPIO_OPTION_DISABLE) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvStartIoctlVP: VP_CONTROL_DISABLE_VP for VpIndex %d\n",
                index);
        // Only an active VP needs the logouts and the firmware command; for another one just the
        // state below changes. The devices are logged out first, while the VP can still send.
        if (vp->State == VP_STATE_ACTIVE) {
            (VOID) TvLogoutVpDevices(Adapter, index);
            TvVpControlRequest c = {};
            c.Command = VP_CONTROL_DISABLE_VP;
            c.VpCount = 1;
            // Bit 0 of word 0 stands for VP 1. VP 20 gives 19 / 16 = 1 and 19 % 16 = 3, so word 1
            // gets 0x0008.
            c.IndexMap[(index - 1) / 16] = (USHORT)(1u << ((index - 1) % 16));
            if (TvIssueVPControl(Adapter, &c) != 0) {
                return EXT_STATUS_ERROR;  // the VP stays active; its devices are logged out
            }
            (VOID) TvGetVPDatabaseEntry(Adapter, index);
        }
        // The state is set after TvGetVPDatabaseEntry, so it holds whatever that call leaves in
        // the entry.
        if (Delete) {
            vp->State = VP_STATE_DELETED;
            // TvVpAdd may give a deleted slot to a new VP, which must not inherit these counts.
            TvZeroMemory(vp->Fc4Stats, sizeof(vp->Fc4Stats));
        } else {
            vp->State = VP_STATE_INACTIVE;
        }
        return EXT_STATUS_OK;
    }
    TvDebug(TV_DBG_STARTUP, Adapter, "TvStartIoctlVP: VP_MODIFY_ENABLE\n");
    // An active VP is left as it is and success is returned; names in the request are not applied.
    // To change them the VP has to be disabled first.
    if (vp->State == VP_STATE_ACTIVE) {
        return EXT_STATUS_OK;
    }
    if (!TvVpNameChecked(Adapter, data->PortName)) {
        return EXT_STATUS_INVALID_PARAM;
    }
    UCHAR found = 0;
    // Finding the name in the VP's own slot is fine, as when it is enabled again unchanged. In
    // another slot it would give two ports one name.
    if (TvFindVpByPortName(Adapter, data->PortName, &found) && found != index) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvStartIoctlVP: VpIndex %02x FoundVpIndex %02x\n", index,
                found);
        TvVpPrintName(
            Adapter,
            "TvStartIoctlVP: VpPortName %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x already exists\n",
            data->PortName);
        return EXT_STATUS_INVALID_PARAM;
    }
    if (TvVpEnable(Adapter, index, data) != 0) {
        return EXT_STATUS_ERROR;
    }
    (VOID) TvGetVPDatabaseEntry(Adapter, index);
    return EXT_STATUS_OK;
}

ULONG TvVpQueryVp(TvDeviceExtension* Adapter, const TvVpRequest* Request) {
    TvVpIoctlData* data = Request->Data;
    UCHAR index = 0;
    if (!TvVpLookup(Adapter, data, &index)) {
        return EXT_STATUS_ERROR;
    }
    TvDebug(TV_DBG_STARTUP, Adapter, "TvStartIoctlVP: INT_SC_VP_QUERY_VP\n");
    const TvVpTableEntry* vp = &Adapter->VpTable[index];
    ULONG devices = 0;
    // End is the last slot of the VP, inclusive; NumDb bounds the walk in case the range reaches
    // past the database. This pass only counts, so that the size can be checked before the reply
    // is written.
    for (ULONG d = vp->Beg; d <= vp->End && d < Adapter->NumDb; d++) {
        devices += !TvVpNameIsZero(Adapter->DeviceDatabase[d].NodeName);
    }
    if (Request->Room < sizeof(TvVpIoctlData) + devices * sizeof(TvVpQueryDevice)) {
        return EXT_STATUS_BUFFER_TOO_SMALL;  // a list that looks whole but is not helps no one
    }
    // The reply fills in the key the caller did not search by: the port name after a lookup by Id,
    // the table index after a lookup by name.
    if (data->LookupMode == TV_VPIO_LOOKUP_ID) {
        RtlCopyMemory(data->PortName, vp->PortName, 8);
    } else {
        data->VpId = index;
    }
    RtlCopyMemory(data->NodeName, vp->NodeName, 8);
    data->Option = vp->State == VP_STATE_ACTIVE ? TV_VPIO_REPLY_ACTIVE : TV_VPIO_REPLY_INACTIVE;
    data->DeviceCount = (USHORT)devices;
    TvVpQueryDevice* r = (TvVpQueryDevice*)(data + 1);
    // The range and the empty-slot test must stay the same as in the counting pass. The room was
    // checked for that count, and r has no bound of its own.
    for (ULONG d = vp->Beg; d <= vp->End && d < Adapter->NumDb; d++) {
        const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[d];
        if (TvVpNameIsZero(e->NodeName)) {
            continue;
        }
        RtlCopyMemory(r->NodeName, e->NodeName, 8);
        RtlCopyMemory(r->PortName, e->PortName, 8);
        RtlCopyMemory(r->PortId, e->PortId, 3);
        r->DeviceState = e->DeviceState;
        r->Reserved = 0;
        // Target numbers are relative to the VP: with Beg at 128, database slot 130 is reported as
        // target 2.
        r->Target = (USHORT)(d - vp->Beg);
        r++;
    }
    if (TvIs25xxClass(Adapter)) {
        data->VfId = vp->VfId;
        data->Priority = vp->Priority;
        data->HopCount = vp->HopCount;
    }
    return EXT_STATUS_OK;
}

// Reports bus `Bus` to Storport; TRUE when the port number was obtained and Storport took the
// report (a busy refusal is not a report made).
BOOLEAN TvNotifyOneBus(TvDeviceExtension* Adapter, ULONG Bus, PCSTR Format) {
    // The address lives in the adapter and is shared by all reports, so each call rebuilds it from
    // zero.
    STOR_ADDR_BTL8* a = &Adapter->NpivBusAddress;
    TvZeroMemory(a, sizeof(*a));
    a->Type = STOR_ADDRESS_TYPE_BTL8;
    a->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    a->Path = (UCHAR)Bus;
    // Fills in a->Port, which is why Type and AddressLength have to be set before. Without a port
    // number no report is attempted.
    const ULONG status = StorPortGetSystemPortNumber(Adapter, (PSTOR_ADDRESS)a);
    TvDebug(TV_DBG_STARTUP, Adapter, Format, a->Port, Bus, status);
    if (status != STOR_STATUS_SUCCESS) {
        return FALSE;
    }
    // Success means only that Storport accepted the request; the outcome arrives later in
    // TvHW_STATE_CHANGE.
    return StorPortStateChangeDetected(Adapter, STATE_CHANGE_BUS, (PSTOR_ADDRESS)a,
                                       TV_STATE_CHANGE_ATTRIBUTES, TvHW_STATE_CHANGE,
                                       nullptr) == STOR_STATUS_SUCCESS;
}

}  // namespace

// StartIo context, StartIo lock held (through the NRVT table of mgmt/ioctl.cpp).
VOID TvStartIoctlVP(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvVpRequest request = {};
    request.Buffer = (PUCHAR)SrbGetDataBuffer(Srb);
    // A missing buffer counts as length 0 and so falls into the first refusal below.
    const ULONG length = request.Buffer != nullptr ? SrbGetDataTransferLength(Srb) : 0;
    if (length < TV_VPIO_STATUS + sizeof(ULONG)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);  // no room even for the Status
        return;
    }
    // From here on the Status field fits, so errors are returned in it and the SRB status is left
    // alone.
    if (length < TV_VPIO_DATA_OFFSET + sizeof(TvVpIoctlData)) {
        TvVpSetStatus(&request, EXT_STATUS_BUFFER_TOO_SMALL);
        return;
    }
    request.Data = (TvVpIoctlData*)(request.Buffer + TV_VPIO_DATA_OFFSET);
    // The handlers compare their variable-length replies with this room, which starts at the data
    // part and not at the buffer.
    request.Room = length - TV_VPIO_DATA_OFFSET;
    const USHORT subCode = FcReadLe16(request.Buffer + TV_VPIO_SUBCODE);
    ULONG status = EXT_STATUS_OK;
    switch (subCode) {
        case INT_SC_VP_QUERY_PP:
            status = TvVpQueryPP(Adapter, &request);
            break;
        case INT_SC_VP_ADD:
            status = TvVpAdd(Adapter, &request);
            break;
        case INT_SC_VP_MODIFY:
            status = TvVpModifyOrDelete(Adapter, &request, FALSE);
            break;
        case INT_SC_VP_DELETE:
            status = TvVpModifyOrDelete(Adapter, &request, TRUE);
            break;
        case INT_SC_VP_QUERY_VP:
            status = TvVpQueryVp(Adapter, &request);
            break;
        default:
            // An unknown subcode changes nothing but the Status.
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvStartIoctlVP: Invalid subcode %x\n", subCode);
            status = EXT_STATUS_UNSUPPORTED_SUBCODE;
            break;
    }
    // The one place where a handler's result reaches the caller; the handlers just return their
    // status.
    TvVpSetStatus(&request, status);
}

// StartIo context. The discovery state word and CurrentVpIndex are the adapter's one selector:
// no other port update runs meanwhile.
ULONG TvLogoutVpDevices(TvDeviceExtension* Adapter, USHORT VpIndex) {
    // An index outside the VPs in use has no devices to log out and counts as success.
    if (VpIndex >= Adapter->VpCount) {
        return 0;
    }
    // Both words are borrowed for the logouts and must be put back on every way out, the fatal one
    // included.
    const ULONG savedState = Adapter->SnsState;
    const USHORT savedVp = Adapter->CurrentVpIndex;
    Adapter->CurrentVpIndex = VpIndex;
    const TvVpTableEntry* vp = &Adapter->VpTable[VpIndex];
    for (ULONG d = vp->Beg; d < vp->NextDeviceSlot && d < Adapter->NumDb; d++) {
        TvDeviceDataEntry* e = &Adapter->DeviceDatabase[d];
        Adapter->SnsState = 0;
        // The device is not ready while its logout runs and goes offline only at the end of the
        // pass.
        e->DeviceState = TV_DS_NOT_READY;
        if (e->DeviceFlags & TV_DF_PUBLIC) {
            e->DeviceFlags &= ~TV_DF_LOGOUT_CLEARED;
            // Devices with TV_DF_SEQUENTIAL get no logout command, yet they go offline below like
            // the rest.
            if ((e->DeviceFlags & TV_DF_SEQUENTIAL) == 0) {
                const ULONG r = TvLogoutPublicDevice(Adapter, VpIndex, e->LoopId, 0);
                // A fatal result ends the walk at once: a dump is taken and 1 is returned. This
                // device stays not ready, the ones after it are untouched, and no bus change is
                // reported.
                if (r == TV_DISC_FATAL) {
                    TvRCPDebugDump24(Adapter, 0);
                    Adapter->SnsState = savedState;
                    Adapter->CurrentVpIndex = savedVp;
                    return 1;
                }
                // The flag is set only for a completed logout and only once. With any other
                // non-fatal result the device still goes offline, but without being marked as
                // logged out.
                if (r == TV_DISC_DONE && (e->DeviceFlags & TV_DF_LOGGED_OUT) == 0) {
                    e->DeviceFlags |= TV_DF_LOGGED_OUT;
                    if (Adapter->ExtendedFlags & TV_EF_NO_MORE_LOGINS) {
                        Adapter->ExtendedFlags |= TV_EF_LOGOUT_SINCE_NO_LOGINS;
                    }
                }
            }
        }
        e->DeviceState = TV_DS_OFFLINE;
        FcWriteLe32(e->ReportedLuns, 0, 0);  // OfflineWord
        Adapter->SnsState = savedState;
    }
    Adapter->CurrentVpIndex = savedVp;
    // Bit 0 is the waiting login pass and bits 1 to 11 count the descriptors in use, so two
    // descriptors read as 0x0004. While either is non-zero the report is left out.
    if ((Adapter->IoDescUsage & TV_IOD_BUSY_MASK) == 0) {
        TvNotifyBusChange(Adapter, 1);  // ends with TvNotifyNPIVBus
    }
    return 0;
}

// DPC, timer or StartIo context (serialised by Storport for the adapter).
VOID TvNotifyNPIVBus(TvDeviceExtension* Adapter) {
    if (Adapter->VpTable == nullptr) {
        return;
    }
    // Buses are collected first and reported afterwards, so several new VPs on one bus cause one
    // report.
    UCHAR marked = 0;
    for (ULONG v = 1; v < Adapter->MaxVp; v++) {
        const TvVpTableEntry* vp = &Adapter->VpTable[v];
        if (vp->VpSlotFlags & TV_VPS_NEW_NPIV) {
            // The bus follows from the VP's first device slot, as each bus covers
            // TV_SCSI_IDS_PER_BUS slots. The check below keeps the shift inside the eight bits of
            // marked.
            const ULONG bus = vp->Beg / TV_SCSI_IDS_PER_BUS;
            if (bus < TV_NPIV_BUSES) {
                marked |= (UCHAR)(1u << bus);
                TvDebug(
                    TV_DBG_STARTUP, Adapter,
                    "TvNotifyNPIVBus: Bus %d that supports new NPIV requires OS notification %d\n",
                    bus, 1);
            }
        }
    }
    for (ULONG bus = 0; bus < TV_NPIV_BUSES; bus++) {
        if (marked & (1u << bus)) {
            (VOID) TvNotifyOneBus(
                Adapter, bus,
                "TvNotifyNPIVBus: Scsi port number=%d, notifying OS of this bus %d status %08x\n");
        }
    }
    // A removed VP keeps its flag until Storport accepts the report, so a refused one is tried
    // again on a later call. After one accepted report the loop ends; further removed VPs wait for
    // the next call.
    for (ULONG v = 1; v < Adapter->MaxVp; v++) {
        TvVpTableEntry* vp = &Adapter->VpTable[v];
        if ((vp->VpSlotFlags & TV_VPS_REMOVED) == 0) {
            continue;
        }
        if (TvNotifyOneBus(
                Adapter, vp->Beg / TV_SCSI_IDS_PER_BUS,
                "TvNotifyNPIVBus(VP R): Scsi port number=%d, notifying OS of this bus %d status %08x\n")) {
            vp->VpSlotFlags &= (USHORT)~TV_VPS_REMOVED;
            break;
        }
    }
}

// Storport calls this when a bus report completes. It only logs, and a null Address is printed as
// zeros.
VOID TvHW_STATE_CHANGE(PVOID HwDeviceExtension, PVOID Context, SHORT AddressType, PVOID Address,
                       ULONG Status) {
    UNREFERENCED_PARAMETER(Context);
    TvDeviceExtension* adapter = (TvDeviceExtension*)HwDeviceExtension;
    const STOR_ADDR_BTL8* a = (const STOR_ADDR_BTL8*)Address;
    TvDebug(
        TV_DBG_ERROR, adapter,
        "TvHW_STATE_CHANGE: Status %08x AddressType %04x Port %04x AddressLength %08x P/T/L %02x %02x %02x\n",
        Status, (USHORT)AddressType, a != nullptr ? a->Port : 0,
        a != nullptr ? a->AddressLength : 0, a != nullptr ? a->Path : 0,
        a != nullptr ? a->Target : 0, a != nullptr ? a->Lun : 0);
}

// ---- a virtual port's name-server login and registrations -----------------------------------

#define TV_MBC_LOGIN_FABRIC_PORT 0x006F
#define TV_NS_HANDLE 0x07FC
#define TV_NS_LOGIN_OPTIONS 2
#define TV_XF_VP_FABRIC_REGISTERED 0x04000000  // ExtraFlags bit 26
#define TV_XF5_FDMI_HBA_REGISTERED 0x00000002  // ExtraFlags5 bit 1
#define TV_FDMI_ENABLED 1
#define TV_FDMI_RUNNING 0x0001
#define TV_FDMI_RETRIES 2

// Response or timer context, on behalf of CurrentVpIndex.
VOID TvVpLoginNameServerIntr(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvVpLoginNameServerIntr: VP %02x\n", Adapter->CurrentVpIndex);
    TvMailboxWords words = {};
    words[0] = TV_MBC_LOGIN_FABRIC_PORT;
    words[1] = TV_NS_HANDLE;
    words[2] = 0x00FF;  // FFFFFC, domain word first
    words[3] = 0xFFFC;
    words[4] = TV_NS_LOGIN_OPTIONS;
    // Makes the firmware log in on behalf of this VP and not the physical port. The callback reads
    // CurrentVpIndex again, so the index must not change until it has run.
    words[9] = Adapter->CurrentVpIndex;
    (VOID) TvSendSnsMbxStep(Adapter, words, TvVpLoginNameServerIntrCB);
}

// Runs in response processing once the name-server login completed.
VOID TvVpLoginNameServerIntrCB(TvDeviceExtension* Adapter) {
    const USHORT v = Adapter->CurrentVpIndex;
    TvDebug(TV_DBG_ERROR, Adapter, "TvVpLoginNameServerIntrCB: VP %02x\n", v);
    TvVpTableEntry* vp = &Adapter->VpTable[v];
    // Without the flag the VP has no registration to make, so the chain goes straight on to the
    // device list.
    if (!(vp->VpSlotFlags & TV_VPS_NS_REGISTRATION)) {
        TvSnsGetList(Adapter);
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvVpLoginNameServerIntrCB: VP %02x doing NNReg\n", v);
    Adapter->ExtraFlags |= TV_XF_VP_FABRIC_REGISTERED;
    // Cleared before the registrations start, so the next name-server login of this VP takes the
    // short way above.
    vp->VpSlotFlags &= ~TV_VPS_NS_REGISTRATION;
    // FDMI starts only when it is enabled, no sequence is running and this VP is due. Setting the
    // running state first keeps another VP's callback from starting a second one.
    if (Adapter->FdmiEnabled == TV_FDMI_ENABLED && !(Adapter->FdmiState & TV_FDMI_RUNNING) &&
        (vp->VpSlotFlags & TV_VPS_FDMI_DUE)) {
        Adapter->FdmiState = TV_FDMI_RUNNING;
        Adapter->FdmiRejectCnt = TV_FDMI_RETRIES;
        USHORT fdmiVp = 0;
        // Looks for the first VP that is due. With VPs 2 and 3 due and the HBA registered, 2 is
        // taken and 3 stays due. If the HBA is not registered, both stay due and fdmiVp remains 0,
        // the physical port.
        for (USHORT p = 1; p < Adapter->VpCount && p < Adapter->MaxVp; p++) {
            TvVpTableEntry* candidate = &Adapter->VpTable[p];
            if (!(candidate->VpSlotFlags & TV_VPS_FDMI_DUE)) {
                continue;
            }
            candidate->VpSlotFlags &= ~TV_VPS_FDMI_DUE;
            if (Adapter->ExtraFlags5 & TV_XF5_FDMI_HBA_REGISTERED) {
                fdmiVp = p;
            } else {
                // The HBA is registered through the physical port first; this VP waits.
                candidate->VpSlotFlags |= TV_VPS_FDMI_DUE;
            }
            break;
        }
        Adapter->FdmiPortIndex = fdmiVp;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvVpLoginNameServerIntrCB: Start FDMI sequence .. FdmiVp %x\n", fdmiVp);
        // The FDMI login takes over the chain, so the registration below is not started on this
        // path.
        TvFdmiLoginToMSIntr(Adapter, TV_FDMI_RETRIES);
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvVpLoginNameServerIntrCB: Start sequence\n");
    // The physical port's ID is kept in the adapter and not in slot 0 of the VP table.
    const UCHAR* own = v == 0 ? Adapter->AdapterPortId : vp->PortId;
    (VOID) TvRegisterRcpDeviceIntr(Adapter, own, 1, TvSnsRfc4ScsiCB);
}

// Runs in response processing once the VP's state-change registration was answered.
VOID TvVpRegisterSCRCB(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvVpRegisterSCRCB: VP %02x\n", Adapter->CurrentVpIndex);
    // The answer is not examined here: the device list is fetched whether or not the registration
    // was accepted.
    TvSnsGetList(Adapter);
}
