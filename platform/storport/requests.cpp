// Request flow: building classic and extended request blocks, the SRB extension, DMA mapping
// and scatter-gather lists, delivery through HwBuildIo (no lock) and HwStartIo (start-I/O lock)
// within the adapter and unit limits, completion by the miniport with its checks (twice, after
// stop, unknown), the completion DPC, busy and queue-full retries, and the class driver's
// splitting of reads and writes. Holds (pause, busy) and time-outs live in holds.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dma.h"
#include "port_internal.h"
#include "topology.h"

namespace sim::storport::detail {

namespace {

constexpr uint32_t kExtendedAddressOffset = sizeof(STORAGE_REQUEST_BLOCK);
constexpr uint32_t kExtendedDataOffset = kExtendedAddressOffset + sizeof(STOR_ADDR_BTL8);
static_assert(kExtendedDataOffset % 8 == 0);

std::string hex_byte(uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

// Inserts into `map` through `node` when the record kept one from an earlier use.
template <class Map>
void insert_keeping_node(Map& map, typename Map::node_type& node, typename Map::key_type key,
                         typename Map::mapped_type value) {
    if (node.empty()) {
        map.emplace(key, value);
        return;
    }
    node.key() = key;
    node.mapped() = value;
    map.insert(std::move(node));
}

uint32_t pages_spanned(uint32_t offset, uint32_t length) {
    if (length == 0)
        return 0;
    return static_cast<uint32_t>((offset % kPageSize + length + kPageSize - 1) / kPageSize);
}

ULONG direction_flags(DataDirection d, bool both) {
    if (both)
        return SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    switch (d) {
        case DataDirection::In:
            return SRB_FLAGS_DATA_IN;
        case DataDirection::Out:
            return SRB_FLAGS_DATA_OUT;
        default:
            return SRB_FLAGS_NO_DATA_TRANSFER;
    }
}

// Size of the extended-data block a request carries (0: none).
uint32_t extended_data_size(const RequestPlan& plan) {
    switch (plan.function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            if (plan.cdb.size() <= 16)
                return sizeof(SRBEX_DATA_SCSI_CDB16);
            if (plan.cdb.size() <= 32)
                return sizeof(SRBEX_DATA_SCSI_CDB32);
            return static_cast<uint32_t>(
                ALIGN_UP_BY(FIELD_OFFSET(SRBEX_DATA_SCSI_CDB_VAR, Cdb) + plan.cdb.size(), 8));
        case SRB_FUNCTION_POWER:
            return sizeof(SRBEX_DATA_POWER);
        case SRB_FUNCTION_PNP:
            return sizeof(SRBEX_DATA_PNP);
        case SRB_FUNCTION_WMI:
            return sizeof(SRBEX_DATA_WMI);
        default:
            return 0;
    }
}

// The SRB of the abort's victim while the miniport holds it, else nullptr.
PSCSI_REQUEST_BLOCK victim_srb(AdapterRecord& a, uint64_t victim) {
    RequestRecord* r = find_request(a, victim);
    if (r == nullptr || r->state != RequestState::Started)
        return nullptr;
    return r->srb;
}

// The IRP the request came in: its RequestorMode is the sender's mode.
PIRP originating_irp(RequestRecord& r) {
    if (r.plan.no_irp)
        return nullptr;
    if (r.plan.irp != nullptr)
        return r.plan.irp;
    r.irp = IRP{};
    r.irp.RequestorMode = r.plan.requestor_mode;
    return &r.irp;
}

// A test's own block, copied as built; Storport fills in only the buffers it hands out.
void build_raw_block(RequestRecord& r) {
    const std::vector<uint8_t>& bytes = r.plan.raw_block;
    r.block = AlignedBuffer(bytes.size(), 16);
    std::memcpy(r.block.data(), bytes.data(), bytes.size());
    PVOID extension = r.srb_extension ? r.srb_extension.data() : nullptr;
    PVOID data = r.data_length != 0 ? r.data : nullptr;
    if (r.extended) {
        auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(r.block.data());
        ex->DataBuffer = data;
        ex->OriginalRequest = originating_irp(r);
        ex->MiniportContext = extension;
    } else {
        auto* srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(r.block.data());
        srb->DataBuffer = data;
        srb->OriginalRequest = originating_irp(r);
        srb->SrbExtension = extension;
        if (r.sense)
            srb->SenseInfoBuffer = r.sense.data();
    }
    r.srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(r.block.data());
}

// Writes the request block as the port driver builds it for `plan`.
void build_block(AdapterRecord& a, RequestRecord& r, const RequestPlan& plan) {
    if (plan.raw) {
        build_raw_block(r);
        return;
    }
    ULONG flags = direction_flags(plan.direction, plan.both_ways) | plan.extra_flags;
    if (a.hw.TaggedQueuing && plan.function == SRB_FUNCTION_EXECUTE_SCSI)
        flags |= SRB_FLAGS_QUEUE_ACTION_ENABLE;
    if (plan.function == SRB_FUNCTION_WMI && r.adapter_request)
        flags |= SRB_FLAGS_NO_QUEUE_FREEZE;
    PVOID extension = r.srb_extension ? r.srb_extension.data() : nullptr;
    PVOID sense = r.sense ? r.sense.data() : nullptr;
    UCHAR sense_length = static_cast<UCHAR>(r.sense ? r.sense.size() : 0);

    if (!r.extended) {
        r.block.reset(sizeof(SCSI_REQUEST_BLOCK), 16);
        auto* srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(r.block.data());
        srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        srb->Function = plan.function;
        srb->SrbStatus = SRB_STATUS_PENDING;
        srb->PathId = plan.address.path;
        srb->TargetId = plan.address.target;
        srb->Lun = plan.address.lun;
        srb->SrbFlags = flags;
        srb->DataTransferLength = r.data_length;
        srb->TimeOutValue = plan.timeout_seconds;
        srb->DataBuffer = r.data_length != 0 ? r.data : nullptr;
        srb->OriginalRequest = originating_irp(r);
        srb->SrbExtension = extension;
        switch (plan.function) {
            case SRB_FUNCTION_EXECUTE_SCSI:
                srb->QueueTag = SP_UNTAGGED;
                srb->QueueAction = SRB_SIMPLE_TAG_REQUEST;
                srb->CdbLength = static_cast<UCHAR>(plan.cdb.size());
                std::memcpy(srb->Cdb, plan.cdb.data(), plan.cdb.size());
                srb->SenseInfoBuffer = sense;
                srb->SenseInfoBufferLength = sense_length;
                break;
            case SRB_FUNCTION_POWER: {
                auto* p = reinterpret_cast<PSCSI_POWER_REQUEST_BLOCK>(srb);
                p->SrbPowerFlags = r.adapter_request ? SRB_POWER_FLAGS_ADAPTER_REQUEST : 0;
                p->DevicePowerState = plan.power_state;
                p->PowerAction = plan.power_action;
                break;
            }
            case SRB_FUNCTION_PNP: {
                auto* p = reinterpret_cast<PSCSI_PNP_REQUEST_BLOCK>(srb);
                p->PnPAction = plan.pnp_action;
                p->SrbPnPFlags = r.adapter_request ? SRB_PNP_FLAGS_ADAPTER_REQUEST : 0;
                break;
            }
            case SRB_FUNCTION_WMI: {
                auto* w = reinterpret_cast<PSCSI_WMI_REQUEST_BLOCK>(srb);
                w->WMISubFunction = plan.wmi_sub_function;
                w->WMIFlags = r.adapter_request ? SRB_WMI_FLAGS_ADAPTER_REQUEST : 0;
                w->DataPath = plan.wmi_data_path;
                break;
            }
            default:
                break;
        }
        r.srb = srb;
        return;
    }

    uint32_t data_size = extended_data_size(plan);
    uint32_t total = kExtendedDataOffset + data_size;
    r.block.reset(total, 16);
    auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(r.block.data());
    ex->Length = sizeof(SCSI_REQUEST_BLOCK);
    ex->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    ex->SrbStatus = SRB_STATUS_PENDING;
    ex->Signature = SRB_SIGNATURE;
    ex->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
    ex->SrbLength = total;
    ex->SrbFunction = plan.function;
    ex->SrbFlags = flags;
    ex->RequestTag = SP_UNTAGGED;
    ex->RequestAttribute = SRB_SIMPLE_TAG_REQUEST;
    ex->TimeOutValue = plan.timeout_seconds;
    ex->AddressOffset = kExtendedAddressOffset;
    ex->DataTransferLength = r.data_length;
    ex->DataBuffer = r.data_length != 0 ? r.data : nullptr;
    ex->OriginalRequest = originating_irp(r);
    ex->MiniportContext = extension;
    auto* address = reinterpret_cast<PSTOR_ADDR_BTL8>(r.block.data() + kExtendedAddressOffset);
    address->Type = STOR_ADDRESS_TYPE_BTL8;
    address->Port = static_cast<USHORT>(a.port_number);
    address->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    address->Path = plan.address.path;
    address->Target = plan.address.target;
    address->Lun = plan.address.lun;
    if (data_size != 0) {
        ex->NumSrbExData = 1;
        ex->SrbExDataOffset[0] = kExtendedDataOffset;
    }
    uint8_t* block = r.block.data() + kExtendedDataOffset;
    switch (plan.function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            if (plan.cdb.size() <= 16) {
                auto* d = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(block);
                d->Type = SrbExDataTypeScsiCdb16;
                d->Length = SRBEX_DATA_SCSI_CDB16_LENGTH;
                d->CdbLength = static_cast<UCHAR>(plan.cdb.size());
                d->SenseInfoBuffer = sense;
                d->SenseInfoBufferLength = sense_length;
                std::memcpy(d->Cdb, plan.cdb.data(), plan.cdb.size());
            } else if (plan.cdb.size() <= 32) {
                auto* d = reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(block);
                d->Type = SrbExDataTypeScsiCdb32;
                d->Length = SRBEX_DATA_SCSI_CDB32_LENGTH;
                d->CdbLength = static_cast<UCHAR>(plan.cdb.size());
                d->SenseInfoBuffer = sense;
                d->SenseInfoBufferLength = sense_length;
                std::memcpy(d->Cdb, plan.cdb.data(), plan.cdb.size());
            } else {
                auto* d = reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(block);
                d->Type = SrbExDataTypeScsiCdbVar;
                d->Length = data_size - FIELD_OFFSET(SRBEX_DATA, Data);
                d->CdbLength = static_cast<ULONG>(plan.cdb.size());
                d->SenseInfoBuffer = sense;
                d->SenseInfoBufferLength = sense_length;
                std::memcpy(d->Cdb, plan.cdb.data(), plan.cdb.size());
            }
            break;
        case SRB_FUNCTION_POWER: {
            auto* d = reinterpret_cast<PSRBEX_DATA_POWER>(block);
            d->Type = SrbExDataTypePower;
            d->Length = SRBEX_DATA_POWER_LENGTH;
            d->SrbPowerFlags = r.adapter_request ? SRB_POWER_FLAGS_ADAPTER_REQUEST : 0;
            d->DevicePowerState = plan.power_state;
            d->PowerAction = plan.power_action;
            break;
        }
        case SRB_FUNCTION_PNP: {
            auto* d = reinterpret_cast<PSRBEX_DATA_PNP>(block);
            d->Type = SrbExDataTypePnP;
            d->Length = SRBEX_DATA_PNP_LENGTH;
            d->PnPAction = plan.pnp_action;
            d->SrbPnPFlags = r.adapter_request ? SRB_PNP_FLAGS_ADAPTER_REQUEST : 0;
            break;
        }
        case SRB_FUNCTION_WMI: {
            auto* d = reinterpret_cast<PSRBEX_DATA_WMI>(block);
            d->Type = SrbExDataTypeWmi;
            d->Length = SRBEX_DATA_WMI_LENGTH;
            d->WMISubFunction = plan.wmi_sub_function;
            d->WMIFlags = r.adapter_request ? SRB_WMI_FLAGS_ADAPTER_REQUEST : 0;
            d->DataPath = plan.wmi_data_path;
            break;
        }
        default:
            break;
    }
    r.srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(ex);
}

bool is_read_operation(uint8_t op) {
    return op == SCSIOP_READ6 || op == SCSIOP_READ || op == SCSIOP_READ12 || op == SCSIOP_READ16;
}

// Whether the miniport may look at a data-in buffer through DataBuffer before it completes the
// request: always, except for a READ when it asked Storport to map no buffers, or none of READ
// and WRITE (STOR_MAP_NON_READ_WRITE_BUFFERS). Such a READ's buffer is only the device's to fill.
bool miniport_sees_data(const AdapterRecord& a, const RequestRecord& r) {
    uint8_t map = a.config.MapBuffers;
    return r.plan.raw || r.function != SRB_FUNCTION_EXECUTE_SCSI || r.plan.cdb.empty() ||
           !is_read_operation(r.plan.cdb[0]) ||
           (map != STOR_MAP_NO_BUFFERS && map != STOR_MAP_NON_READ_WRITE_BUFFERS);
}

// Sets up the request for (re)delivery: data as the caller sent it, a zeroed SRB extension,
// a fresh block. A data-in buffer reads as zeros wherever the device does not write it: cleared
// now when the miniport may look at it, else left to fill_unwritten, so that a reused buffer
// the device writes whole is never cleared.
void prepare(AdapterRecord& a, RequestRecord& r) {
    r.completed.taken = false;
    r.data_unfilled = false;
    if (r.direction == DataDirection::Out || r.plan.both_ways) {
        std::memcpy(r.data, r.plan.data.data(), r.data_length);
    } else if (r.data_length != 0) {
        if (miniport_sees_data(a, r))
            std::memset(r.data, 0, r.data_length);
        else
            r.data_unfilled = true;
    }
    if (r.srb_extension)
        std::memset(r.srb_extension.data(), 0, r.srb_extension.size());
    if (r.sense)
        std::memset(r.sense.data(), 0, r.sense.size());
    build_block(a, r, r.plan);
}

void map_request(AdapterRecord& a, RequestRecord& r) {
    Host& host = Host::current();
    DriverScope scope(host, instance_of(a));
    if (r.srb_extension && !r.extension_mapped)
        r.extension_mapped =
            host.dma().map(r.srb_extension.data(), r.srb_extension.size(), "SRB extension");
    if (r.sense && !r.sense_mapped)
        r.sense_mapped = host.dma().map(r.sense.data(), r.sense.size(), "sense buffer");
    r.sg = nullptr;
    if (r.data_length != 0) {
        if (!r.data_mapped)
            r.data_mapped = host.dma().map(r.data, r.data_length, "SRB data buffer");
        if (r.data_unfilled && r.data_mapped)
            host.dma().watch_writes(r.data, r.data_length);
        // One element per physically contiguous run; a buffer that is not (wholly) mapped
        // gets an empty list. No run is shorter than the rest of its page.
        uint32_t most = pages_spanned(
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r.data) % kPageSize), r.data_length);
        r.sg_memory.assign(FIELD_OFFSET(STOR_SCATTER_GATHER_LIST, List) +
                               std::max<size_t>(most, 1) * sizeof(STOR_SCATTER_GATHER_ELEMENT),
                           0);
        auto* sg = reinterpret_cast<PSTOR_SCATTER_GATHER_LIST>(r.sg_memory.data());
        ULONG count = 0;
        const uint8_t* cursor = r.data;
        size_t remaining = r.data_length;
        while (remaining > 0) {
            uint64_t physical;
            uint32_t run;
            if (count == most || !host.dma().translate(cursor, &physical, &run, remaining)) {
                count = 0;
                break;
            }
            sg->List[count].PhysicalAddress.QuadPart = static_cast<LONGLONG>(physical);
            sg->List[count].Length = run;
            ++count;
            cursor += run;
            remaining -= run;
        }
        sg->NumberOfElements = count;
        a.counters.largest_sg_list = std::max<uint32_t>(a.counters.largest_sg_list, count);
        r.sg = sg;
    }
}

// Zeroes the bytes of a READ buffer handed out uncleared that the device has not written (all
// of them when it was never mapped): what a buffer cleared beforehand would hold, so that a READ
// completed without its data shows zeros, never an earlier request's bytes. Runs before anything
// besides the device looks at the buffer: at the miniport's completion, and before unmapping.
void fill_unwritten(RequestRecord& r) {
    if (!r.data_unfilled)
        return;
    r.data_unfilled = false;
    for (const ByteRun& run : Host::current().dma().unwritten_runs(r.data, r.data_length))
        std::memset(r.data + run.offset, 0, run.length);
}

void unmap_request(AdapterRecord& a, RequestRecord& r) {
    fill_unwritten(r);
    Host& host = Host::current();
    DriverScope scope(host, instance_of(a));
    if (r.extension_mapped)
        host.dma().unmap(r.srb_extension.data(), r.srb_extension.size());
    if (r.sense_mapped)
        host.dma().unmap(r.sense.data(), r.sense.size());
    if (r.data_mapped)
        host.dma().unmap(r.data, r.data_length);
    r.extension_mapped = r.sense_mapped = r.data_mapped = false;
    r.sg = nullptr;
}

// The buffers of a request whose image is kept, in the image's order: request block, data,
// sense.
struct ImagePart {
    const char* object;
    const uint8_t* live;
    size_t size;
};

size_t image_parts(const RequestRecord& r, ImagePart (&parts)[3]) {
    size_t n = 0;
    parts[n++] = ImagePart{"request block", r.block.data(), r.block.size()};
    if (r.data_length != 0)
        parts[n++] = ImagePart{"data buffer", r.data, r.data_length};
    if (r.sense)
        parts[n++] = ImagePart{"sense buffer", r.sense.data(), r.sense.size()};
    return n;
}

// Keeps the request block, data and sense buffers as the miniport completed them, one after
// the other in one buffer.
void take_completed_image(RequestRecord& r) {
    RequestRecord::CompletedImage& image = r.completed;
    ImagePart parts[3];
    size_t n = image_parts(r, parts);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += parts[i].size;
    image.bytes.resize(total);
    uint8_t* at = image.bytes.data();
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(at, parts[i].live, parts[i].size);
        at += parts[i].size;
    }
    image.taken = true;
}

