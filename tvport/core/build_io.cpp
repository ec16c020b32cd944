// Build-I/O: screens every request, prepares the command entries in its extension, chooses the
// queue and, with build-I/O submission, puts the command on the ring itself. Runs without the
// start-I/O lock, concurrently on every processor; writes only the request's own records and the
// diagnostic counters until it takes the chosen queue's lock to submit. Also the preparation of
// extended requests, LUN masking and the answer to the dump-pointer request.
#include <fcbytes.h>

#include "tvport/caching/caching.h"
#include "tvport/core/iocb.h"
#include "tvport/core/io.h"
#include "tvport/core/multiqueue.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/core/textlib.h"

#define TV_SCHEME_AUTO_ELEMENTS 32
#define TV_TAG_DUMP_MAPPINGS TV_MAKE_TAG('T', 'v', 'M', 'm')
#define TV_TAG_DUMP_TARGET TV_MAKE_TAG('T', 'v', 'B', 't')
#define TV_TAG_DUMP_TABLE TV_MAKE_TAG('T', 'v', 'B', 'x')
#define TV_MINIPORT_MAPPINGS_BYTES 40
#define TV_FC_BOOT_TARGET_BYTES 8
#define TV_DUMP_COMMON_BUFFER 0x10000
#define TV_DUMP_MAX_TRANSFER 0x20000
#define TV_DUMP_PHYSICAL_BREAKS 32
#define TV_DUMP_ALIGNMENT 3
#define TV_DUMP_BUSES 16
#define TV_DUMP_MAP_BUFFERS 2
#define TV_SENSE_FIXED_CURRENT 0x70
#define TV_SENSE_ADDITIONAL 10
#define TV_ASC_LUN_NOT_SUPPORTED 0x25
#define TV_EXFLAG_MALFORMED 0x0001

namespace {

// Decides how a request to a disabled adapter fails: ERROR while flash access or a firmware dump
// is going on, NO_HBA otherwise.
BOOLEAN TvFlashOrDump(TvDeviceExtension* Adapter) {
    return (Adapter->AdditionalFlags & TV_ADF_FLASH_ACCESS) ||
           (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS);
}

// Answered here: the status, and the mark that tells start-I/O only to complete it.
BOOLEAN TvAnswer(PVOID Srb, UCHAR Status) {
    SrbSetSrbStatus(Srb, Status);
    TvSrbx(Srb)->Flags |= SRBX_STATUS_SET;
    return TRUE;
}

// CHECK CONDITION with fixed-format sense ILLEGAL REQUEST / LOGICAL UNIT NOT SUPPORTED, as much
// of it as the request's sense buffer holds.
VOID TvSetMaskedLunSense(PVOID Srb) {
    UCHAR sense[18] = {};
    sense[0] = TV_SENSE_FIXED_CURRENT;
    sense[2] = SCSI_SENSE_ILLEGAL_REQUEST;
    // Counts the bytes that follow byte 7: 18 in all, less the first 8, gives 10.
    sense[7] = TV_SENSE_ADDITIONAL;
    sense[12] = TV_ASC_LUN_NOT_SUPPORTED;
    PVOID buffer = nullptr;
    UCHAR length = 0;
    SrbGetSenseInfo(Srb, &buffer, &length);
    SrbSetScsiStatus(Srb, SCSISTAT_CHECK_CONDITION);
    UCHAR status = SRB_STATUS_ERROR;
    if (buffer != nullptr && length != 0) {
        // A shorter buffer gets the leading bytes only. The autosense bit is set just when
        // something was copied; without a buffer the request still ends with ERROR and CHECK
        // CONDITION.
        RtlCopyMemory(buffer, sense, length < sizeof(sense) ? length : sizeof(sense));
        status |= SRB_STATUS_AUTOSENSE_VALID;
    }
    SrbSetSrbStatus(Srb, status);
}

// Crash-dump instance: binds the boot target once; FALSE while no device entry carries it.
BOOLEAN TvBindBootTarget(TvDeviceExtension* Adapter) {
    if (Adapter->BootTargetFound) {
        return TRUE;
    }
    const PUCHAR w = Adapter->BootTargetWWPN;
    // Without a port table there are no slots to search, and NumDb keeps the search inside the
    // device table. The loop does not stop at a match, so with duplicate names the last entry
    // wins. While nothing matches, each request searches again.
    const ULONG slots = Adapter->VpTable != nullptr ? Adapter->VpTable[0].NextDeviceSlot : 0;
    for (ULONG i = 0; i < slots && i < Adapter->NumDb; i++) {
        if (TvEqualBytes(Adapter->DeviceDatabase[i].PortName, w, 8)) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvBuildIo: BootTargetWWPN  %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x found at deviceIndex %d\n",
                w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], i);
            Adapter->BootDeviceIndex = i;
            Adapter->BootTargetFound = 1;
        }
    }
    if (!Adapter->BootTargetFound) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvBuildIo: boot target not found, BootTargetWWPN %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
            w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    }
    return Adapter->BootTargetFound;
}

