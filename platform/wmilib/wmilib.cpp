// The SCSI miniport WMI library: decodes the WNODE of each WMI request a miniport passes in,
// calls the miniport's callback for the GUID row, and builds the answer (reginfo, all data,
// single instance, method output, the buffer-too-small answer) in the request's own buffer.
// Every offset read from a WNODE is checked against the buffer, and every size a miniport
// posts is checked against the room it was given. Events are built in the library's memory and
// raised with StorPortNotification(WMIEvent). Host code; callable at any IRQL.
#include <scsiwmi.h>
#include <storport.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"

namespace {

// With the standard WNODE layout this is 60. The array of offset/length pairs there shares its
// storage with the fixed instance size, so the two forms exclude each other, and the answer's
// flags must say which one is present.
constexpr ULONG kAllDataArray = FIELD_OFFSET(WNODE_ALL_DATA, OffsetInstanceDataAndLength);
constexpr ULONG kRegGuids = FIELD_OFFSET(WMIREGINFOW, WmiRegGuid);
// Longest MOF resource or registry-path name the library copies (UTF-16 units).
constexpr ULONG kMaxNameUnits = 1024;
// Largest event data a miniport may fire; a larger size is a miniport fault.
constexpr ULONG kMaxEventData = 0x10000;

// Rounds up to a multiple of 8: 76 becomes 80, and 80 stays 80. Working in 64 bits lets callers
// add 32-bit sizes first and compare with the buffer before narrowing.
uint64_t align8(uint64_t v) {
    return (v + 7) & ~uint64_t{7};
}

// The longest result is "0x", 16 digits and the terminator, 19 characters, so the 24-character
// array holds any value.
std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Reports a miniport's mistake to the host. It leaves the request context alone, so a caller that
// is answering a request must also set an error status there.
void fault(std::string_view call, std::string message) {
    sim::Host::current().violation(call, "WMI answer", std::move(message));
}

// The answer of a request whose buffer was too small: the WNODE_TOO_SMALL with the size the
// whole answer needs, or, in a buffer too small even for that, SRB_STATUS_DATA_OVERRUN.
void post_too_small(PSCSIWMI_REQUEST_CONTEXT rc, uint64_t needed) {
    // The smaller case carries no size at all, only the status; the caller can't learn from it how
    // much to allocate.
    if (rc->BufferSize < sizeof(WNODE_TOO_SMALL)) {
        rc->ReturnStatus = SRB_STATUS_DATA_OVERRUN;
        rc->ReturnSize = 0;
        return;
    }
    auto* small = reinterpret_cast<PWNODE_TOO_SMALL>(rc->Buffer);
    // This overwrites the start of the request record, so anything still needed from it must be
    // read beforehand. In an all-data record, SizeNeeded lands on DataBlockOffset.
    small->WnodeHeader.BufferSize = sizeof(WNODE_TOO_SMALL);
    small->WnodeHeader.Flags = WNODE_FLAG_TOO_SMALL;
    // A need beyond 32 bits is reported as 0xFFFFFFFF; plain truncation would turn it into a
    // small, misleading size.
    small->SizeNeeded = static_cast<ULONG>(std::min<uint64_t>(needed, 0xFFFFFFFFu));
    // The status is success because the record itself is a valid answer; WNODE_FLAG_TOO_SMALL is
    // what tells the reader that the data is missing.
    rc->ReturnStatus = SRB_STATUS_SUCCESS;
    rc->ReturnSize = sizeof(WNODE_TOO_SMALL);
}

// Completes a request with a status and no bytes, replacing whatever was posted before.
void post(PSCSIWMI_REQUEST_CONTEXT rc, UCHAR status) {
    rc->ReturnStatus = status;
    rc->ReturnSize = 0;
}

bool same_guid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// The registered row of `guid`, skipping removed rows; -1 when none.
long find_row(PSCSI_WMILIB_CONTEXT info, const GUID& guid) {
    if (info->GuidList == nullptr)
        return -1;
    for (ULONG i = 0; i < info->GuidCount; ++i) {
        const SCSIWMIGUIDREGINFO& row = info->GuidList[i];
        if (row.Guid != nullptr && !(row.Flags & WMIREG_FLAG_REMOVE_GUID) &&
            same_guid(*row.Guid, guid)) {
            // The index counts removed and empty rows too, since the callbacks receive it as the
            // position in the miniport's own GuidList.
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Length in UTF-16 units of a terminated name, or -1 past kMaxNameUnits.
long name_units(const WCHAR* name) {
    // The bound is inclusive: a name of exactly 1024 units passes if its terminator is at index
    // 1024, so up to 1025 units are read.
    for (ULONG i = 0; i <= kMaxNameUnits; ++i) {
        if (name[i] == 0)
            return static_cast<long>(i);
    }
    return -1;
}

// Writes a counted string (USHORT byte length, then the units) at `offset`.
void put_counted(PUCHAR buffer, ULONG offset, const WCHAR* text, ULONG units) {
    // Callers limit units to kMaxNameUnits, so the byte count is at most 2048 and fits a USHORT.
    // No terminator is written; the count alone ends the string.
    USHORT bytes = static_cast<USHORT>(units * sizeof(WCHAR));
    std::memcpy(buffer + offset, &bytes, sizeof bytes);
    std::memcpy(buffer + offset + sizeof bytes, text, bytes);
}

// IRP_MN_REGINFO: the registered rows (removed rows left out), each named by the device's
// instance path (WMIREG_FLAG_INSTANCE_PDO), the MOF resource name and the registry path the
// miniport gave. The callback's result is not a pending indication here: the library answers.
void reginfo(PSCSI_WMILIB_CONTEXT info, PVOID device, PSCSIWMI_REQUEST_CONTEXT rc) {
    // Both pointers start null, so a missing callback, or one that leaves them unset, gives an
    // answer without those names.
    PUNICODE_STRING registry = nullptr;
    PWCHAR mof = nullptr;
    if (info->QueryWmiRegInfo != nullptr)
        info->QueryWmiRegInfo(device, rc, &registry, &mof);
    // This count fixes the size of the answer, so its filter must match that of the loop that
    // fills in the rows below. If they differed, rows would run into the strings or leave blank
    // entries.
    ULONG rows = 0;
    for (ULONG i = 0; info->GuidList != nullptr && i < info->GuidCount; ++i) {
        if (info->GuidList[i].Guid != nullptr &&
            !(info->GuidList[i].Flags & WMIREG_FLAG_REMOVE_GUID)) {
            ++rows;
        }
    }
    // A missing name and an empty one both give 0, and then no string is stored. Only an
    // unterminated name gives a negative value.
    long mof_units = mof != nullptr ? name_units(mof) : 0;
    if (mof_units < 0) {
        fault("ScsiPortWmiDispatchFunction", "the MOF resource name is not terminated within " +
                                                 std::to_string(kMaxNameUnits) + " characters");
        post(rc, SRB_STATUS_ERROR);
        return;
    }
    ULONG registry_units = 0;
    // Length is in bytes, hence the division. A registry path longer than the limit is cut to 1024
    // units, unlike an overlong MOF name, which fails the request.
    if (registry != nullptr && registry->Buffer != nullptr)
        registry_units = std::min<ULONG>(registry->Length / sizeof(WCHAR), kMaxNameUnits);
    uint64_t size = kRegGuids + uint64_t{rows} * sizeof(WMIREGGUIDW);
    // The strings follow the rows, registry path first. An offset that stays 0 means the string is
    // absent, which can't be confused with a real one because the rows start past 0.
    ULONG registry_offset = 0, mof_offset = 0;
    if (registry_units != 0) {
        registry_offset = static_cast<ULONG>(size);
        // The USHORT is the length prefix: a path of 10 units takes 2 + 20 = 22 bytes.
        size += sizeof(USHORT) + registry_units * sizeof(WCHAR);
    }
    if (mof_units > 0) {
        mof_offset = static_cast<ULONG>(size);
        size += sizeof(USHORT) + mof_units * sizeof(WCHAR);
    }
    size = align8(size);
    if (size > rc->BufferSize) {
        // Too small: the size needed in the first word, as a reginfo answer carries it.
        if (rc->BufferSize >= sizeof(ULONG)) {
            ULONG needed = static_cast<ULONG>(size);
            std::memcpy(rc->Buffer, &needed, sizeof needed);
            rc->ReturnSize = sizeof(ULONG);
        } else {
            rc->ReturnSize = 0;
        }
        rc->ReturnStatus = SRB_STATUS_DATA_OVERRUN;
        return;
    }
    // Clearing the whole answer zeroes the fields not set below and the padding at the end, so no
    // earlier buffer content goes back to the caller.
    std::memset(rc->Buffer, 0, static_cast<size_t>(size));
    auto* regs = reinterpret_cast<PWMIREGINFOW>(rc->Buffer);
    regs->BufferSize = static_cast<ULONG>(size);
    regs->GuidCount = rows;
    regs->RegistryPath = registry_offset;
    regs->MofResourceName = mof_offset;
    ULONG n = 0;
    for (ULONG i = 0; info->GuidList != nullptr && i < info->GuidCount; ++i) {
        const SCSIWMIGUIDREGINFO& row = info->GuidList[i];
        if (row.Guid == nullptr || (row.Flags & WMIREG_FLAG_REMOVE_GUID))
            continue;
        // Here n counts only the rows kept, so the output is dense: with row 1 of three removed,
        // input rows 0 and 2 become output rows 0 and 1.
        WMIREGGUIDW& out = reinterpret_cast<PWMIREGGUIDW>(rc->Buffer + kRegGuids)[n++];
        out.Guid = *row.Guid;
        out.Flags = row.Flags | WMIREG_FLAG_INSTANCE_PDO;
        out.InstanceCount = row.InstanceCount;
    }
    if (registry_offset != 0)
        put_counted(rc->Buffer, registry_offset, registry->Buffer, registry_units);
    if (mof_offset != 0)
        put_counted(rc->Buffer, mof_offset, mof, static_cast<ULONG>(mof_units));
    rc->ReturnStatus = SRB_STATUS_SUCCESS;
    rc->ReturnSize = static_cast<ULONG>(size);
}

// Checks the data block a WNODE names: [offset, offset + length) inside the buffer and past
// the fixed part of the record.
bool block_inside(PSCSIWMI_REQUEST_CONTEXT rc, ULONG fixed, ULONG offset, ULONG length) {
    // The sum is taken in 64 bits; in 32 bits, offset 64 with length 0xFFFFFFFF would wrap to 63
    // and pass. An offset equal to the buffer size is accepted, but only with length 0.
    return offset >= fixed && offset <= rc->BufferSize &&
           uint64_t{offset} + length <= rc->BufferSize;
}

// Fills in an all-data answer from the instance lengths the miniport wrote: each instance at the
// 8-byte boundary after the one before, all inside the `used` bytes it posted.
void finish_all_data(PSCSIWMI_REQUEST_CONTEXT rc, ULONG used) {
    auto* all = reinterpret_cast<PWNODE_ALL_DATA>(rc->Buffer);
    ULONG count = all->InstanceCount;
    ULONG data = all->DataBlockOffset;
    // The miniport wrote its lengths as packed 4-byte values in the place where the 8-byte pairs
    // go. They are copied out first because writing pair 0 already overwrites lengths 0 and 1.
    std::vector<ULONG> lengths(count);
    std::memcpy(lengths.data(), rc->Buffer + kAllDataArray, count * sizeof(ULONG));
    uint64_t position = data;
    // The padding between instances counts as posted bytes. With data at 80 and lengths 5 and 12,
    // the instances start at 80 and 88 and end at 100, so 20 bytes must be posted; 17, the bare
    // sum, fails on the second.
    uint64_t end = uint64_t{data} + used;
    for (ULONG i = 0; i < count; ++i) {
        if (position + lengths[i] > end) {
            fault("ScsiPortWmiPostProcess",
                  "instance " + std::to_string(i) + " of " + std::to_string(count) + " (length " +
                      std::to_string(lengths[i]) + " at offset " + std::to_string(position) +
                      ") runs past the " + std::to_string(used) + " bytes posted");
            post(rc, SRB_STATUS_ERROR);
            return;
        }
        all->OffsetInstanceDataAndLength[i].OffsetInstanceData = static_cast<ULONG>(position);
        all->OffsetInstanceDataAndLength[i].LengthInstanceData = lengths[i];
        position = align8(position + lengths[i]);
    }
    // No names are stored in the answer; the static-names flag set below tells the reader that
    // they come from the registration.
    all->OffsetInstanceNameOffsets = 0;
    all->WnodeHeader.BufferSize = data + used;
    all->WnodeHeader.Flags |= WNODE_FLAG_ALL_DATA | WNODE_FLAG_STATIC_INSTANCE_NAMES;
    // If this flag survived from the request, a reader would take the first pair's offset for a
    // fixed instance size.
    all->WnodeHeader.Flags &= ~WNODE_FLAG_FIXED_INSTANCE_SIZE;
    rc->ReturnSize = data + used;
}

}  // namespace

extern "C" {

// Returns TRUE while the miniport still owes the answer and FALSE once the status and size in the
// request context are final. The context and the buffer must both outlive a TRUE result, since
// ScsiPortWmiPostProcess works from them later.
BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT WmiLibInfo, UCHAR MinorFunction,
                                    PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                    PVOID /*DataPath*/, ULONG BufferSize, PVOID Buffer) {
    PSCSIWMI_REQUEST_CONTEXT rc = RequestContext;
    // The request is recorded before any callback runs, because a callback may post its answer
    // from inside the call, and posting depends on the minor function, buffer and size kept here.
    rc->MinorFunction = MinorFunction;
    rc->Buffer = static_cast<PUCHAR>(Buffer);
    rc->BufferSize = Buffer != nullptr ? BufferSize : 0;
    // Pending doubles as the mark for "nothing posted yet"; the check after the callbacks relies
    // on it.
    rc->ReturnStatus = SRB_STATUS_PENDING;
    rc->ReturnSize = 0;
    if (WmiLibInfo == nullptr) {
        post(rc, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    // Registration is handled before the header checks because its buffer only receives output:
    // there is no WNODE in it to read a GUID from.
    if (MinorFunction == IRP_MN_REGINFO || MinorFunction == IRP_MN_REGINFO_EX) {
        reginfo(WmiLibInfo, DeviceContext, rc);
        return FALSE;
    }
    if (rc->BufferSize < sizeof(WNODE_HEADER)) {
        post(rc, SRB_STATUS_ERROR);
        return FALSE;
    }
    auto* header = reinterpret_cast<PWNODE_HEADER>(rc->Buffer);
    long row = find_row(WmiLibInfo, header->Guid);
    if (row < 0) {
        post(rc, SRB_STATUS_ERROR);
        return FALSE;
    }
    ULONG index = static_cast<ULONG>(row);
    // The instance count comes from the miniport's table, not the request, and bounds each
    // instance index the request names.
    ULONG instances = WmiLibInfo->GuidList[index].InstanceCount;
    UCHAR status = SRB_STATUS_INVALID_REQUEST;
    bool called = false;
    switch (MinorFunction) {
        case IRP_MN_QUERY_ALL_DATA: {
            auto* all = reinterpret_cast<PWNODE_ALL_DATA>(rc->Buffer);
            if (rc->BufferSize < kAllDataArray) {
                post_too_small(rc, align8(kAllDataArray + uint64_t{instances} * 8));
                return FALSE;
            }
            // Each instance gets 8 bytes for its final offset/length pair, and the data starts at
            // the next 8-byte boundary. Two instances give 60 + 16 = 76, rounded to 80; a 256-byte
            // buffer then leaves the callback 176 bytes.
            uint64_t data = align8(kAllDataArray + uint64_t{instances} * 8);
            if (data > rc->BufferSize) {
                post_too_small(rc, data);
                return FALSE;
            }
            if (WmiLibInfo->QueryWmiDataBlock == nullptr)
                break;
            all->DataBlockOffset = static_cast<ULONG>(data);
            all->InstanceCount = instances;
            auto lengths = reinterpret_cast<PULONG>(rc->Buffer + kAllDataArray);
            // Zeroing makes an instance whose length the callback doesn't set count as empty. Only
            // the first half of the reserved array is used as lengths; the pairs fill all of it
            // later.
            std::memset(lengths, 0, instances * sizeof(ULONG));
            called = true;
            status = WmiLibInfo->QueryWmiDataBlock(DeviceContext, rc, index, 0, instances, lengths,
                                                   rc->BufferSize - static_cast<ULONG>(data),
                                                   rc->Buffer + data);
            break;
        }
        case IRP_MN_QUERY_SINGLE_INSTANCE: {
            auto* one = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(rc->Buffer);
            ULONG fixed = FIELD_OFFSET(WNODE_SINGLE_INSTANCE, VariableData);
            // Only the start of the block is checked, with length 0, because the request carries
            // no data. The answer may use everything from that offset to the end of the buffer.
            if (rc->BufferSize < fixed || !block_inside(rc, fixed, one->DataBlockOffset, 0) ||
                one->InstanceIndex >= instances) {
                post(rc, SRB_STATUS_ERROR);
                return FALSE;
            }
            if (WmiLibInfo->QueryWmiDataBlock == nullptr)
                break;
            // The answer goes where the request placed its data block. ScsiPortWmiPostProcess
            // reads the same field from the buffer again, so a callback must leave the fixed part
            // of the record intact.
            ULONG offset = one->DataBlockOffset;
            one->SizeDataBlock = 0;
            called = true;
            status = WmiLibInfo->QueryWmiDataBlock(DeviceContext, rc, index, one->InstanceIndex, 1,
                                                   &one->SizeDataBlock, rc->BufferSize - offset,
                                                   rc->Buffer + offset);
            break;
        }
        case IRP_MN_CHANGE_SINGLE_INSTANCE: {
            auto* one = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(rc->Buffer);
            ULONG fixed = FIELD_OFFSET(WNODE_SINGLE_INSTANCE, VariableData);
            // Here the block is input, so its whole stated length must lie inside the buffer
            // before the callback is given a pointer to it.
            if (rc->BufferSize < fixed ||
                !block_inside(rc, fixed, one->DataBlockOffset, one->SizeDataBlock) ||
                one->InstanceIndex >= instances) {
                post(rc, SRB_STATUS_ERROR);
                return FALSE;
            }
            if (WmiLibInfo->SetWmiDataBlock == nullptr)
                break;
            called = true;
            status =
                WmiLibInfo->SetWmiDataBlock(DeviceContext, rc, index, one->InstanceIndex,
                                            one->SizeDataBlock, rc->Buffer + one->DataBlockOffset);
            break;
        }
        case IRP_MN_CHANGE_SINGLE_ITEM: {
            auto* item = reinterpret_cast<PWNODE_SINGLE_ITEM>(rc->Buffer);
            ULONG fixed = FIELD_OFFSET(WNODE_SINGLE_ITEM, VariableData);
            // Same checks as for a whole instance, but the block holds a single data item, picked
            // by ItemId. That id is passed on unchecked against anything here, so its range is the
            // callback's to judge.
            if (rc->BufferSize < fixed ||
                !block_inside(rc, fixed, item->DataBlockOffset, item->SizeDataItem) ||
                item->InstanceIndex >= instances) {
                post(rc, SRB_STATUS_ERROR);
                return FALSE;
            }
            if (WmiLibInfo->SetWmiDataItem == nullptr)
                break;
            called = true;
            status = WmiLibInfo->SetWmiDataItem(DeviceContext, rc, index, item->InstanceIndex,
                                                item->ItemId, item->SizeDataItem,
                                                rc->Buffer + item->DataBlockOffset);
            break;
        }
        case IRP_MN_EXECUTE_METHOD: {
            auto* method = reinterpret_cast<PWNODE_METHOD_ITEM>(rc->Buffer);
            ULONG fixed = FIELD_OFFSET(WNODE_METHOD_ITEM, VariableData);
            if (rc->BufferSize < fixed ||
                !block_inside(rc, fixed, method->DataBlockOffset, method->SizeDataBlock) ||
                method->InstanceIndex >= instances) {
                post(rc, SRB_STATUS_ERROR);
                return FALSE;
            }
            if (WmiLibInfo->ExecuteWmiMethod == nullptr)
                break;
            // Input and output share one address, so the callback must finish with its input
            // before writing over it. With the block at 72, 16 bytes of input and a 200-byte
            // buffer, it gets an input size of 16 and room for 128 bytes of output.
            ULONG offset = method->DataBlockOffset;
            called = true;
            status = WmiLibInfo->ExecuteWmiMethod(DeviceContext, rc, index, method->InstanceIndex,
                                                  method->MethodId, method->SizeDataBlock,
                                                  rc->BufferSize - offset, rc->Buffer + offset);
            break;
        }
        case IRP_MN_ENABLE_EVENTS:
        case IRP_MN_DISABLE_EVENTS:
        case IRP_MN_ENABLE_COLLECTION:
        case IRP_MN_DISABLE_COLLECTION: {
            // Without this callback there is nothing to switch on or off, so the request succeeds;
            // other requests that lack their callback are refused as invalid.
            if (WmiLibInfo->WmiFunctionControl == nullptr) {
                post(rc, SRB_STATUS_SUCCESS);
                return FALSE;
            }
            // Two flags reduce the four minor functions to one call: IRP_MN_DISABLE_COLLECTION,
            // for example, becomes ScsiWmiDataBlockControl with FALSE.
            bool events =
                MinorFunction == IRP_MN_ENABLE_EVENTS || MinorFunction == IRP_MN_DISABLE_EVENTS;
            bool enable =
                MinorFunction == IRP_MN_ENABLE_EVENTS || MinorFunction == IRP_MN_ENABLE_COLLECTION;
            called = true;
            status = WmiLibInfo->WmiFunctionControl(
                DeviceContext, rc, index, events ? ScsiWmiEventControl : ScsiWmiDataBlockControl,
                enable ? TRUE : FALSE);
            break;
        }
        default:
            break;
    }
    // Reached for an unknown minor function and for a callback the miniport left null.
    if (!called) {
        post(rc, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    // The callback's return value only decides whether the request is still pending. Otherwise the
    // answer is what was posted to the context, even if the returned status differs from it.
    if (status == SRB_STATUS_PENDING)
        return TRUE;
    if (rc->ReturnStatus == SRB_STATUS_PENDING) {
        fault("ScsiPortWmiDispatchFunction",
              "the callback for GUID row " + std::to_string(index) + " returned status " +
                  hex(status) + " without posting an answer (ScsiPortWmiPostProcess)");
        post(rc, SRB_STATUS_ERROR);
    }
    return FALSE;
}

// The miniport's way to answer, from inside a callback or later for a pending request. It takes
// the size of the data alone and turns it into the size of the whole record.
VOID ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT RequestContext, UCHAR SrbStatus,
                            ULONG BufferUsed) {
    PSCSIWMI_REQUEST_CONTEXT rc = RequestContext;
    rc->ReturnStatus = SrbStatus;
    // The size stays 0 unless a branch below completes a record, so a failing status never carries
    // bytes.
    rc->ReturnSize = 0;
    // Where the miniport's data starts and how much room it had.
    ULONG data = 0;
    switch (rc->MinorFunction) {
        case IRP_MN_QUERY_ALL_DATA:
            data = reinterpret_cast<PWNODE_ALL_DATA>(rc->Buffer)->DataBlockOffset;
            break;
        case IRP_MN_QUERY_SINGLE_INSTANCE:
            data = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(rc->Buffer)->DataBlockOffset;
            break;
        case IRP_MN_EXECUTE_METHOD:
            data = reinterpret_cast<PWNODE_METHOD_ITEM>(rc->Buffer)->DataBlockOffset;
            break;
        default:
            // Changes and function control answer with their status alone.
            if (SrbStatus == SRB_STATUS_SUCCESS && BufferUsed > rc->BufferSize) {
                fault("ScsiPortWmiPostProcess", "posted " + std::to_string(BufferUsed) +
                                                    " bytes for a buffer of " +
                                                    std::to_string(rc->BufferSize));
                rc->ReturnStatus = SRB_STATUS_ERROR;
            }
            return;
    }
    if (SrbStatus == SRB_STATUS_DATA_OVERRUN) {
        // With this status BufferUsed means the bytes the miniport needs, so the sum is the full
        // record size: data at 80 and a need of 300 ask for 380.
        post_too_small(rc, uint64_t{data} + BufferUsed);
        return;
    }
    if (SrbStatus != SRB_STATUS_SUCCESS)
        return;
    // The subtraction can't wrap as long as the record is unchanged, because the dispatch routine
    // accepted the offset only when it lay within the buffer.
    ULONG room = rc->BufferSize - data;
    if (BufferUsed > room) {
        fault("ScsiPortWmiPostProcess", "posted " + std::to_string(BufferUsed) +
                                            " bytes with status 0x01, room for " +
                                            std::to_string(room));
        rc->ReturnStatus = SRB_STATUS_ERROR;
        return;
    }
    switch (rc->MinorFunction) {
        case IRP_MN_QUERY_ALL_DATA:
            finish_all_data(rc, BufferUsed);
            break;
        case IRP_MN_QUERY_SINGLE_INSTANCE: {
            auto* one = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(rc->Buffer);
            // The record is trimmed to the bytes posted; unused room after them is not returned.
            one->SizeDataBlock = BufferUsed;
            one->WnodeHeader.BufferSize = data + BufferUsed;
            rc->ReturnSize = data + BufferUsed;
            break;
        }
        case IRP_MN_EXECUTE_METHOD: {
            auto* method = reinterpret_cast<PWNODE_METHOD_ITEM>(rc->Buffer);
            method->SizeDataBlock = BufferUsed;
            method->WnodeHeader.BufferSize = data + BufferUsed;
            rc->ReturnSize = data + BufferUsed;
            break;
        }
    }
}

// Holds the final status once the dispatch routine has returned FALSE or the answer has been
// posted; before that it reads SRB_STATUS_PENDING.
UCHAR ScsiPortWmiGetReturnStatus(PSCSIWMI_REQUEST_CONTEXT RequestContext) {
    return RequestContext->ReturnStatus;
}

ULONG ScsiPortWmiGetReturnSize(PSCSIWMI_REQUEST_CONTEXT RequestContext) {
    return RequestContext->ReturnSize;
}

// Builds a single-instance event record around a copy of the caller's data and raises it. There is
// no return value: a bad argument is reported as a fault and the event is dropped.
VOID ScsiPortWmiFireLogicalUnitEvent(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                     UCHAR Lun, LPCGUID Guid, ULONG InstanceIndex,
                                     ULONG EventDataSize, PVOID EventData) {
    // An event without data is valid with a size of 0 and a null pointer. The upper limit also
    // keeps the size sums below from overflowing.
    if (Guid == nullptr || (EventDataSize != 0 && EventData == nullptr) ||
        EventDataSize > kMaxEventData) {
        fault("ScsiPortWmiFireLogicalUnitEvent",
              "an event of " + std::to_string(EventDataSize) +
                  (EventData == nullptr ? " bytes without data" : " bytes") +
                  (Guid == nullptr ? " and no GUID" : "") + " (at most " +
                  std::to_string(kMaxEventData) + ")");
        return;
    }
    constexpr ULONG data = FIELD_OFFSET(WNODE_SINGLE_INSTANCE, VariableData);
    // Storage in 64-bit words gives the record the 8-byte alignment its header needs. With data at
    // 64 and 5 bytes of event, (64 + 5 + 7) / 8 makes 9 words, while BufferSize below says 69,
    // without the padding.
    std::vector<uint64_t> memory((data + EventDataSize + 7) / 8, 0);
    auto* node = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(memory.data());
    node->WnodeHeader.BufferSize = data + EventDataSize;
    node->WnodeHeader.Guid = *Guid;
    node->WnodeHeader.Flags =
        WNODE_FLAG_EVENT_ITEM | WNODE_FLAG_SINGLE_INSTANCE | WNODE_FLAG_STATIC_INSTANCE_NAMES;
    node->InstanceIndex = InstanceIndex;
    node->DataBlockOffset = data;
    node->SizeDataBlock = EventDataSize;
    if (EventDataSize != 0)
        std::memcpy(reinterpret_cast<PUCHAR>(node) + data, EventData, EventDataSize);
    // Storport hands the event item to the WMI service before the notification returns.
    if (PathId == 0xFF) {
        // Path 0xFF marks an event of the adapter itself, so no target or unit follows in the
        // variable argument list.
        StorPortNotification(WMIEvent, HwDeviceExtension, node, (UCHAR)0xFF);
    } else {
        StorPortNotification(WMIEvent, HwDeviceExtension, node, PathId, TargetId, Lun);
    }
}

}  // extern "C"