// Compares the buffers with their image; reports the first changed byte of each buffer that
// changed and takes the change into the image, so that one write is reported once. Called
// where Storport takes the request back (its completion DPC) and where it forgets it.
void check_completed_image(const AdapterRecord& a, RequestRecord& r, const char* found) {
    RequestRecord::CompletedImage& image = r.completed;
    if (!image.taken)
        return;
    ImagePart parts[3];
    size_t n = image_parts(r, parts);
    uint8_t* kept = image.bytes.data();
    for (size_t i = 0; i < n; kept += parts[i].size, ++i) {
        const ImagePart& p = parts[i];
        if (std::memcmp(p.live, kept, p.size) == 0)
            continue;
        size_t at = 0;
        while (p.live[at] == kept[at])
            ++at;
        Host& host = Host::current();
        DriverScope scope(host, a.instance);
        host.violation("StorPortNotification(RequestComplete)", "request written after completion",
                       std::string("the ") + p.object + " of the " + request_text(r) +
                           " was written after the miniport completed it: byte " +
                           std::to_string(at) + " is 0x" + hex_byte(p.live[at]) + ", was 0x" +
                           hex_byte(kept[at]) + " (found " + found + ")");
        std::memcpy(kept, p.live, p.size);
    }
}

// DataTransferLength and the sense length as the miniport completed the request: neither may
// claim more than the buffer Storport gave it.
void check_reported_lengths(const RequestRecord& r, const char* call) {
    Host& host = Host::current();
    PSCSI_REQUEST_BLOCK srb = r.srb;
    uint32_t transferred = SrbGetDataTransferLength(srb);
    if (transferred > r.data_length) {
        host.violation(call, "data transfer length beyond the buffer",
                       "the " + request_text(r) + " was completed with DataTransferLength " +
                           std::to_string(transferred) + " for a data buffer of " +
                           std::to_string(r.data_length) + " bytes");
    }
    if (r.function != SRB_FUNCTION_EXECUTE_SCSI)
        return;
    uint32_t sense = SrbGetSenseInfoBufferLength(srb);
    if (sense > r.sense.size()) {
        host.violation(call, "sense length beyond the buffer",
                       "the " + request_text(r) + " was completed with a sense length of " +
                           std::to_string(sense) + " for a sense buffer of " +
                           std::to_string(r.sense.size()) + " bytes");
    }
}