// The request queue of the build-I/O submission: the normal queue, or the QoS queue of the
// target's port when QoS queues are on and that queue is enabled.
TvQueueDescriptor* TvBuildIoQueue(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device,
                                  PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    const ULONG normal = TvNormalQueueIndex(Adapter, extension->MessageId);
    if (Adapter->Qom & TV_QOM_FIXED_QOS_TABLE) {
        ULONG qos = Adapter->VpTable[Device->VpIndex].QosIndex;
        // Valid values are 0, meaning no QoS queue, up to QosGroupCount + 1. A larger one is
        // logged and sent to the normal queue instead of failing the request.
        if (qos > (ULONG)Adapter->QosGroupCount + 1) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvBuildIo: invalid qos idx %x mid %x pSrb %p\n", qos,
                    extension->MessageId, Srb);
            qos = 0;
        }
        if (qos != 0) {
            // Normal queues take the indexes 0 to NumCqs - 1 and the QoS queues follow: with
            // NumCqs 4, QoS index 1 gives descriptor 4. If that descriptor is absent or not
            // registered, the normal queue is used.
            TvQueueDescriptor* qosQueue = TvGetQueueDescriptor(Adapter, Adapter->NumCqs + qos - 1);
            if (qosQueue != nullptr && (qosQueue->Flags & TV_QD_REGISTERED)) {
                return qosQueue;
            }
        }
    }
    return TvGetQueueDescriptor(Adapter, normal);
}

// The ready path of a request whose entries are to be built now.
BOOLEAN TvBuildReady(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device, PVOID Srb,
                     BOOLEAN Submit) {
    TvSrbExtension* extension = TvSrbx(Srb);
    extension->WaitSeconds = 0;
    // Only the mark is set here, so the status that start-I/O completes with is the one already in
    // the request when the build fails.
    if (!TvBuildCommand(Adapter, Srb)) {
        extension->Flags |= SRBX_STATUS_SET;
        return TRUE;
    }
    extension->Flags |= SRBX_BUILT;
    // Built but not sent: TRUE passes the request on to start-I/O.
    if (!Submit || !TvBuildIoSubmits(Adapter)) {
        TvSetQueueDepthOnInquiry(Adapter, Srb, "TvStartIo: Unsuccessful SetDeviceQueueDepth \n");
        return TRUE;
    }
    // The message number must be known before the queue is chosen, because TvNormalQueueIndex
    // picks the queue by it.
    extension->MessageId = TvGetMid(Adapter, Srb);
    TvQueueDescriptor* queue = TvBuildIoQueue(Adapter, Device, Srb);
    extension->Queue = queue;
    // Counting and the queue depth read the request, so both come before the send: once the
    // command is on the ring, another processor may complete it.
    TvCountRequest(Adapter, Srb);
    TvSetQueueDepthOnInquiry(Adapter, Srb,
                             "TvBuildIo: (fd2 and bio) Unsuccessful SetDeviceQueueDepth \n");
    STOR_LOCK_HANDLE lock;
    BOOLEAN held = FALSE;
    // This flag selects which lock guards the ring: the adapter-wide start-I/O lock or the chosen
    // queue's own. The release below must make the same choice, and `held` stays FALSE when there
    // is no queue or its lock could not be taken.
    BOOLEAN startIoLock = (Adapter->ExtraFlags4 & TV_XF4_PARAMETER_STRING) != 0;
    if (queue == nullptr) {
        // No queue to take the command: answered BUSY below.
    } else if (startIoLock) {
        TvZeroMemory(&lock, sizeof(lock));
        StorPortAcquireSpinLock(Adapter, StartIoLock, nullptr, &lock);
        held = TRUE;
    } else {
        held = TvAcquireQueueLock(Adapter, queue, &lock) == 0;
    }
    if ((extension->Flags & SRBX_STARTED) == 0) {
        // Marked before the send, since a completion may follow at once. Without the lock, or when
        // the send is refused, the request is completed here as BUSY.
        extension->Flags |= SRBX_STARTED;
        if (!held || !TvSendCommandToRcpMq(Adapter, Srb)) {
            SrbSetSrbStatus(Srb, SRB_STATUS_BUSY);
            StorPortNotification(RequestComplete, Adapter, Srb);
        }
    }
    if (held) {
        if (startIoLock) {
            StorPortReleaseSpinLock(Adapter, &lock);
        } else {
            TvReleaseQueueLock(Adapter, queue, &lock);
        }
    }
    // FALSE tells Storport not to call start-I/O for this request, which has already been sent or
    // completed here.
    return FALSE;
}

}  // namespace

