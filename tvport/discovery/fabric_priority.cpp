// Fabric priority: the GFO query and its answer, the CS_CTL mapping by SET_PARAMETERS, and the
// per-LUN priority bytes copied from the flash QoS records into the QoS target database. Owns
// the GFO area of the uncached extension (one query at a time) and ExtraFlags5 bits 16 and 19.
#include "tvport/discovery/fabric_priority.h"

#include "tvport/core/mailbox.h"
#include "tvport/core/textlib.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"

#define TV_GFO_LEADING 0x03
#define TV_GS_TYPE_MANAGEMENT 0xFA
#define TV_GS_SUBTYPE_PRIORITY 0x08
#define TV_GS_GFO 0x0103
#define TV_GFO_REQUEST_BYTES 16
#define TV_GFO_ACCEPT 0x8002
#define TV_CS_COMPLETE 0x00
#define TV_CS_DATA_UNDERRUN 0x15
#define TV_MBC_SET_PARAMETERS 0x0059
#define TV_SETP_CS_CTL_MAPPING 0x0E00
#define TV_SETP_REGISTERS_IN 8
#define TV_SETP_REGISTERS_OUT 2

namespace {

// Format has to take exactly four values in this order: completion status, CT response code,
// reason and explanation. A points at the GFO area, from which the last three are read.
VOID TvGfoAnswerTrace(TvDeviceExtension* Adapter, PCSTR Format, USHORT Status, const UCHAR* A) {
    TvDebug(TV_DBG_ALWAYS, Adapter, Format, Status, FcReadBe16(A, TV_GFO_RESPONSE_CODE),
            A[TV_GFO_REASON], A[TV_GFO_EXPLANATION]);
}

// The priority bytes of device index Index in the QoS target database.
PUCHAR TvDevicePriorities(TvDeviceExtension* Adapter, ULONG Index) {
    // The cast to a byte pointer comes before the addition, so the offset is in bytes: index 3
    // starts at 3 * TV_QOS_LUN_ENTRY_BYTES. The index is not checked here; callers keep it within
    // the device database and make sure QosTargetDb is not null.
    return (PUCHAR)Adapter->QosTargetDb + Index * TV_QOS_LUN_ENTRY_BYTES;
}

// Compares two 8-byte port names byte by byte. Both pointers must have eight readable bytes; a
// flash record can be passed directly because its port name comes first.
BOOLEAN TvSameName(const UCHAR* A, const UCHAR* B) {
    for (ULONG i = 0; i < 8; i++) {
        if (A[i] != B[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// The flash records as read at find-adapter time, their count bounded by what was read.
const UCHAR* TvFlashRecords(TvDeviceExtension* Adapter, PULONG Count) {
    // The pointer is read without a null check, so both callers test QosTargetDbFromFlash first.
    const UCHAR* flash = (const UCHAR*)Adapter->QosTargetDbFromFlash;
    const ULONG length = FcReadLe32(flash, 4);
    // The comparison guards the unsigned subtraction: a length no greater than the header gives
    // room 0 instead of wrapping to a huge number. The division drops a partial record at the end.
    const ULONG room = length > TV_QOS_FLASH_RECORDS
                           ? (length - TV_QOS_FLASH_RECORDS) / TV_QOS_FLASH_RECORD_BYTES
                           : 0;
    // The count stored in flash is only an upper limit. If it says 5 but the bytes read hold 3
    // whole records, the callers get 3.
    const ULONG count = FcReadLe16(flash, TV_QOS_FLASH_COUNT);
    *Count = count < room ? count : room;
    return flash + TV_QOS_FLASH_RECORDS;
}

}  // namespace

// Builds the query in the uncached area and queues it without waiting for the answer, which
// TvProcGFOStatus reads later from the same area. A second query started before then would
// overwrite the first one's data.
VOID TvSendGFO(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvSendGFO: entering\n");
    PUCHAR area = Adapter->UncachedRegion[TV_UR_GFO];
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_GFO];
    // Clears what an earlier query left behind, so request fields not set below go out as zero.
    TvZeroMemory(area, TV_UNC_GFO_BYTES);
    TvGfoRequest* request = (TvGfoRequest*)area;
    request->Leading = TV_GFO_LEADING;
    request->GsType = TV_GS_TYPE_MANAGEMENT;
    request->GsSubtype = TV_GS_SUBTYPE_PRIORITY;
    // CT fields are big-endian, unlike the firmware entries, so 0x0103 is stored as the bytes 01
    // 03.
    FcWriteBe16(request->CommandCode, 0, TV_GS_GFO);
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvSendGFO: lReqBufLength %d\n", TV_GFO_REQUEST_BYTES);
    // Twice RATov plus one, so a value of 10 gives 21. The sum is formed as a ULONG and then
    // narrowed to the USHORT that the call takes.
    const USHORT timeout = (USHORT)(2 * (ULONG)Adapter->RATov + 1);
    // Command and response use the same physical address, so the answer replaces the request in
    // place. A nonzero return means the query was not sent.
    if (TvSendSrblessCtCommandToRcp(Adapter, TV_CT_SERVER_MANAGEMENT, physical,
                                    TV_GFO_REQUEST_BYTES, physical, TV_GFO_ANSWER_BYTES, timeout,
                                    0) != 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvSendGFO: TvSendSrblessCtCommandToRcp failed\n");
        return;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvSendGFO: TvSendSrblessCtCommandToRcp succeeded\n");
}

// Handles the completion of the query sent by TvSendGFO. Only the completion status comes from
// Entry; the answer itself is in the GFO area. The ranges are used only after the entry status,
// the CT response code and the priority-supported byte have all passed.
VOID TvProcGFOStatus(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvDebug(TV_DBG_STARTUP, Adapter, "TvProcGFOStatus: entering\n");
    const TvCtPassThroughIocb* status = (const TvCtPassThroughIocb*)Entry;
    PUCHAR a = Adapter->UncachedRegion[TV_UR_GFO];
    const USHORT cs = status->CompletionStatus;
    // An underrun is accepted because the answer may be shorter than the TV_GFO_ANSWER_BYTES asked
    // for. The response code checked next then decides whether the query succeeded.
    if (cs != TV_CS_COMPLETE && cs != TV_CS_DATA_UNDERRUN) {
        TvGfoAnswerTrace(
            Adapter,
            "TvProcGFOStatus: IOCB not successful, IOCS %04x wResponse %04x cReasonCode %04x cExplanationCode %04x \n",
            cs, a);
        return;
    }
    if (FcReadBe16(a, TV_GFO_RESPONSE_CODE) != TV_GFO_ACCEPT) {
        TvGfoAnswerTrace(
            Adapter,
            "TvProcGFOStatus: GFO cmd rejected, IOCS %04x wResponse %04x cReasonCode %04x cExplanationCode %04x \n",
            cs, a);
        // A rejected query gives no ranges to map, so the per-LUN priority flag is turned off.
        Adapter->ExtraFlags5 &= ~TV_XF5_LUN_QOS_DB;
        return;
    }
    if (a[TV_GFO_SUPPORTED] == 0) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvProcGFOStatus: GFO cmd is accepted but priority entry is not supported, PrioritySupportedValue 0x%x \n",
            a[TV_GFO_SUPPORTED]);
        Adapter->ExtraFlags5 &= ~TV_XF5_LUN_QOS_DB;
        return;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvProcGFOStatus: successful\n");
    TvDebug(TV_DBG_ERROR, Adapter, "TvProcGFOStatus: GFO response: NumOfEntries 0x%x\n",
            FcReadBe32(a, TV_GFO_ENTRIES));
    const UCHAR* n = a + TV_GFO_NAME;
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvProcGFOStatus: GFO response: Name:              type 0x%x len 0x%x value %02x %02x %02x %02x %02x %02x %02x %02x\n",
        FcReadBe16(a, TV_GFO_NAME_TYPE), FcReadBe16(a, TV_GFO_NAME_TYPE + 2), n[0], n[1], n[2],
        n[3], n[4], n[5], n[6], n[7]);
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvProcGFOStatus: GFO response: PrioritySupported: type 0x%x len 0x%x value 0x%x\n",
            FcReadBe16(a, TV_GFO_SUPPORTED_TYPE), FcReadBe16(a, TV_GFO_SUPPORTED_TYPE + 2),
            a[TV_GFO_SUPPORTED]);
    // Type is the offset of a descriptor's 16-bit type, with its 16-bit length two bytes further
    // on. Values is the offset of the range's first value, and the last value is the byte after
    // it.
    struct Range {
        PCSTR Format;
        ULONG Type;
        ULONG Values;
    };
    static const Range ranges[] = {
        {"TvProcGFOStatus: GFO response: Low Range:         type 0x%x len 0x%x value 0x%02x-0x%02x\n",
         TV_GFO_LOW_TYPE, TV_GFO_LOW},
        {"TvProcGFOStatus: GFO response: Medium Range:      type 0x%x len 0x%x value 0x%02x-0x%02x\n",
         TV_GFO_MEDIUM_TYPE, TV_GFO_MEDIUM},
        {"TvProcGFOStatus: GFO response: High Range:        type 0x%x len 0x%x value 0x%02x-0x%02x\n",
         TV_GFO_HIGH_TYPE, TV_GFO_HIGH},
    };
    for (const Range& r : ranges) {
        TvDebug(TV_DBG_ERROR, Adapter, r.Format, FcReadBe16(a, r.Type), FcReadBe16(a, r.Type + 2),
                a[r.Values], a[r.Values + 1]);
    }

    // The firmware takes the last value of each range.
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_SET_PARAMETERS;
    in[1] = TV_SETP_CS_CTL_MAPPING;
    // A low range of 0x10-0x1F, for example, puts 0x1F in mailbox 2. Medium and high follow in
    // mailboxes 3 and 4, and this order must be kept.
    in[2] = a[TV_GFO_LOW + 1];
    in[3] = a[TV_GFO_MEDIUM + 1];
    in[4] = a[TV_GFO_HIGH + 1];
    // Eight registers are passed in, so mailboxes 5 to 7 go out as the zeros set by the
    // initializer. On failure out[0] is traced as the result.
    if (!TvMailboxCommandEx(Adapter, out, TV_SETP_REGISTERS_IN, TV_SETP_REGISTERS_OUT, in)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvProcGFOStatus: MBOX_CMD_SET_PARAMETERSTo set CS_CTL mapping values failed %x\n",
                out[0]);
        Adapter->ExtraFlags5 &= ~TV_XF5_LUN_QOS_DB;
        return;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvProcGFOStatus: MBOX_CMD_SET_PARAMETERSTo set CS_CTL mapping values OK\n");
    const ULONG flash = TV_XF5_FLASH_QOS_VALID | TV_XF5_FLASH_QOS_VALID2;
    // Both bits must be set; one alone does not start the copy. It comes after the mapping
    // command, so a failed command leaves the priority table unchanged.
    if ((Adapter->ExtraFlags5 & flash) == flash) {
        TvTransferQosDataToInternalArray(Adapter);
        // Clearing this bit keeps a later GFO answer from repeating the bulk copy unless the bit
        // is set again. The other flash bit stays set.
        Adapter->ExtraFlags5 &= ~TV_XF5_FLASH_QOS_VALID2;
    }
}

// Bulk copy for devices already in the database: each flash record is looked up by port name among
// the slots below the high-water mark. Devices without a record keep the bytes they have.
// TvUpdateQosDataToDevice does the same job for a single device.
VOID TvTransferQosDataToInternalArray(TvDeviceExtension* Adapter) {
    if (Adapter->QosTargetDbFromFlash == nullptr || Adapter->QosTargetDb == nullptr) {
        return;
    }
    ULONG count = 0;
    const UCHAR* records = TvFlashRecords(Adapter, &count);
    const ULONG end = TvDeviceHighWater(Adapter);
    for (ULONG f = 0; f < count; f++) {
        const UCHAR* record = records + f * TV_QOS_FLASH_RECORD_BYTES;
        const UCHAR* p = record;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvTransferQosDataToInternalArray: FlashIndex %04d PN %02x%02x%02x%02x%02x%02x%02x%02x, looking for it in DeviceDB\n",
            f, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
        for (ULONG i = 0; i < end; i++) {
            const TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
            // The in-use test comes first, so a name left in a free slot cannot match. The scan
            // goes on after a match, so every in-use entry with this port name, such as one per
            // VP, receives the priorities.
            if (!(d->DeviceFlags & TV_DF_IN_USE) || !TvSameName(d->PortName, record)) {
                continue;
            }
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvTransferQosDataToInternalArray: Found a match in DeviceDB at DeviceIndex %03x PID %02x%02x%02x VP %02x, set QOS data\n",
                i, d->PortId[0], d->PortId[1], d->PortId[2], d->VpIndex);
            RtlCopyMemory(TvDevicePriorities(Adapter, i), record + TV_QOS_FLASH_PRIORITIES,
                          TV_QOS_LUN_ENTRY_BYTES);
        }
    }
}