void retire(AdapterRecord& a, RequestRecord* r) {
    retire_request(a, r);
}

// The request is done: Storport's own requests learn it, and one nobody waits for is forgotten.
void mark_done(AdapterRecord& a, RequestRecord& r) {
    r.state = RequestState::Done;
    if (r.plan.on_done) {
        auto on_done = std::move(r.plan.on_done);
        r.plan.on_done = nullptr;
        on_done(a, r);
    }
    if (!r.keep_result)
        retire(a, &r);
}

// A record for a new request: the oldest retired one once more than kRetiredRequests wait,
// else a new one. Its buffers and map nodes are kept; everything else starts afresh.
RequestRecord* new_record(AdapterRecord& a) {
    if (a.retired.size() <= kRetiredRequests) {
        a.records.push_back(std::make_unique<RequestRecord>());
        return a.records.back().get();
    }
    RequestRecord* r = a.retired.front();
    a.retired.pop_front();
    check_completed_image(a, *r, "when Storport forgot the request");
    r->completed.taken = false;
    static_cast<RequestFields&>(*r) = RequestFields{};
    return r;
}

void finish(AdapterRecord& a, RequestRecord& r, const std::string& port_error, uint8_t status) {
    r.result.completed = true;
    r.result.port_error = port_error;
    r.result.srb_status = status;
    r.result.data.clear();  // nothing was transferred
    mark_done(a, r);
}

