// Driver-internal SCSI commands: the T10 protection rule that decides per LUN whether reads and
// writes carry protection information, and the standard INQUIRY that probes it. The probe is
// sent from response processing (DPC or inline at device IRQL) and never allocates: its records
// come from a small set acquired at find-adapter. Callers hold the lock of queue 0.
#include "tvport/core/internal_scsi.h"

#include "tvport/caching/caching.h"
#include "tvport/core/io.h"
#include "tvport/core/iocb.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/core/textlib.h"

#define TV_DIF_INQUIRY_BYTES 255
#define TV_DIF_SLOT_BYTES 256  // a 256-aligned slot never crosses a page
#define TV_DIF_DECISION_BYTES 172
#define TV_DIF_ADDITIONAL_LENGTH 167
#define TV_DIF_FLAGS_BYTE 170
#define TV_DIF_FLAG 0x80
#define TV_DIF_PROBE_EXTENSION 128
#define TV_SYS_PROBE 0x8A
#define TV_INQUIRY_EVPD 0x01
#define TV_DIRECT_ACCESS 0x00
#define TV_TIMEOUT_MARGIN_ABOVE 25
#define TV_TIMEOUT_MARGIN 5

// One probe record: the request block and its 128-byte extension; the INQUIRY buffer lies in
// the block's aligned data area.
struct TvDifProbe {
    SCSI_REQUEST_BLOCK Srb;
    ULONG64 Extension[TV_DIF_PROBE_EXTENSION / 8];
    PUCHAR Data;
};
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88);
static_assert(FIELD_OFFSET(TvSrbExtension, Entries) <= TV_DIF_PROBE_EXTENSION,
              "the probe's extension holds every field before the entries");

#define TV_DIF_BLOCK_BYTES \
    (TV_DIF_PROBES * sizeof(TvDifProbe) + (TV_DIF_PROBES + 1) * TV_DIF_SLOT_BYTES)

namespace {

const UCHAR TvDifVendor[8] = {'3', 'P', 'A', 'R', 'd', 'a', 't', 'a'};

TvDifProbe* TvProbes(TvDeviceExtension* Adapter) {
    return (TvDifProbe*)Adapter->DifProbeBlock;
}

// The Part-wide time-out rule of driver-internal commands.
USHORT TvInternalTimeout(ULONG Seconds) {
    ULONG t = Seconds > TV_TIMEOUT_MARGIN_ABOVE ? Seconds - TV_TIMEOUT_MARGIN : Seconds;
    return (USHORT)(t > TV_TIMEOUT_LIMIT ? 0 : t);
}

USHORT TvDirection(ULONG SrbFlags) {
    const ULONG dir = SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION;
    if (dir == SRB_FLAGS_DATA_IN) {
        return TV_CTL_DATA_IN;
    }
    if (dir == SRB_FLAGS_DATA_OUT) {
        return TV_CTL_DATA_OUT;
    }
    return 0;
}

VOID TvSetLunBit(PUCHAR Map, UCHAR Lun, BOOLEAN On) {
    if (On) {
        Map[Lun / 8] |= (UCHAR)(1 << (Lun % 8));
    } else {
        Map[Lun / 8] &= (UCHAR) ~(1 << (Lun % 8));
    }
}

// The device entry of bus Path, target Target, or NULL.
TvDeviceDataEntry* TvDeviceAt(TvDeviceExtension* Adapter, UCHAR Path, UCHAR Target) {
    const ULONG index = (ULONG)Path * TV_SCSI_IDS_PER_BUS + Target;
    if (Adapter->DeviceDatabase == nullptr || index >= Adapter->NumDb) {
        return nullptr;
    }
    return &Adapter->DeviceDatabase[index];
}

// A probe's completion, whatever path it took: the rule runs and the record goes back.
VOID TvDifProbeDone(TvDeviceExtension* Adapter, PVOID Srb, PVOID Entry) {
    UNREFERENCED_PARAMETER(Entry);
    TvProcDIFCmdComp(Adapter, Srb);
}

VOID TvReleaseProbe(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDifProbe* probes = TvProbes(Adapter);
    for (ULONG i = 0; probes != nullptr && i < TV_DIF_PROBES; i++) {
        if ((PVOID)&probes[i].Srb == Srb) {
            Adapter->DifProbeFree |= 1u << i;
        }
    }
}

// The command entry's fields both senders fill the same way.
VOID TvFillInternalEntry(TvCommandIocb* E, TvDeviceDataEntry* Device, ULONG Timeout, ULONG SrbFlags,
                         const UCHAR* Cdb, ULONG CdbLength, ULONG Bytes) {
    E->EntryType = TV_ET_COMMAND;
    E->LoopId = Device->LoopId;
    E->Timeout = TvInternalTimeout(Timeout);
    E->Control = TvDirection(SrbFlags);
    UCHAR cdb[TV_CDB_BYTES];
    TvZeroMemory(cdb, sizeof(cdb));
    for (ULONG i = 0; i < CdbLength && i < TV_CDB_BYTES; i++) {
        cdb[i] = Cdb[i];
    }
    TvReverseCdbWords(cdb, E->Cdb);
    E->ByteCount = Bytes;
    E->PortId[0] = Device->PortId[2];
    E->PortId[1] = Device->PortId[1];
    E->PortId[2] = Device->PortId[0];
    E->VpIndex = Device->VpIndex;
}

}  // namespace