// Maps an interrupt message to the queue of the same number when there are several queues and
// MSI-X multiqueue is on. With NumCqs 4, message 2 gives queue 2, while message 4 or an invalid
// one gives queue 0, so the result is in range for any input.
ULONG TvNormalQueueIndex(TvDeviceExtension* Adapter, ULONG MessageId) {
    const ULONG m = MessageId == TV_MQ_INVALID_MESSAGE ? 0 : MessageId;
    if (Adapter->NumCqs > 1 && m < Adapter->NumCqs && (Adapter->ExtraFlags & TV_XF_MSIX_MQ)) {
        return m;
    }
    return 0;
}

// Submission from build-I/O needs more than one completion queue, the option bit, and request
// queues that are not shared. If one of these fails, start-I/O does the sending.
BOOLEAN TvBuildIoSubmits(TvDeviceExtension* Adapter) {
    return (Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) == 0 && Adapter->NumCqs > 1 &&
           (Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY) != 0;
}

VOID TvSetQueueDepthOnInquiry(TvDeviceExtension* Adapter, PVOID Srb, PCSTR FailureText) {
    const PUCHAR cdb = TvSrbCdb(Srb);
    // Acts on a standard INQUIRY only, where byte 1 is zero, so requests for vital product data
    // pages do not set the depth again. A LunQueueDepth of 0 leaves the depth untouched, and a
    // failed call is logged without affecting the request.
    if (cdb[0] != SCSIOP_INQUIRY || cdb[1] != 0 || Adapter->LunQueueDepth == 0) {
        return;
    }
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    if (!StorPortSetDeviceQueueDepth(Adapter, path, target, lun, Adapter->LunQueueDepth)) {
        TvDebug(TV_DBG_ERROR, Adapter, FailureText);
    }
}

VOID TvCountRequest(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)extension->Device;
    // A request without a device entry still counts in the adapter's totals, just not in a port's
    // statistics.
    TvVpTableEntry* port = device != nullptr && Adapter->VpTable != nullptr
                               ? &Adapter->VpTable[device->VpIndex]
                               : nullptr;
    const USHORT direction = TvSrbDirection(SrbGetSrbFlags(Srb));
    const ULONG length = SrbGetDataTransferLength(Srb);
    if (direction == TV_CTL_DATA_IN) {
        Adapter->ReadRequests++;
        Adapter->ReadBytes += length;
        if (port != nullptr) {
            port->Fc4Stats[TV_FC4_INPUT_REQUESTS]++;
            port->Fc4Stats[TV_FC4_INPUT_BYTES] += length;
        }
    } else if (direction == TV_CTL_DATA_OUT) {
        Adapter->WriteRequests++;
        Adapter->WriteBytes += length;
        if (port != nullptr) {
            port->Fc4Stats[TV_FC4_OUTPUT_REQUESTS]++;
            port->Fc4Stats[TV_FC4_OUTPUT_BYTES] += length;
        }
    } else {
        // Requests that move no data count as control requests and add no bytes.
        Adapter->ControlRequests++;
        if (port != nullptr) {
            port->Fc4Stats[TV_FC4_CONTROL_REQUESTS]++;
        }
    }
}