// A block Storport built, or a test's block whose extended-data offsets stay inside it: only
// then does Storport read the SCSI status and sense length from it.
bool block_readable(const RequestRecord& r) {
    if (!r.plan.raw || !r.extended)
        return true;
    return reinterpret_cast<const STORAGE_REQUEST_BLOCK*>(r.block.data())->SrbLength <=
           r.block.size();
}

uint8_t scsi_status_of(const RequestRecord& r) {
    return block_readable(r) ? SrbGetScsiStatus(r.srb) : 0;
}

// The first completion by the miniport, before any retry by Storport or the class driver.
void note_first_completion(RequestRecord& r) {
    if (r.first_completed)
        return;
    r.first_completed = true;
    r.result.first_srb_status = r.srb->SrbStatus;
    r.result.first_scsi_status = scsi_status_of(r);
}

void record_result(RequestRecord& r) {
    PSCSI_REQUEST_BLOCK srb = r.srb;
    note_first_completion(r);
    r.result.completed = true;
    r.result.srb_status = srb->SrbStatus;
    r.result.scsi_status = scsi_status_of(r);
    uint32_t transferred = SrbGetDataTransferLength(srb);
    r.result.transferred = transferred;
    r.result.busy_retries = r.busy_retries;
    if (r.plan.both_ways) {
        r.result.data.assign(r.data, r.data + r.data_length);
    } else if (r.direction == DataDirection::In) {
        r.result.data.assign(r.data, r.data + std::min(transferred, r.data_length));
    }
    if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && r.sense && block_readable(r)) {
        size_t length = std::min<size_t>(SrbGetSenseInfoBufferLength(srb), r.sense.size());
        r.result.sense.assign(r.sense.data(), r.sense.data() + length);
    }
}

// The adapter's queue of requests waiting for delivery, with the counts that tell without a
// search whether any of them can go: the requests no unit holds back, and per unit the ones
// its holds and limits do.
void count_pending(AdapterRecord& a, const RequestRecord& r, int change) {
    if (r.bypass_hold || r.unit == nullptr) {
        a.pending_unhindered += change;
    } else {
        r.unit->queued += change;
    }
}

void queue_pending(AdapterRecord& a, RequestRecord* r, bool at_front) {
    if (at_front) {
        a.pending.push_front(r);
    } else {
        a.pending.push_back(r);
    }
    count_pending(a, *r, 1);
}

std::deque<RequestRecord*>::iterator unqueue_pending(AdapterRecord& a,
                                                     std::deque<RequestRecord*>::iterator it) {
    count_pending(a, **it, -1);
    if (it == a.pending.begin()) {
        a.pending.pop_front();
        return a.pending.begin();
    }
    return a.pending.erase(it);
}

// Sends the request again after `delay`, at the head of the queue.
void resend_later(AdapterRecord& a, RequestRecord* r, Nanoseconds delay, const char* what) {
    if (r->unit != nullptr && r->unit->removing) {
        // A unit being removed takes no new requests, and it may be gone before the delay
        // ends: the re-send is refused as they are.
        r->unit = nullptr;
        finish(a, *r, "the unit was removed", SRB_STATUS_NO_DEVICE);
        return;
    }
    r->state = RequestState::Delayed;
    // The id tells this request from a later one that reuses the record.
    Host::current().schedule(delay,
                             while_alive(a,
                                         [r, id = r->id](AdapterRecord& adapter) {
                                             if (r->id != id || r->state != RequestState::Delayed)
                                                 return;
                                             r->state = RequestState::Queued;
                                             prepare(adapter, *r);
                                             queue_pending(adapter, r, true);
                                             schedule_delivery(adapter);
                                         }),
                             what);
}