// ---- the probe records --------------------------------------------------------------------------

VOID TvAllocateDifProbes(TvDeviceExtension* Adapter) {
    if (Adapter->DifProbeBlock != nullptr) {
        return;
    }
    PVOID block = nullptr;
    if (StorPortAllocatePool(Adapter, TV_DIF_BLOCK_BYTES, TV_TAG_DIF_PROBE, &block) !=
            STOR_STATUS_SUCCESS ||
        block == nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: no T10 DIF probe records\n");
        return;
    }
    TvZeroMemory(block, TV_DIF_BLOCK_BYTES);
    Adapter->DifProbeBlock = block;
    TvDifProbe* probes = TvProbes(Adapter);
    ULONG_PTR data = (ULONG_PTR)(probes + TV_DIF_PROBES);
    data = (data + TV_DIF_SLOT_BYTES - 1) & ~(ULONG_PTR)(TV_DIF_SLOT_BYTES - 1);
    for (ULONG i = 0; i < TV_DIF_PROBES; i++) {
        probes[i].Data = (PUCHAR)(data + i * TV_DIF_SLOT_BYTES);
    }
    Adapter->DifProbeFree = (1u << TV_DIF_PROBES) - 1;
}

// ---- the protection rule ------------------------------------------------------------------------

BOOLEAN TvProcDIFCmdComp(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* x = TvSrbx(Srb);
    const BOOLEAN probe = (BOOLEAN)(x != nullptr && (x->Flags & SRBX_DIF_PROBE) != 0);
    const PUCHAR cdb = TvSrbCdb(Srb);
    const PUCHAR data = (PUCHAR)SrbGetDataBuffer(Srb);
    if (SrbGetSrbFunction(Srb) == SRB_FUNCTION_EXECUTE_SCSI && cdb != nullptr &&
        cdb[0] == SCSIOP_INQUIRY && (cdb[1] & TV_INQUIRY_EVPD) == 0 && data != nullptr) {
        const ULONG length = SrbGetDataTransferLength(Srb);
        UCHAR path = 0, target = 0, lun = 0;
        TvSrbAddress(Srb, &path, &target, &lun);
        BOOLEAN named = length >= 16 && (data[0] & 0x1F) == TV_DIRECT_ACCESS;
        for (ULONG i = 0; named && i < sizeof(TvDifVendor); i++) {
            named = (BOOLEAN)(data[8 + i] == TvDifVendor[i]);
        }
        TvDeviceDataEntry* device = x != nullptr ? (TvDeviceDataEntry*)x->Device : nullptr;
        if (device == nullptr) {
            device = TvDeviceAt(Adapter, path, target);
        }
        if (named && device != nullptr) {
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvProcDIFCmdComp: Detected 3PAR array, B:T:L %02X:%02X:%02X\n", path, target,
                    lun);
            if (length >= TV_DIF_DECISION_BYTES) {
                const BOOLEAN on = (BOOLEAN)(data[4] >= TV_DIF_ADDITIONAL_LENGTH &&
                                             (data[TV_DIF_FLAGS_BYTE] & TV_DIF_FLAG));
                TvSetLunBit(device->DifLunMap, lun, on);
                if (on) {
                    TvDebug(TV_DBG_ERROR, Adapter,
                            "TvProcDIFCmdComp: T10 DIF is enabled for B:T:L %02X:%02X:%02X\n", path,
                            target, lun);
                } else {
                    TvDebug(TV_DBG_ERROR, Adapter,
                            "TvProcDIFCmdComp: T10 DIF is disabled for B:T:L %02X:%02X:%02X\n",
                            path, target, lun);
                }
            } else if (!probe) {
                TvSendDifInquiry(Adapter, Srb);
            }
        }
    }
    if (probe) {
        TvReleaseProbe(Adapter, Srb);
        return FALSE;
    }
    return TRUE;
}

// ---- the probe ----------------------------------------------------------------------------------