BOOLEAN TvBuildCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    UCHAR scheme = Adapter->CommandScheme;
    if (scheme == TV_BS_AUTO) {
        // The list is fetched only when there is data to move. Under automatic choice 32 elements
        // still use plain entries and 33 switch to the command IU; a missing list also means plain
        // entries.
        PSTOR_SCATTER_GATHER_LIST list =
            SrbGetDataTransferLength(Srb) != 0
                ? StorPortGetScatterGatherList(Adapter, (PSCSI_REQUEST_BLOCK)Srb)
                : nullptr;
        scheme = list != nullptr && list->NumberOfElements > TV_SCHEME_AUTO_ELEMENTS
                     ? TV_BS_COMMAND_IU
                     : TV_BS_ENTRIES;
    }
    return scheme == TV_BS_COMMAND_IU ? TvPrepareIocbBs11(Adapter, Srb)
                                      : TvPrepareIocbBs10(Adapter, Srb);
}

BOOLEAN TvPrepareSrbx(TvDeviceExtension* Adapter, PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    TvSrbExtension* extension = TvSrbx(Srb);
    // Clears the extension up to and including ExFlags only. TvPrepareRequest sets Flags, the
    // slots and the queue fields itself, after this call.
    TvZeroMemory(extension, FIELD_OFFSET(TvSrbExtension, ExFlags) + sizeof(extension->ExFlags));
    extension->ExAddress = (PUCHAR)ex + ex->AddressOffset;
    TvDebug(TV_DBG_STARTUP, Adapter, "TvPrepareSrbx: pSrb %p, fun %x, sfun %x, flg %x, numExt %x\n",
            Srb, ex->Function, ex->SrbFunction, ex->SrbFlags, ex->NumSrbExData);
    for (ULONG i = 0; i < ex->NumSrbExData; i++) {
        PSRBEX_DATA block = SrbGetSrbExDataByIndex(ex, i);
        if (block == nullptr) {
            continue;  // an offset outside the block: nothing there to use
        }
        TvDebug(TV_DBG_STARTUP, Adapter, "TvPrepareSrbx: type %x, num %x\n", block->Type, i);
        switch (block->Type) {
            case SrbExDataTypeBidirectional:
                extension->ExBidirectional = block;
                break;
            case SrbExDataTypeScsiCdb16:
            case SrbExDataTypeScsiCdb32:
            case SrbExDataTypeScsiCdbVar:
                // Only a block that lies whole within the request counts as its SCSI block.
                if (SrbGetScsiData(ex) == block) {
                    extension->ExScsiData = block;
                    // The variable-length block has its CDB at a different offset from the fixed
                    // ones; the 16-byte and 32-byte blocks share one.
                    extension->ExCdb =
                        (PUCHAR)block + (block->Type == SrbExDataTypeScsiCdbVar
                                             ? FIELD_OFFSET(SRBEX_DATA_SCSI_CDB_VAR, Cdb)
                                             : FIELD_OFFSET(SRBEX_DATA_SCSI_CDB16, Cdb));
                }
                break;
            case SrbExDataTypeWmi:
                extension->ExWmiData = block;
                break;
            case SrbExDataTypeIoInfo:
                extension->ExIoInfo = block;
                break;
            default:
                break;
        }
    }
    const BOOLEAN noScsi =
        ex->SrbFunction == SRB_FUNCTION_EXECUTE_SCSI && extension->ExScsiData == nullptr;
    const BOOLEAN noWmi = ex->SrbFunction == SRB_FUNCTION_WMI && extension->ExWmiData == nullptr;
    if (noScsi || noWmi) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvPrepareSrbx: failed srb, sfun %x, flg %x, pScsi %p, pWmi %p\n", ex->SrbFunction,
                ex->SrbFlags, extension->ExScsiData, extension->ExWmiData);
        // The return value is TRUE even for a malformed request, so a caller has to test this bit.
        // TvPrepareRequest does so before it uses ExScsiData.
        extension->ExFlags |= TV_EXFLAG_MALFORMED;
    }
    return TRUE;
}