// Completion DPC: everything the miniport completed since the last run, in order.
void process_completions(AdapterRecord& a) {
    std::vector<RequestRecord*>& list = a.completion_batch;
    list.clear();
    list.swap(a.completing);
    for (RequestRecord* r : list) {
        check_completed_image(a, *r, "when Storport processed the completion");
        if (a.outstanding > 0)
            --a.outstanding;
        if (r->unit && r->unit->outstanding > 0)
            --r->unit->outstanding;
        unmap_request(a, *r);
        note_completion_for_holds(a, r->unit);
        note_first_completion(*r);
        uint8_t status = SRB_STATUS(r->srb->SrbStatus);
        uint8_t scsi = scsi_status_of(*r);
        bool queue_full = status == SRB_STATUS_ERROR && scsi == SCSISTAT_QUEUE_FULL;
        bool running = a.phase == Phase::Running || a.phase == Phase::Stopping;
        if ((status == SRB_STATUS_BUSY || queue_full) && r->busy_retries < kBusyRetryLimit &&
            running) {
            // Storport holds the request and sends it again; a unit that reported QUEUE FULL
            // gets a queue depth of what it holds now.
            if (queue_full && r->unit)
                r->unit->queue_depth = std::max<uint32_t>(1, r->unit->outstanding);
            ++r->busy_retries;
            ++a.counters.busy_retries;
            resend_later(a, r, kBusyRetryDelay, "Storport busy retry");
            continue;
        }
        record_result(*r);
        std::optional<Nanoseconds> retry =
            r->plan.class_driver && running ? class_retry_delay(*r) : std::nullopt;
        if (retry) {
            // The class driver sends it again at the head of the unit's queue.
            ++r->result.class_retries;
            r->timed_out = false;
            resend_later(a, r, *retry, "class driver retry");
            continue;
        }
        mark_done(a, *r);
    }
    list.clear();
    remove_units_when_idle(a);
    deliver_requests(a);
}

// Hands one request to the miniport: HwBuildIo without the start-I/O lock, then HwStartIo
// under it when HwBuildIo returned TRUE and did not complete the request itself.
void start_request(AdapterRecord& a, RequestRecord& r) {
    Host& host = Host::current();
    r.state = RequestState::Started;
    ++a.outstanding;
    if (r.unit)
        ++r.unit->outstanding;
    r.timeout_left = r.timeout_seconds;
    ++a.counters.started;
    map_request(a, r);
    insert_keeping_node(a.by_srb, r.srb_node, r.srb, &r);
    start_tick(a);
    ProcessorScope on_issuer(host, r.processor);
    BOOLEAN go = TRUE;
    if (a.hw.HwBuildIo != nullptr) {
        size_t locks = host.locks().held_locks().size();
        {
            MiniportCall call(a);
            go = a.hw.HwBuildIo(a.extension.data(), r.srb);
        }
        if (host.irql() != kDispatchLevel) {
            host.violation("HwBuildIo", "IRQL",
                           "returned at IRQL " + std::to_string(host.irql()) +
                               ", entered at DISPATCH_LEVEL (2)");
        }
        const auto& held = host.locks().held_locks();
        if (held.size() > locks)
            host.violation("HwBuildIo", "spin lock held on return",
                           "returned holding '" + held.back().name + "'");
    }
    if (!go || r.state != RequestState::Started)
        return;
    PSCSI_REQUEST_BLOCK srb = r.srb;
    with_start_io_lock(a, "HwStartIo", [&a, srb] { a.hw.HwStartIo(a.extension.data(), srb); });
}

// Points the abort at its victim's block as it is now (a retry builds a new one); false when
// the victim is no longer with the miniport.
bool aim_abort(AdapterRecord& a, RequestRecord& r) {
    if (r.plan.raw)
        return true;  // the test's own NextSrb, as built
    PSCSI_REQUEST_BLOCK victim = victim_srb(a, r.plan.victim);
    if (victim == nullptr)
        return false;
    if (r.extended) {
        auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(r.srb);
        ex->NextSrb = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(victim);
    } else {
        r.srb->NextSrb = victim;
    }
    return true;
}

bool unit_can_take(const Unit& u) {
    return !unit_held(u) && u.outstanding < u.queue_depth;
}

// Whether a unit with requests waiting can take one now.
bool waiting_unit_open(const AdapterRecord& a) {
    for (const auto& [key, u] : a.units) {
        if (u->queued != 0 && unit_can_take(*u))
            return true;
    }
    return false;
}

// The first pending request the holds and limits let through: power and PnP requests pass
// every hold; the rest need a running adapter that is neither held nor at its limit, and a
// unit that is neither. When the counts show that nothing can go, there is no search; else a
// unit found closed is not looked at again in it.
std::deque<RequestRecord*>::iterator next_deliverable(AdapterRecord& a) {
    bool open = a.phase == Phase::Running && !adapter_held(a) && a.outstanding < a.max_outstanding;
    if (a.pending_unhindered == 0 && (!open || !waiting_unit_open(a)))
        return a.pending.end();
    const Unit* closed = nullptr;
    for (auto it = a.pending.begin(); it != a.pending.end(); ++it) {
        RequestRecord* r = *it;
        if (r->bypass_hold)
            return it;
        if (!open)
            continue;
        Unit* u = r->unit;
        if (u == nullptr)
            return it;
        if (u == closed)
            continue;
        if (unit_can_take(*u))
            return it;
        closed = u;
    }
    return a.pending.end();
}

}  // namespace

std::string request_text(const RequestRecord& r) {
    std::string text;
    if (r.function == SRB_FUNCTION_EXECUTE_SCSI) {
        text = "request with CDB";
        for (uint8_t byte : r.plan.cdb)
            text += " " + hex_byte(byte);
    } else {
        text = "request of SRB function " + hex(r.function);
    }
    if (r.adapter_request) {
        text += " to the adapter";
    } else {
        text += " to path " + std::to_string(r.address.path) + " target " +
                std::to_string(r.address.target) + " LUN " + std::to_string(r.address.lun);
    }
    char srb[32];
    std::snprintf(srb, sizeof srb, "%p", static_cast<const void*>(r.srb));
    return text + " (SRB at " + srb + ")";
}

Unit* unit_of(AdapterRecord& a, LunAddress address, bool create) {
    uint32_t key = unit_key(address);
    auto it = a.units.find(key);
    if (it != a.units.end())
        return it->second.get();
    if (!create)
        return nullptr;
    auto u = std::make_unique<Unit>();
    u->address = address;
    if (a.lu_extension_size != 0)
        u->extension = AlignedBuffer(a.lu_extension_size, 16);
    u->queue_depth = a.initial_lun_depth;
    Unit* raw = u.get();
    a.units[key] = std::move(u);
    return raw;
}

RequestRecord* request_of_srb(AdapterRecord& a, const void* srb) {
    auto it = a.by_srb.find(srb);
    if (it != a.by_srb.end())
        return it->second;
    for (RequestRecord* r : a.completing) {
        if (r->srb == srb)
            return r;
    }
    return nullptr;
}