VOID TvSendDifInquiry(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDifProbe* probes = TvProbes(Adapter);
    ULONG i = 0;
    while (probes != nullptr && i < TV_DIF_PROBES && !(Adapter->DifProbeFree & (1u << i))) {
        i++;
    }
    if (probes == nullptr || i == TV_DIF_PROBES) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcDIFCmdComp: Cannot allocate SRB buffer\n");
        return;
    }
    UCHAR path = 0, target = 0, lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    TvDeviceDataEntry* device = TvDeviceAt(Adapter, path, target);
    if (device == nullptr) {
        return;
    }
    TvDifProbe* p = &probes[i];
    Adapter->DifProbeFree &= ~(1u << i);
    TvZeroMemory(&p->Srb, sizeof(p->Srb));
    TvZeroMemory(p->Extension, sizeof(p->Extension));
    TvZeroMemory(p->Data, TV_DIF_SLOT_BYTES);
    SCSI_REQUEST_BLOCK* r = &p->Srb;
    r->Length = sizeof(SCSI_REQUEST_BLOCK);
    r->Function = SRB_FUNCTION_EXECUTE_SCSI;
    r->PathId = path;
    r->TargetId = target;
    r->Lun = lun;
    r->QueueAction = SRB_SIMPLE_TAG_REQUEST;
    r->CdbLength = 6;
    r->SrbFlags = SRB_FLAGS_DATA_IN;
    r->DataTransferLength = TV_DIF_INQUIRY_BYTES;
    r->TimeOutValue = SrbGetTimeOutValue(Srb);
    r->DataBuffer = p->Data;
    r->SrbExtension = p->Extension;
    r->Cdb[0] = SCSIOP_INQUIRY;
    r->Cdb[4] = TV_DIF_INQUIRY_BYTES;
    TvSrbExtension* x = (TvSrbExtension*)p->Extension;
    x->Flags = SRBX_DIF_PROBE | SRBX_INTERNAL;
    x->Device = device;
    x->InternalCompletion = TvDifProbeDone;
    x->RingSlot = TV_RING_SLOT_NONE;
    x->HandleSlot = TV_HANDLE_NONE;
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvProcDIFCmdComp: Sending out the SCSI standard Inquiry, with size %02X, for B:T:L "
            "%02X:%02X:%02X\n",
            TV_DIF_INQUIRY_BYTES, path, target, lun);
    if (!TvLumivaultSendScsiCommandToRcp(Adapter, r, r, device)) {
        Adapter->DifProbeFree |= 1u << i;
    }
}

BOOLEAN TvLumivaultSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command,
                                        TvDeviceDataEntry* Device) {
    TvDebug(TV_DBG_STARTUP, Adapter, "TvLumivaultSendScsiCommandToRcp: [BEG]\n");
    if (Adapter->CachingFamily & 1) {
        return TvKWWmiSendScsiCommandToRcp(Adapter, Srb, Command, Device);
    }
    if (Adapter->bSendMarkerFlag == 1 && !TvSendMarker(Adapter)) {
        return FALSE;
    }
    UCHAR path = 0, target = 0, lun = 0;
    TvSrbAddress(Command, &path, &target, &lun);
    const PUCHAR cdb = TvSrbCdb(Command);
    const ULONG flags = SrbGetSrbFlags(Command);
    const ULONG bytes = SrbGetDataTransferLength(Command);
    TvCommandIocb e;
    TvZeroMemory(&e, sizeof(e));
    TvFillInternalEntry(&e, Device, SrbGetTimeOutValue(Command), flags, cdb,
                        SrbGetCdbLength(Command), bytes);
    e.EntryCount = 1;
    e.SysDefined = TV_SYS_PROBE;
    TvFcpLun(Device, (ULONG)Device->BaseLun + lun, e.FcpLun);
    e.TaskAttribute = TV_TASK_SIMPLE;
    const PVOID buffer = SrbGetDataBuffer(Command);
    if (buffer != nullptr && bytes != 0) {
        ULONG contiguous = 0;
        const STOR_PHYSICAL_ADDRESS pa =
            StorPortGetPhysicalAddress(Adapter, nullptr, buffer, &contiguous);
        e.Dsd0.Address = (ULONG64)pa.QuadPart;
        e.Dsd0.Length = contiguous < bytes ? contiguous : bytes;
        e.DsdCount = 1;
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvLumivaultSendScsiCommandToRcp: Flags %04x, TotalDataByteCount %x Cdb0 %08x "
                "Cdb4 %08x Cdb8 %08x\n",
                e.Control, bytes, FcReadLe32(e.Cdb), FcReadLe32(e.Cdb, 4), FcReadLe32(e.Cdb, 8));
        TvDebug(TV_DBG_STARTUP, Adapter, "TvLumivaultSendScsiCommandToRcp: lLength %04x \n",
                e.Dsd0.Length);
    }
    if (e.Control == 0) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvLumivaultSendScsiCommandToRcp: No data direction specified\n");
    }
    ULONG slot = 0;
    switch (TvSendEntryOnQueue0(Adapter, (PUCHAR)&e, Srb, TRUE, &slot)) {
        case TvEntrySent:
            break;
        case TvEntryNoSlot:
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvLumivaultSendScsiCommandToRcp: Error - No tag handles left\n");
            return FALSE;
        case TvEntryRingFull:
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvLumivaultSendScsiCommandToRcp: Error - Request Q is full\n");
            return FALSE;
        default:
            return FALSE;  // the doorbell was refused: entry and slot withdrawn
    }
    TvSrbx(Srb)->HandleSlot = (USHORT)slot;
    TvDebug(TV_DBG_STARTUP, Adapter, "TvLumivaultSendScsiCommandToRcp: [END]\n");
    return TRUE;
}