// Returns TRUE when the command may go on. FALSE means that the LUN is masked and the request
// already carries its sense data and error status.
BOOLEAN TvMaskedLunCommand(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device, PVOID Srb) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvMaskedLunCommand: [BEG]\n");
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    if ((Adapter->AdapterFlags & TV_AF_LUN_MASKING) == 0 || !TvLunBit(Device->LunMask, lun)) {
        return TRUE;
    }
    const UCHAR opcode = TvSrbCdb(Srb)[0];
    // LUN 0 must keep answering these two commands even when masked, because the host discovers
    // the target's other LUNs through them.
    if (lun == 0 && (opcode == SCSIOP_INQUIRY || opcode == SCSIOP_REPORT_LUNS)) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvMaskedLunCommand: Let command 0x%X go through to masked LUN0\n", opcode);
        return TRUE;
    }
    TvSrbx(Srb)->Flags |= SRBX_MASKED_LUN;
    TvSetMaskedLunSense(Srb);
    return FALSE;
}

VOID TvHandleDumpPointersSrb(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    // Success is set first, and every failure path below overwrites it before returning.
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    const ULONG index = (ULONG)path * TV_SCSI_IDS_PER_BUS + target;
    PMINIPORT_DUMP_POINTERS pointers = (PMINIPORT_DUMP_POINTERS)SrbGetDataBuffer(Srb);
    // The index is used both for the pointer table and for DeviceDatabase, so it is checked
    // against NumDb before either is touched.
    if (pointers == nullptr || SrbGetDataTransferLength(Srb) < sizeof(MINIPORT_DUMP_POINTERS) ||
        index >= Adapter->NumDb) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // Created on first use with two pointers per device. Zeroing matters: null is how later calls
    // and TvFreeDumpPointers recognise a buffer that was never allocated.
    if (Adapter->DumpPointerTable == nullptr) {
        PVOID table = nullptr;
        const ULONG bytes = (ULONG)Adapter->NumDb * 2 * sizeof(PVOID);
        if (StorPortAllocatePool(Adapter, bytes, TV_TAG_DUMP_TABLE, &table) !=
                STOR_STATUS_SUCCESS ||
            table == nullptr) {
            SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
            return;
        }
        TvZeroMemory(table, bytes);
        Adapter->DumpPointerTable = (PVOID*)table;
    }
    // Device 3, for instance, owns entries 6 and 7: the mappings first, then its boot target.
    PVOID* pair = &Adapter->DumpPointerTable[index * 2];
    // A repeated request for the same device gets the same buffers, so asking again allocates
    // nothing more.
    if (pair[0] != nullptr && pair[1] != nullptr) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvHandleDumpPointersSrb: Reusing pMiniportMappings %p pFCBootTarget %p  B.T.L %x.%x.%x\n",
            pair[0], pair[1], path, target, lun);
    } else {
        if (pair[0] == nullptr &&
            (StorPortAllocatePool(Adapter, TV_MINIPORT_MAPPINGS_BYTES, TV_TAG_DUMP_MAPPINGS,
                                  &pair[0]) != STOR_STATUS_SUCCESS ||
             pair[0] == nullptr)) {
            // Made null again, so that neither a retry nor the final free takes a leftover value
            // for a buffer. If only the second allocation fails, the first buffer is kept and a
            // later request allocates just the missing one.
            pair[0] = nullptr;
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvHandleDumpPointersSrb: StorPortAllocatePool MINIPORT_MAPPINGS failed\n");
            SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
            return;
        }
        if (pair[1] == nullptr &&
            (StorPortAllocatePool(Adapter, TV_FC_BOOT_TARGET_BYTES, TV_TAG_DUMP_TARGET, &pair[1]) !=
                 STOR_STATUS_SUCCESS ||
             pair[1] == nullptr)) {
            pair[1] = nullptr;
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvHandleDumpPointersSrb: StorPortAllocatePool FC_BOOT_TARGET failed\n");
            SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
            return;
        }
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvHandleDumpPointersSrb: Allocating pMiniportMappings %p pFCBootTarget %p  B.T.L %x.%x.%x\n",
            pair[0], pair[1], path, target, lun);
    }
    PUCHAR mappings = (PUCHAR)pair[0];
    PUCHAR bootTarget = (PUCHAR)pair[1];
    TvZeroMemory(pointers, sizeof(*pointers));
    // Reused buffers still hold the previous answer, so they are cleared before being filled.
    TvZeroMemory(mappings, TV_MINIPORT_MAPPINGS_BYTES);
    TvZeroMemory(bootTarget, TV_FC_BOOT_TARGET_BYTES);
    pointers->Version = DUMP_MINIPORT_VERSION_1;
    pointers->Size = sizeof(MINIPORT_DUMP_POINTERS);
    pointers->CommonBufferSize = TV_DUMP_COMMON_BUFFER;
    // The caller receives a pointer, not a copy, so this buffer and the boot target it refers to
    // must stay allocated until TvFreeDumpPointers runs.
    pointers->MiniportPrivateDumpData = mappings;
    pointers->AdapterInterfaceType = (INTERFACE_TYPE)0;
    pointers->MaximumTransferLength = TV_DUMP_MAX_TRANSFER;
    pointers->NumberOfPhysicalBreaks = TV_DUMP_PHYSICAL_BREAKS;
    pointers->AlignmentMask = TV_DUMP_ALIGNMENT;
    pointers->NumberOfBuses = TV_DUMP_BUSES;
    pointers->MapBuffers = TV_DUMP_MAP_BUFFERS;
    pointers->MaximumNumberOfTargets = TV_SCSI_IDS_PER_BUS;
    FcWriteLe16(mappings, DUMP_MINIPORT_VERSION_1);
    *(PUCHAR*)(mappings + 8) = bootTarget;
    // A snapshot of the port name at this moment; it is refreshed only when the request comes
    // again.
    RtlCopyMemory(bootTarget, Adapter->DeviceDatabase[index].PortName, TV_FC_BOOT_TARGET_BYTES);
    const PUCHAR w = bootTarget;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvHandleDumpPointersSrb: FCBootTarget %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n", w[0],
            w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