RequestRecord* find_request(AdapterRecord& a, uint64_t id) {
    RequestRecord* recent = a.recent_requests[id % AdapterRecord::kRecentRequests];
    if (recent != nullptr && recent->listed && recent->id == id)
        return recent;
    auto it = a.requests.find(id);
    return it == a.requests.end() ? nullptr : it->second;
}

void retire_request(AdapterRecord& a, RequestRecord* r) {
    if (!r->listed)
        return;
    auto it = a.requests.find(r->id);
    r->id_node = a.requests.extract(it);
    r->listed = false;
    a.retired.push_back(r);
}

const RequestRecord* known_request(const AdapterRecord& a, const void* srb) {
    const RequestRecord* seen = nullptr;
    for (const auto& [id, r] : a.requests) {
        if (r->srb == srb)
            seen = r;
    }
    for (const RequestRecord* r : a.retired) {
        if (r->srb == srb)
            seen = r;
    }
    return seen;
}

RequestRecord* submit_request(AdapterRecord& a, RequestPlan plan) {
    RequestRecord& r = *new_record(a);
    r.id = a.next_request_id++;
    r.adapter = &a;
    r.function = plan.function;
    r.address = plan.address;
    r.adapter_request = plan.adapter_request;
    r.bypass_hold = plan.bypass_hold;
    r.timeout_seconds = plan.timeout_seconds;
    r.keep_result = plan.keep_result;
    r.direction = plan.direction;
    insert_keeping_node(a.requests, r.id_node, r.id, &r);
    r.listed = true;
    a.recent_requests[r.id % AdapterRecord::kRecentRequests] = &r;

    bool ex_supported = (a.hw.SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK) != 0;
    r.extended = plan.kind == SrbKind::Extended || (plan.kind == SrbKind::Default && ex_supported);
    std::string refusal;
    if (plan.raw) {
        r.extended =
            plan.raw_block.size() > 2 && plan.raw_block[2] == SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
        size_t header = r.extended ? sizeof(STORAGE_REQUEST_BLOCK) : sizeof(SCSI_REQUEST_BLOCK);
        if (plan.raw_block.size() < header) {
            refusal = "a request block of " + std::to_string(plan.raw_block.size()) +
                      " bytes is shorter than its header";
        } else if (r.extended) {
            r.function = static_cast<uint8_t>(
                reinterpret_cast<const STORAGE_REQUEST_BLOCK*>(plan.raw_block.data())->SrbFunction);
        } else {
            r.function = plan.raw_block[2];
        }
        plan.function = r.function;
    }
    if (!refusal.empty()) {
        // a block shorter than its header is not handed out
    } else if (r.extended && !ex_supported) {
        refusal = "the miniport did not register SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK";
    } else if (a.phase != Phase::Running && a.phase != Phase::Stopping) {
        refusal = "the adapter is not started";
    } else if (!plan.raw && plan.function == SRB_FUNCTION_EXECUTE_SCSI &&
               (plan.cdb.empty() || plan.cdb.size() > (r.extended ? 260u : 16u))) {
        refusal = "a CDB of " + std::to_string(plan.cdb.size()) +
                  " bytes cannot be sent in this request block";
    }
    uint32_t length = plan.direction == DataDirection::None && !plan.both_ways
                          ? 0
                          : static_cast<uint32_t>(plan.data.size());
    uint32_t offset = plan.data_offset % kPageSize;
    if (refusal.empty() && plan.function == SRB_FUNCTION_EXECUTE_SCSI && length > a.max_transfer) {
        refusal = "a transfer of " + std::to_string(length) +
                  " bytes is larger than MaximumTransferLength " + std::to_string(a.max_transfer);
    }
    if (refusal.empty() && plan.function == SRB_FUNCTION_EXECUTE_SCSI &&
        pages_spanned(offset, length) > a.max_elements) {
        refusal = "a transfer spanning " + std::to_string(pages_spanned(offset, length)) +
                  " pages needs more than NumberOfPhysicalBreaks " +
                  std::to_string(a.max_elements) + " elements";
    }
    uint32_t processors = processor_count(Host::current().topology);
    if (refusal.empty() && plan.processor && *plan.processor >= processors) {
        refusal = "processor " + std::to_string(*plan.processor) + " does not exist (" +
                  std::to_string(processors) + " active processors)";
    }
    if (plan.processor) {
        r.processor = *plan.processor;
    } else {
        r.processor = a.next_processor % processors;
        a.next_processor = r.processor + 1;
    }
    bool victim_gone = !plan.raw && plan.function == SRB_FUNCTION_ABORT_COMMAND &&
                       victim_srb(a, plan.victim) == nullptr;
    r.plan = std::move(plan);
    if (!refusal.empty()) {
        finish(a, r, refusal,
               a.phase == Phase::Running ? SRB_STATUS_INVALID_REQUEST : SRB_STATUS_NO_HBA);
        return &r;
    }
    if (victim_gone) {
        // Nothing left to abort: the abort succeeds without reaching the miniport.
        finish(a, r, "", SRB_STATUS_SUCCESS);
        return &r;
    }
    r.data_length = length;
    if (length != 0) {
        r.data_memory.reset(offset + length, kPageSize, false);  // prepare() fills the data
        if (offset != 0)
            std::memset(r.data_memory.data(), 0, offset);
        r.data = r.data_memory.data() + offset;
        // A READ's bytes come back in the caller's own vector: only its size was needed.
        if (r.direction == DataDirection::In && !r.plan.both_ways)
            r.result.data = std::move(r.plan.data);
    }
    if (r.plan.raw && !r.extended && r.function == SRB_FUNCTION_EXECUTE_SCSI) {
        r.plan.sense_length = reinterpret_cast<const SCSI_REQUEST_BLOCK*>(r.plan.raw_block.data())
                                  ->SenseInfoBufferLength;
    }
    if (r.function == SRB_FUNCTION_EXECUTE_SCSI && r.plan.sense_length != 0 &&
        (!r.plan.raw || !r.extended)) {
        r.sense.reset(r.plan.sense_length, 8, false);  // prepare() zeroes it
    } else {
        r.sense.release();
    }
    if (a.srb_extension_size != 0) {
        // Each extension starts on a page: Windows hands them out of DMA-capable memory, and
        // miniports place structures their adapter reads at fixed offsets in them, so an
        // extension of a page or less is one physical run.
        r.srb_extension.reset(a.srb_extension_size, kPageSize, false);
    } else {
        r.srb_extension.release();
    }
    if (!r.adapter_request)
        r.unit = unit_of(a, r.address, true);
    // A unit being removed takes only its remove request and aborts of what it still has.
    if (r.unit != nullptr && r.unit->removing && !r.bypass_hold &&
        r.function != SRB_FUNCTION_ABORT_COMMAND) {
        r.unit = nullptr;
        finish(a, r, "the unit was removed", SRB_STATUS_NO_DEVICE);
        return &r;
    }
    prepare(a, r);
    queue_pending(a, &r, false);
    schedule_delivery(a);
    return &r;
}