// Looks up one device in the flash records, the reverse of the bulk copy's search. The device's
// PortName must already be filled in, since it is the search key.
VOID TvUpdateQosDataToDevice(TvDeviceExtension* Adapter, USHORT DeviceIndex) {
    // The index is used for both DeviceDatabase and the priority table, so it must be below NumDb:
    // with 512 entries, 511 is the last one accepted.
    if (Adapter->QosTargetDbFromFlash == nullptr || Adapter->QosTargetDb == nullptr ||
        DeviceIndex >= Adapter->NumDb) {
        return;
    }
    const TvDeviceDataEntry* d = &Adapter->DeviceDatabase[DeviceIndex];
    const UCHAR* p = d->PortName;
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvUpdateQosDataToDevice: Search for newly added device PN %02x%02x%02x%02x%02x%02x%02x%02x in QOS data from flash, LID %04x DeviceIndex %03x PID %02x%02x%02x VP %02x\n",
        p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], d->LoopId, DeviceIndex, d->PortId[0],
        d->PortId[1], d->PortId[2], d->VpIndex);
    // A device in a reused slot never keeps the priorities of the one before it.
    PUCHAR priorities = TvDevicePriorities(Adapter, DeviceIndex);
    // Clearing before the search means that a device with no flash record ends up with all-zero
    // priorities.
    TvZeroMemory(priorities, TV_QOS_LUN_ENTRY_BYTES);
    ULONG count = 0;
    const UCHAR* records = TvFlashRecords(Adapter, &count);
    for (ULONG f = 0; f < count; f++) {
        const UCHAR* record = records + f * TV_QOS_FLASH_RECORD_BYTES;
        if (TvSameName(record, d->PortName)) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvUpdateQosDataToDevice: Found a match in QOS data in flash at FlashIndex %03d, set QOS data\n",
                f);
            RtlCopyMemory(priorities, record + TV_QOS_FLASH_PRIORITIES, TV_QOS_LUN_ENTRY_BYTES);
            // The first matching record wins and the rest are not examined.
            return;
        }
    }
}