VOID TvFreeDumpPointers(TvDeviceExtension* Adapter) {
    PVOID* table = Adapter->DumpPointerTable;
    if (table == nullptr) {
        return;
    }
    // Detached before the buffers go, so the adapter does not keep a pointer to freed memory and a
    // second call returns at once.
    Adapter->DumpPointerTable = nullptr;
    // The bound is recomputed from NumDb, which must therefore be the same as when the table was
    // allocated.
    for (ULONG i = 0; i < (ULONG)Adapter->NumDb * 2; i++) {
        if (table[i] != nullptr) {
            StorPortFreePool(Adapter, table[i]);
        }
    }
    StorPortFreePool(Adapter, table);
}

BOOLEAN TvBuildIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (TvIsCachingFamily(adapter)) {
        return TvKWBuildIo(adapter, Srb);
    }
    return TvPrepareRequest(adapter, Srb, TRUE);
}

// The return value is the one build-I/O gives Storport: TRUE passes the request to start-I/O, with
// its flags saying whether to send, park or just complete it; FALSE means it has been dealt with.
// Submit allows sending from here.
BOOLEAN TvPrepareRequest(TvDeviceExtension* adapter, PVOID Srb, BOOLEAN Submit) {
    const BOOLEAN extended = SrbIsExtended(Srb);
    if (extended) {
        TvPrepareSrbx(adapter, Srb);
    }
    TvSrbExtension* extension = TvSrbx(Srb);
    ULONG index = TvSrbDeviceIndex(Srb);
    // Reset before the first return, so whichever way the request ends, its extension shows that
    // it holds no ring slot, handle or queue.
    extension->Flags = 0;
    extension->RingSlot = TV_RING_SLOT_NONE;
    extension->HandleSlot = TV_HANDLE_NONE;
    extension->Link = nullptr;
    extension->Queue = nullptr;
    extension->MessageId = TV_MQ_INVALID_MESSAGE;
    extension->Device = nullptr;
    if (extended && (extension->ExFlags & TV_EXFLAG_MALFORMED)) {
        return TvAnswer(Srb, SRB_STATUS_INVALID_REQUEST);
    }
    // In the crash-dump instance the request's own address is ignored and everything goes to the
    // boot target.
    if (TvDriver.CrashDump) {
        if (!TvBindBootTarget(adapter)) {
            // Nothing to send it to: completed, so that the dump stack does not wait for it.
            extension->Flags |= SRBX_STARTED;
            SrbSetSrbStatus(Srb, SRB_STATUS_SELECTION_TIMEOUT);
            StorPortNotification(RequestComplete, adapter, Srb);
            return FALSE;
        }
        index = adapter->BootDeviceIndex;
    }
    TvDeviceDataEntry* device = TvDeviceAtIndex(adapter, index);
    // May be null. That is checked only for SCSI requests, so other functions go on even when
    // their address has no device.
    extension->Device = device;

    const ULONG function = SrbGetSrbFunction(Srb);
    if (function != SRB_FUNCTION_EXECUTE_SCSI) {
        // Power and PnP requests need nothing from the firmware and succeed at once; other
        // functions are flagged for start-I/O to handle.
        if (function == SRB_FUNCTION_POWER || function == SRB_FUNCTION_PNP) {
            return TvAnswer(Srb, SRB_STATUS_SUCCESS);
        }
        extension->Flags |= SRBX_NOT_SCSI;
        return TRUE;
    }
    if (device == nullptr) {
        TvDebug(TV_DBG_STARTUP, adapter, "%x:%x:TvBuildIo: Path %x Target %x is out of range\n",
                adapter->DeviceId, adapter->SlotNumber, index / TV_SCSI_IDS_PER_BUS * 128,
                index % TV_SCSI_IDS_PER_BUS);
        return TvAnswer(Srb, SRB_STATUS_SELECTION_TIMEOUT);
    }
    BOOLEAN goOn = TRUE;
    if ((adapter->AdapterFlags & TV_AF_LUN_MASKING) && (device->DeviceFlags & TV_DF_LUN_MASKING)) {
        // A masked LUN does not return here: the checks below still run, so a disabled adapter or
        // an offline device replaces the masking status with its own.
        goOn = TvMaskedLunCommand(adapter, device, Srb);
    }
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    const UCHAR opcode = TvSrbCdb(Srb)[0];
    if (lun == 0 && (opcode == SCSIOP_INQUIRY || opcode == SCSIOP_REPORT_LUNS)) {
        extension->Flags |= SRBX_LUN0_DISCOVERY;
    }
    // START STOP UNIT to a virtual port's target is answered here; SYNCHRONIZE CACHE is sent
    // like any command (answered here it would report a flush that never happened).
    if (opcode == SCSIOP_START_STOP_UNIT && device->VpIndex > 0) {
        return TvAnswer(Srb, SRB_STATUS_SUCCESS);
    }
    // Only 16-byte CDB blocks are accepted in extended requests. ExScsiData cannot be null at this
    // point, because a SCSI request without it was answered as malformed above.
    if (extended && ((PSRBEX_DATA)extension->ExScsiData)->Type != SrbExDataTypeScsiCdb16) {
        return TvAnswer(Srb, SRB_STATUS_INVALID_REQUEST);
    }
    const BOOLEAN usable =
        device->DeviceState == TV_DS_ONLINE && (device->QueueSelector & TV_QS_NOT_USABLE) == 0;
    // All three must hold for a command to be built and sent; otherwise the branches below choose
    // a status or leave the request to be parked.
    if (adapter->AdapterState == TV_AS_READY && usable && goOn) {
        return TvBuildReady(adapter, device, Srb, Submit);
    }
    // Not ready: the first that applies.
    if (adapter->AdapterFlags & TV_AF_DISABLED) {
        SrbSetSrbStatus(Srb, TvFlashOrDump(adapter) ? SRB_STATUS_ERROR : SRB_STATUS_NO_HBA);
    } else if (device->DeviceState == TV_DS_OFFLINE || (device->QueueSelector & TV_QS_NOT_USABLE)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_SELECTION_TIMEOUT);
    } else if (goOn) {
        // During flash access the request fails; during a dump it waits on the retry list like
        // any request of an adapter that is not ready: the recovery that ends the dump flushes
        // it BUS_RESET, which the class driver retries. Failed with ERROR instead, every retry
        // of the class driver would fail again at once while the capture runs.
        if (adapter->AdditionalFlags & TV_ADF_FLASH_ACCESS) {
            SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
        } else {
            extension->Flags |= SRBX_BUILT_NOT_READY;
            extension->WaitSeconds = 0;
            if (TvBuildCommand(adapter, Srb)) {
                return TRUE;  // start-I/O parks it
            }
            // Taken back when the build fails, so that start-I/O completes the request instead of
            // parking a command that was never built.
            extension->Flags &= ~SRBX_BUILT_NOT_READY;
        }
    }
    // Reached by requests that are neither sent nor parked: masked, disabled, offline, flash
    // access or a failed build. The status is in the request by now, and this mark tells start-I/O
    // to complete it as it stands.
    extension->Flags |= SRBX_STATUS_SET;
    return TRUE;
}