void schedule_delivery(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.start_dpc.call == nullptr) {
        a.start_dpc.call = [](void* record) {
            deliver_requests(*static_cast<AdapterRecord*>(record));
        };
        a.start_dpc.context = &a;
        a.start_dpc.kept_driver = instance_of(a);
    }
    host.queue_dpc(&a.start_dpc);
    if (host.irql() < kDispatchLevel)
        host.deliver_pending();
}

// Delivers what the holds and limits allow, in order; a unit at its limit does not hold back
// requests for other units. DISPATCH_LEVEL; never nests.
void deliver_requests(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.delivering || a.phase == Phase::Stopped || a.frozen)
        return;
    a.delivering = true;
    uint8_t previous = host.irql();
    if (previous < kDispatchLevel)
        host.raise_irql(kDispatchLevel);
    for (;;) {
        auto next = next_deliverable(a);
        if (next == a.pending.end())
            break;
        RequestRecord* r = *next;
        unqueue_pending(a, next);
        if (r->function == SRB_FUNCTION_ABORT_COMMAND && !aim_abort(a, *r)) {
            finish(a, *r, "", SRB_STATUS_SUCCESS);  // the victim completed while the abort waited
            continue;
        }
        start_request(a, *r);
        if (a.phase == Phase::Stopped)
            break;
    }
    a.delivering = false;  // before the level drops: completions it lets run may deliver more
    if (previous < kDispatchLevel)
        host.lower_irql(previous);
}

void complete_from_miniport(AdapterRecord& a, PSCSI_REQUEST_BLOCK srb) {
    Host& host = Host::current();
    const char* call = "StorPortNotification(RequestComplete)";
    if (srb == nullptr) {
        host.violation(call, "no SRB", "RequestComplete without an SRB");
        return;
    }
    if (a.phase == Phase::Stopped || a.state == Adapter::State::Stopped) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", static_cast<void*>(srb));
        host.violation(
            call, "SRB completed after the adapter was stopped",
            std::string("the SRB at ") + text + " was completed after the adapter was stopped");
        return;
    }
    auto it = a.by_srb.find(srb);
    if (it == a.by_srb.end()) {
        const RequestRecord* seen = known_request(a, srb);
        if (seen != nullptr) {
            host.violation(call, "SRB completed twice",
                           "the " + request_text(*seen) + " was already completed");
        } else {
            host.violation(call, "SRB not outstanding",
                           "the SRB was never given to the miniport by Storport");
        }
        return;
    }
    RequestRecord* r = it->second;
    if (srb->SrbStatus == SRB_STATUS_PENDING) {
        host.violation(call, "SRB completed with SRB_STATUS_PENDING",
                       "a completed SRB needs a final status");
    }
    check_reported_lengths(*r, call);
    fill_unwritten(*r);
    take_completed_image(*r);
    r->srb_node = a.by_srb.extract(it);
    r->state = RequestState::Completing;
    a.completing.push_back(r);
    ++a.counters.completed;
    if (a.completion_dpc.call == nullptr) {
        a.completion_dpc.call = [](void* record) {
            process_completions(*static_cast<AdapterRecord*>(record));
        };
        a.completion_dpc.context = &a;
        a.completion_dpc.kept_driver = instance_of(a);
    }
    host.queue_dpc(&a.completion_dpc);
}

void complete_matching(AdapterRecord& a, UCHAR path, UCHAR target, UCHAR lun, UCHAR status) {
    std::vector<PSCSI_REQUEST_BLOCK> matching;
    for (auto& [srb, r] : a.by_srb) {
        if (r->adapter_request)
            continue;
        if ((path == SP_UNTAGGED || r->address.path == path) &&
            (target == SP_UNTAGGED || r->address.target == target) &&
            (lun == SP_UNTAGGED || r->address.lun == lun)) {
            matching.push_back(r->srb);
        }
    }
    for (PSCSI_REQUEST_BLOCK srb : matching) {
        srb->SrbStatus = status;
        complete_from_miniport(a, srb);
    }
}

ScsiResult wait_request(AdapterRecord& a, RequestRecord* r, Nanoseconds deadline) {
    Host& host = Host::current();
    Nanoseconds end = deadline > UINT64_MAX - host.now() ? UINT64_MAX : host.now() + deadline;
    auto done = [r] { return r->state == RequestState::Done; };
    if (a.dump_mode) {
        // The crash-dump stack polls the interrupt routine while it waits; the poll interval
        // grows while nothing happens so that a hung request costs little real time.
        Nanoseconds interval = kDumpPollInterval;
        while (!done() && host.now() < end) {
            Nanoseconds before = host.now();
            host.run_until(done, std::min(end, host.now() + interval));
            add_dump_stall(a, host.now() - before);  // the dump stack stalls between polls
            if (done())
                break;
            poll_interrupt(a);
            run_dump_timer(a);
            host.deliver_pending();
            interval = host.now() - before <= interval && !host.has_pending_events()
                           ? std::min<Nanoseconds>(interval * 2, kMillisecond)
                           : kDumpPollInterval;
        }
    } else {
        host.run_until(done, end);
    }
    if (!done()) {
        r->keep_result = false;  // forgotten once the miniport completes it
        ScsiResult pending;
        pending.completed = false;
        return pending;
    }
    ScsiResult result = std::move(r->result);
    retire(a, r);
    return result;
}

ScsiResult execute_request(AdapterRecord& a, RequestPlan plan, Nanoseconds deadline) {
    if (deadline == 0) {
        uint32_t t = plan.timeout_seconds != 0 ? plan.timeout_seconds : 30;
        deadline = attempt_bound(t);
        if (plan.class_driver)
            deadline *= class_attempts();
    }
    plan.keep_result = true;
    RequestRecord* r = submit_request(a, std::move(plan));
    return wait_request(a, r, deadline);
}

// Requests that never reached the miniport are ended with `status`.
void drop_pending(AdapterRecord& a, uint8_t status) {
    std::deque<RequestRecord*> list;
    list.swap(a.pending);
    for (RequestRecord* r : list) {
        count_pending(a, *r, -1);
        finish(a, *r, "the adapter was stopped", status);
    }
    for (auto& [id, r] : a.requests) {
        if (r->state == RequestState::Delayed)
            finish(a, *r, "the adapter was stopped", status);
    }
}

void fail_pending_for(AdapterRecord& a, Unit* unit) {
    std::vector<RequestRecord*> failed;
    for (auto it = a.pending.begin(); it != a.pending.end();) {
        if ((*it)->unit == unit && !(*it)->bypass_hold) {
            failed.push_back(*it);
            it = unqueue_pending(a, it);
        } else {
            ++it;
        }
    }
    for (auto& [id, r] : a.requests) {
        if (r->unit == unit && r->state == RequestState::Delayed)
            failed.push_back(r);
    }
    for (RequestRecord* r : failed) {
        r->unit = nullptr;
        finish(a, *r, "the unit was removed", SRB_STATUS_NO_DEVICE);
    }
}

// At release: nothing of the adapter stays mapped; requests the miniport still held are ended
// for their callers (a later completion by the miniport is reported as after-stop).
void release_requests(AdapterRecord& a) {
    for (auto& r : a.retired)
        check_completed_image(a, *r, "at adapter stop");
    for (auto& [id, r] : a.requests)
        check_completed_image(a, *r, "at adapter stop");
    drop_pending(a, SRB_STATUS_NO_HBA);
    for (auto& [srb, r] : a.by_srb) {
        unmap_request(a, *r);
        record_result(*r);
        r->result.srb_status = SRB_STATUS_NO_HBA;
        r->result.port_error = "the adapter was stopped with the request outstanding";
        r->state = RequestState::Done;
    }
    for (RequestRecord* r : a.completing) {
        unmap_request(a, *r);
        record_result(*r);
        r->state = RequestState::Done;
    }
    a.completing.clear();
    a.outstanding = 0;
}

// ---- the class driver's reads and writes --------------------------------------------------------

namespace {

std::vector<uint8_t> rw_cdb(bool write, uint64_t lba, uint32_t blocks) {
    if (lba + blocks <= 0x100000000ull && blocks <= 0xFFFF) {
        return {static_cast<uint8_t>(write ? SCSIOP_WRITE : SCSIOP_READ),
                0,
                static_cast<uint8_t>(lba >> 24),
                static_cast<uint8_t>(lba >> 16),
                static_cast<uint8_t>(lba >> 8),
                static_cast<uint8_t>(lba),
                0,
                static_cast<uint8_t>(blocks >> 8),
                static_cast<uint8_t>(blocks),
                0};
    }
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    for (int i = 0; i < 8; ++i)
        cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        cdb[10 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
    return cdb;
}

}  // namespace

ScsiResult transfer_blocks(AdapterRecord& a, LunAddress address, uint64_t lba, uint32_t blocks,
                           bool write, const std::vector<uint8_t>* data, SrbKind kind,
                           uint32_t data_offset) {
    const Lun* lun = a.face->find_lun(address);
    uint32_t block_size = lun != nullptr && lun->block_size != 0 ? lun->block_size : 512;
    uint32_t offset = data_offset % kPageSize;
    uint64_t by_elements = static_cast<uint64_t>(a.max_elements) * kPageSize - offset;
    uint64_t piece_bytes = std::min<uint64_t>(a.max_transfer, by_elements);
    uint32_t piece_blocks =
        static_cast<uint32_t>(std::min<uint64_t>(piece_bytes / block_size, 0xFFFF));
    ScsiResult total;
    if (piece_blocks == 0) {
        total.port_error = "the transfer limits leave no room for one block";
        return total;
    }
    if (write && data->size() != static_cast<size_t>(blocks) * block_size) {
        total.port_error = "write data is not a whole number of blocks";
        return total;
    }
    uint32_t done = 0;
    total.completed = true;
    total.srb_status = SRB_STATUS_SUCCESS;
    total.first_srb_status = SRB_STATUS_SUCCESS;
    bool first_seen = false;  // a piece that did not succeed at once gives the first status
    while (done < blocks) {
        uint32_t n = std::min(piece_blocks, blocks - done);
        RequestPlan plan;
        plan.address = address;
        plan.kind = kind;
        plan.cdb = rw_cdb(write, lba + done, n);
        plan.direction = write ? DataDirection::Out : DataDirection::In;
        plan.data_offset = offset;
        plan.class_driver = true;
        if (write) {
            auto first =
                data->begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(done) * block_size);
            plan.data.assign(
                first, first + static_cast<std::ptrdiff_t>(static_cast<size_t>(n) * block_size));
        } else {
            plan.data.assign(static_cast<size_t>(n) * block_size, 0);
        }
        ScsiResult piece = execute_request(a, std::move(plan));
        total.busy_retries += piece.busy_retries;
        total.class_retries += piece.class_retries;
        if (!first_seen && (piece.class_retries != 0 || piece.busy_retries != 0 || !piece.ok())) {
            first_seen = true;
            total.first_srb_status = piece.first_srb_status;
            total.first_scsi_status = piece.first_scsi_status;
        }
        if (!piece.ok()) {
            piece.data.insert(piece.data.begin(), total.data.begin(), total.data.end());
            piece.transferred += total.transferred;
            piece.busy_retries = total.busy_retries;
            piece.class_retries = total.class_retries;
            piece.first_srb_status = total.first_srb_status;
            piece.first_scsi_status = total.first_scsi_status;
            return piece;
        }
        total.transferred += piece.transferred;
        if (!write)
            total.data.insert(total.data.end(), piece.data.begin(), piece.data.end());
        done += n;
    }
    return total;
}

}  // namespace sim::storport::detail

namespace sim::storport {

ScsiResult Adapter::read(LunAddress address, uint64_t lba, uint32_t blocks, SrbKind kind,
                         uint32_t data_offset) {
    return detail::transfer_blocks(*record_, address, lba, blocks, false, nullptr, kind,
                                   data_offset);
}

ScsiResult Adapter::write(LunAddress address, uint64_t lba, const std::vector<uint8_t>& data,
                          SrbKind kind, uint32_t data_offset) {
    const Lun* lun = find_lun(address);
    uint32_t block_size = lun != nullptr && lun->block_size != 0 ? lun->block_size : 512;
    return detail::transfer_blocks(*record_, address, lba,
                                   static_cast<uint32_t>(data.size() / block_size), true, &data,
                                   kind, data_offset);
}

}  // namespace sim::storport
