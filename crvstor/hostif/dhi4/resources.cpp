// DHI-4 resource extents and the pools built from them at bring-up: the XRI split, the extents
// of XRIs, RPIs, VFIs and VPIs (cut from READ_CONFIG or reserved from the adapter), the
// request-descriptor, SGL, XRI-descriptor, RPI, VPI, VFI and RQ buffer pools, and the SGL page
// registration (POST_SGL_PAGES). Runs at PASSIVE in find-adapter or in the port timer under the
// adapter lock on re-initialisation; pool arrays and DMA blocks are carved once and reused.
// The allocate and free operations on these pools are resource_ops.cpp.
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/resources_internal.h"

namespace {

// Posted XRIs of IFType 0 by ConfigScale.
const USHORT Dhi4XriPostedLimit[5] = {512, 1024, 1024, 1024, 1024};

// SGLs of each range registered on IFType 0, by ConfigScale (ranges 0 to 9).
const USHORT Dhi4SglTable[5][DHI4_SGL_RANGES] = {
    {0, 0, 0, 128, 0, 128, 0, 256, 0, 0},  // 0 Minimized
    {0, 0, 0, 256, 0, 512, 0, 0, 256, 0},  // 1 Typical
    {0, 0, 0, 256, 0, 256, 0, 0, 0, 512},  // 2 FC Tape
    {0, 0, 0, 32, 0, 0, 0, 0, 0, 992},     // 3 Benchmark
    {0, 0, 0, 256, 0, 512, 0, 0, 256, 0},  // 4 ExtTrans
};

// These limits apply to adapters whose IFType is not 0; Dhi4AbInitializeResourceExtents splits
// their raw XRI count with them. Posted XRIs get an SGL registered with the adapter at bring-up,
// while unposted ones get only a descriptor in the XRI-descriptor pool.
#define DHI4_XRI_UNPOSTED_SPLIT_LOW 511    // up to this many XRIs all are posted
#define DHI4_XRI_UNPOSTED_SPLIT_HIGH 1024  // up to this many, 256 are kept unposted
#define DHI4_XRI_UNPOSTED_RESERVE 256
#define DHI4_XRI_POSTED_MAX 1024
#define DHI4_XRI_TOTAL_MAX 3840
#define DHI4_XRI_UNPOSTED_MAX 2048
#define DHI4_RPI_COUNT_MAX 1024
#define DHI4_VPI_COUNT_MAX 256
// 64-bit Windows requires SLIST entries and headers to sit on 16-byte boundaries, so every entry
// type carved as an array and pushed on such a list must also keep a size that is a multiple of
// 16.
#define DHI4_SLIST_ALIGNMENT 16  // interlocked entries and headers
// The RQ buffers are two blocks cut into equal slots. Slot i of the header block and slot i of the
// data block belong to descriptor i.
#define DHI4_RQ_HEADER_BLOCK_SIZE (DHI4_RQ_BUFFERS * DHI4_RQ_HEADER_BUFFER_SIZE)
#define DHI4_RQ_DATA_BLOCK_SIZE (DHI4_RQ_BUFFERS * DHI4_RQ_DATA_BUFFER_SIZE)

// The comparison is made in 32 bits and only the result is narrowed, so nothing is lost as long as
// at least one argument fits in 16 bits.
USHORT Dhi4ResMin(ULONG A, ULONG B) {
    return (USHORT)(A < B ? A : B);
}

// A resource range: the physical maximum when the adapter gives one, else twice the count;
// plus 1, kept within 16 bits.
USHORT Dhi4ResRange(USHORT PhysicalMax, USHORT Count) {
    // Computed in 32 bits so that neither the doubling nor the plus 1 can wrap. A physical maximum
    // of 0 with a count of 1024 gives 2049; a physical maximum of 0xFFFF gives 0x10000, which the
    // clamp brings back to 0xFFFF.
    ULONG range = (PhysicalMax != 0 ? (ULONG)PhysicalMax : 2UL * Count) + 1;
    return Dhi4ResMin(range, 0xFFFF);
}

// Links a slot of the caller's table at the head of the list, so the list runs from the last
// extent created to the first. The descriptors stay in the table inside the resource state and are
// not allocated or freed one by one.
void Dhi4ResPushExtent(Dhi4ExtentDescriptor** List, Dhi4ExtentDescriptor* Extent, USHORT Kind,
                       UCHAR Id, USHORT Base, USHORT Count) {
    Extent->kind = Kind;
    Extent->extentId = Id;
    Extent->base = Base;
    Extent->count = Count;
    // The cursor is the next XRI of this extent that has no registered SGL yet.
    // Dhi4AbInitializeSGLList checks it before each batch and moves it on afterwards; the other
    // kinds just carry it.
    Extent->sglCursor = Base;
    Extent->next = *List;
    *List = Extent;
}

// Reserves the extents of one kind from the adapter: GET_EXTENT_INFO, then ALLOC_EXTENTS for at
// most Table entries. A failing command ends the kind's creation silently. Index is the kind's
// slot in the port's extent geometry (0 XRI, 1 RPI, 2 VFI, 3 VPI).
void Dhi4ResReserveExtents(PortObject* Port, QZMbxContext* Context, UCHAR ResourceType, ULONG Index,
                           USHORT Kind, Dhi4ExtentDescriptor* Table, USHORT TableSize,
                           Dhi4ExtentDescriptor** List, PCSTR Format) {
    // On each early return the list stays as the caller cleared it, that is, empty. For XRIs this
    // surfaces later, because Dhi4AbInitializeSGLPool then finds no elements and fails; the index
    // pools would be built with an empty free list and still report success.
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    PUCHAR payload =
        Dhi4ResPrepareSubsystem(Port, Context, DHI4_SUB_GET_EXTENT_INFO,
                                DHI4_SUB_GET_EXTENT_INFO_LENGTH, DHI4_SUB_GET_EXTENT_INFO_LENGTH);
    if (payload == nullptr) {
        return;
    }
    // The resource type is written at the same offset from which the reply's extent count is read
    // after the command, so the request field is gone once the command has completed.
    payload[16] = ResourceType;
    if (Dhi4ResIssueSubsystem(Port, Context) != 0) {
        return;
    }
    USHORT extentCount = FcReadLe16(payload, 16);
    USHORT extentSize = FcReadLe16(payload, 18);
    res->extentInfoCount[Index] = extentCount;
    res->extentInfoSize[Index] = extentSize;

    // The count and size are already in locals and in the resource state here, because the context
    // is now prepared for a second command and the first reply must not be needed any more.
    payload = Dhi4ResPrepareSubsystem(Port, Context, DHI4_SUB_ALLOC_EXTENTS,
                                      DHI4_SUB_ALLOC_EXTENTS_LENGTH, DHI4_SUB_ALLOC_EXTENTS_LENGTH);
    if (payload == nullptr) {
        return;
    }
    // Limiting the request to the table size keeps Table[k] in bounds in the loop below. An
    // adapter offering 20 extents for a table of 8 is asked for 8.
    USHORT requested = Dhi4ResMin(extentCount, TableSize);
    payload[16] = ResourceType;
    FcWriteLe16(payload, 18, requested);
    if (Dhi4ResIssueSubsystem(Port, Context) != 0) {
        return;
    }
    for (USHORT k = 0; k < requested; k++) {
        // The bases are packed 16-bit values from offset 20, so extent 3 is read at offset 26.
        // They need not be adjacent, which is why membership is tested extent by extent instead of
        // by one overall range.
        USHORT base = FcReadLe16(payload, 20 + 2 * (ULONG)k);
        CrvDebugTraceAdapter(Port->upperContext, Format, (ULONG)base, (ULONG)extentSize, (ULONG)k);
        Dhi4ResPushExtent(List, &Table[k], Kind, (UCHAR)k, base, extentSize);
    }
}

// Cuts Count indexes from Base into Split equal consecutive extents (remainders unused).
void Dhi4ResCutExtents(PortObject* Port, USHORT Kind, USHORT Base, USHORT Count, USHORT Split,
                       Dhi4ExtentDescriptor* Table, Dhi4ExtentDescriptor** List, PCSTR Format) {
    // Integer division drops the remainder: 10 indexes in 4 parts give 2 each, with bases at +0,
    // +2, +4 and +6, and the last 2 indexes belong to no extent. With Count below Split each
    // extent is empty and matches no index.
    USHORT each = (USHORT)(Count / Split);
    for (USHORT k = 0; k < Split; k++) {
        USHORT base = (USHORT)(Base + k * each);
        CrvDebugTraceAdapter(Port->upperContext, Format, (ULONG)base, (ULONG)each, (ULONG)k);
        Dhi4ResPushExtent(List, &Table[k], Kind, (UCHAR)k, base, each);
    }
}

void Dhi4ResClearExtents(Dhi4ExtentDescriptor* Table, USHORT Count, Dhi4ExtentDescriptor** List) {
    // The list links point into this table, so both are reset together before a rebuild. Clearing
    // only one would leave the list running through stale or zeroed descriptors.
    CrvSanityZeroMemory(Table, (ULONG)Count * sizeof(Dhi4ExtentDescriptor));
    *List = nullptr;
}

BOOLEAN Dhi4ResInExtent(Dhi4ExtentDescriptor* List, USHORT Index) {
    for (Dhi4ExtentDescriptor* e = List; e != nullptr; e = e->next) {
        // The end of the extent is computed in 32 bits. A base of 0xFFF0 with a count of 0x20 ends
        // at 0x10010, which would wrap to 0x10 in 16 bits and reject each index of the extent.
        if (Index >= e->base && (ULONG)Index < (ULONG)e->base + e->count) {
            return TRUE;
        }
    }
    return FALSE;
}

// Takes Bytes (plus alignment room) from pool 0, 16-byte aligned for the interlocked entries.
PVOID Dhi4ResCarveNonpaged(PortObject* Port, ULONG Bytes) {
    DhiResourceRequest request;
    CrvSanityZeroMemory(&request, sizeof(request));
    // Rounding the address up moves it by at most 15 bytes, so the 16 extra bytes guarantee that
    // Bytes remain usable behind the aligned address.
    request.size = Bytes + DHI4_SLIST_ALIGNMENT;
    if (!DhiCommonAllocResource(Port->upperContext, DHI_POOL_NONPAGED, &request)) {
        return nullptr;
    }
    // Only the rounded address is returned and the original one is dropped, so the result cannot
    // be handed back as an allocation. Callers keep it in the resource state and reuse it for each
    // later build.
    return (PVOID)ALIGN_UP_BY((ULONG_PTR)request.virtualAddress, DHI4_SLIST_ALIGNMENT);
}

// Builds one index pool (RPI, VPI or VFI): every index below the range that lies in an extent
// of the kind gets its descriptor, on the free list in increasing order.
BOOLEAN Dhi4ResBuildIndexPool(PortObject* Port, Dhi4IndexPool* Pool, ULONG EntrySize,
                              Dhi4ExtentDescriptor* Extents, USHORT Base, USHORT Count,
                              USHORT Range, PCSTR InitFormat, PCSTR FailFormat,
                              void (*SetIndex)(PVOID Entry, USHORT Index)) {
    // The array has one slot for each index from 0 up to the range, not one for each usable index.
    // This wastes the slots between extents but lets a descriptor be found directly by its number.
    ULONG bytes = (ULONG)Range * EntrySize;
    CrvDebugTraceAdapter(Port->upperContext, InitFormat, (ULONG)Range, bytes);
    // Only the first build allocates. Its size is recorded in arrayBytes and becomes the upper
    // limit for all later builds.
    if (Pool->array == nullptr) {
        Pool->array = Dhi4ResCarveNonpaged(Port, bytes);
        if (Pool->array == nullptr) {
            CrvDebugTraceAdapter(Port->upperContext, FailFormat);
            return FALSE;
        }
        Pool->arrayBytes = bytes;
    }
    // A re-initialisation may come with a larger range than the first build, and the array does
    // not grow. If it was carved for 2049 entries and 3000 are now wanted, the pool is built with
    // 2049 and higher indexes get no descriptor.
    USHORT range = bytes <= Pool->arrayBytes ? Range : (USHORT)(Pool->arrayBytes / EntrySize);
    // The whole array is cleared, not just the part in use, and both lists start over. Descriptors
    // that were in use before a rebuild lose their contents and list links, so no pointer to them
    // may be kept across it.
    CrvSanityZeroMemory(Pool->array, Pool->arrayBytes);
    Pool->range = range;
    CrvSanityInitializeListHead(&Pool->freeList);
    CrvSanityInitializeListHead(&Pool->inUseList);
    Pool->totalCount = 0;
    Pool->freeCount = 0;
    for (USHORT i = 0; i < range; i++) {
        // Indexes outside the extents keep a zeroed slot that is on neither list, so they cannot
        // be handed out from the free list.
        if (!Dhi4ResInExtent(Extents, i)) {
            continue;
        }
        PVOID entry = (PUCHAR)Pool->array + (ULONG)i * EntrySize;
        SetIndex(entry, i);
        // The cast relies on the list links being the first member of each of the three descriptor
        // types. Moving them would make the list overwrite other fields.
        CrvSanityInsertTailList(&Pool->freeList, (PLIST_ENTRY)entry);
        Pool->totalCount++;
        Pool->freeCount++;
    }
    // Base and Count are only recorded. What the free list holds follows from the extents and the
    // range, so totalCount can be smaller than count, for instance when the extent cut leaves a
    // remainder.
    Pool->base = Base;
    Pool->count = Count;
    return TRUE;
}

// The three setters are passed to Dhi4ResBuildIndexPool as SetIndex, which lets one builder serve
// descriptor types with different layouts. They run after the array is zeroed, so they fill in
// nothing but the number.
void Dhi4ResSetRpiIndex(PVOID Entry, USHORT Index) {
    Dhi4RpiDescriptor* d = (Dhi4RpiDescriptor*)Entry;
    d->rpi = Index;
    d->rpiValue = Index;
}

void Dhi4ResSetVpiIndex(PVOID Entry, USHORT Index) {
    Dhi4VpiDescriptor* d = (Dhi4VpiDescriptor*)Entry;
    d->vpi = Index;
    d->vpiValue = Index;
}

void Dhi4ResSetVfiIndex(PVOID Entry, USHORT Index) {
    Dhi4VfiDescriptor* d = (Dhi4VfiDescriptor*)Entry;
    d->vfi = Index;
    d->vfiValue = Index;
}

// Pushes the elements of XRIs [First, First + Count) back on the element list, highest first,
// so that the lowest is on top again.
void Dhi4ResReturnElements(Dhi4ResourceState* Res, USHORT First, USHORT Count) {
    // Counting down is needed because the list is last in, first out. For First 0x10 and Count 3
    // the pushes are 0x12, 0x11, 0x10, and the next pop yields 0x10, as before the batch was
    // taken. The element array is indexed by XRI, so First is an XRI number.
    for (ULONG i = Count; i > 0; i--) {
        InterlockedPushEntrySList(&Res->sglElementList, &Res->sglElements[First + i - 1].entry);
    }
}

}  // namespace

// ---- polled subsystem commands ----

// Bring-up at PASSIVE, or re-initialisation under the adapter lock; touches only the context.
PUCHAR Dhi4ResPrepareSubsystem(PortObject* Port, QZMbxContext* Context, USHORT CommandWord,
                               ULONG RequestLength, ULONG ZeroBytes) {
    UNREFERENCED_PARAMETER(Port);
    if (Context == nullptr) {
        return nullptr;
    }
    PUCHAR payload =
        Dhi4AbPrepareQZCommand(Context, CommandWord, 0, RequestLength, RequestLength, TRUE);
    if (payload == nullptr) {
        return nullptr;
    }
    // Clears the part behind the request when the caller asks for more zeroed bytes than it sends.
    // The extent commands pass equal lengths and POST_SGL_PAGES passes 0, so neither takes this
    // branch.
    if (ZeroBytes > RequestLength) {
        CrvSanityZeroMemory(payload + RequestLength, ZeroBytes - RequestLength);
    }
    // With the command polled, the reply is in the payload when Dhi4ResIssueSubsystem returns.
    // Dhi4ResReserveExtents depends on this, as it reads the reply straight after the call.
    Context->polled = 1;
    return payload;
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock; polled, spins at the
// caller's IRQL.
UCHAR Dhi4ResIssueSubsystem(PortObject* Port, QZMbxContext* Context) {
    // Callers take 0 as success and any other status as failure.
    return Dhi4AbIssueQZMbCommand(Context, Port);
}

// ---- extents ----

// Any IRQL; reads the extent list, fixed after bring-up.
Dhi4ExtentDescriptor* Dhi4AbIsExtentXRI(PortObject* Port, USHORT Xri) {
    // Unlike the other three lookups this one returns the descriptor itself, because the SGL pool
    // stores it in each element and later needs its cursor to check the registration order.
    for (Dhi4ExtentDescriptor* e = Dhi4ResGetState(Port)->xriExtentList; e != nullptr;
         e = e->next) {
        if (Xri >= e->base && (ULONG)Xri < (ULONG)e->base + e->count) {
            return e;
        }
    }
    return nullptr;
}

// Any IRQL; reads the extent list, fixed after bring-up.
BOOLEAN Dhi4AbIsExtentRPI(PortObject* Port, USHORT Rpi) {
    return Dhi4ResInExtent(Dhi4ResGetState(Port)->rpiExtentList, Rpi);
}

// Any IRQL; reads the extent list, fixed after bring-up.
BOOLEAN Dhi4AbIsExtentVFI(PortObject* Port, USHORT Vfi) {
    return Dhi4ResInExtent(Dhi4ResGetState(Port)->vfiExtentList, Vfi);
}

// Any IRQL; reads the extent list, fixed after bring-up.
BOOLEAN Dhi4AbIsExtentVPI(PortObject* Port, USHORT Vpi) {
    return Dhi4ResInExtent(Dhi4ResGetState(Port)->vpiExtentList, Vpi);
}

// Bring-up at PASSIVE in find-adapter, or re-initialisation under the adapter lock.
void Dhi4AbCreateXRIExtents(PortObject* Port, QZMbxContext* Context) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    Dhi4ResClearExtents(res->xriExtents, DHI4_XRI_EXTENTS, &res->xriExtentList);
    // The flag is set by Dhi4AbInitializeResourceExtents and must be current before any of the
    // four create routines runs, since it decides between reserving from the adapter and cutting
    // from the READ_CONFIG counts.
    if (res->extentsInUse) {
        Dhi4ResReserveExtents(
            Port, Context, DHI4_RESOURCE_TYPE_XRI, 0, DHI4_EXTENT_KIND_XRI, res->xriExtents,
            DHI4_XRI_EXTENTS, &res->xriExtentList,
            "Dhi4AbCreateXRIExtents: Creating XRI extent: base: %d: count: %d: extentId: %d...\n");
        return;
    }
    // xriCount holds the posted XRIs only, so these extents end before the unposted XRIs, which
    // begin at xriBase + xriPosted.
    Dhi4ResCutExtents(
        Port, DHI4_EXTENT_KIND_XRI, res->xriBase, res->xriCount, DHI4_XRI_EXTENT_SPLIT,
        res->xriExtents, &res->xriExtentList,
        "Dhi4AbCreateXRIExtents: Creating XRI extent: base: %d: count: %d: extentId: %d...\n");
}

// Bring-up at PASSIVE in find-adapter, or re-initialisation under the adapter lock.
void Dhi4AbCreateRPIExtents(PortObject* Port, QZMbxContext* Context) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    Dhi4ResClearExtents(res->rpiExtents, DHI4_RPI_EXTENTS, &res->rpiExtentList);
    if (res->extentsInUse) {
        Dhi4ResReserveExtents(
            Port, Context, DHI4_RESOURCE_TYPE_RPI, 1, DHI4_EXTENT_KIND_RPI, res->rpiExtents,
            DHI4_RPI_EXTENTS, &res->rpiExtentList,
            "Dhi4AbCreateRPIExtents: Creating RPI extent: base: %d: count: %d: extentId: %d...\n");
        return;
    }
    Dhi4ResCutExtents(
        Port, DHI4_EXTENT_KIND_RPI, res->rpiBase, res->rpiCount, DHI4_RPI_EXTENT_SPLIT,
        res->rpiExtents, &res->rpiExtentList,
        "Dhi4AbCreateRPIExtents: Creating RPI extent: base: %d: count: %d: extentId: %d...\n");
}

// Bring-up at PASSIVE in find-adapter, or re-initialisation under the adapter lock.
void Dhi4AbCreateVFIExtents(PortObject* Port, QZMbxContext* Context) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    Dhi4ResClearExtents(res->vfiExtents, DHI4_VFI_EXTENTS, &res->vfiExtentList);
    if (res->extentsInUse) {
        Dhi4ResReserveExtents(
            Port, Context, DHI4_RESOURCE_TYPE_VFI, 2, DHI4_EXTENT_KIND_VFI, res->vfiExtents,
            DHI4_VFI_EXTENTS, &res->vfiExtentList,
            "Dhi4AbCreateVFIExtents: Creating VFI extent: base: %d: count: %d: extentId: %d...\n");
        return;
    }
    // Cutting 0 or 1 VFIs in equal parts would produce only empty extents, and the VFI pool would
    // then hold no descriptor at all.
    if (res->vfiCount / DHI4_VFI_EXTENT_SPLIT == 0) {
        // Fewer than two VFIs: one extent of one VFI.
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi4AbCreateVFIExtents: Adjusting VFI extent: base: %d: count: %d: extentId: %d...\n",
            (ULONG)res->vfiBase, 1UL, 0UL);
        Dhi4ResPushExtent(&res->vfiExtentList, &res->vfiExtents[0], DHI4_EXTENT_KIND_VFI, 0,
                          res->vfiBase, 1);
        return;
    }
    Dhi4ResCutExtents(
        Port, DHI4_EXTENT_KIND_VFI, res->vfiBase, res->vfiCount, DHI4_VFI_EXTENT_SPLIT,
        res->vfiExtents, &res->vfiExtentList,
        "Dhi4AbCreateVFIExtents: Creating VFI extent: base: %d: count: %d: extentId: %d...\n");
}

// Bring-up at PASSIVE in find-adapter, or re-initialisation under the adapter lock.
void Dhi4AbCreateVPIExtents(PortObject* Port, QZMbxContext* Context) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    Dhi4ResClearExtents(res->vpiExtents, DHI4_VPI_EXTENTS, &res->vpiExtentList);
    if (res->extentsInUse) {
        // The reservation trace of VPIs carries the VFI routine's name.
        Dhi4ResReserveExtents(
            Port, Context, DHI4_RESOURCE_TYPE_VPI, 3, DHI4_EXTENT_KIND_VPI, res->vpiExtents,
            DHI4_VPI_EXTENTS, &res->vpiExtentList,
            "Dhi4AbCreateVFIExtents: Creating VPI extent: base: %d: count: %d: extentId: %d...\n");
        return;
    }
    Dhi4ResCutExtents(
        Port, DHI4_EXTENT_KIND_VPI, res->vpiBase, res->vpiCount, DHI4_VPI_EXTENT_SPLIT,
        res->vpiExtents, &res->vpiExtentList,
        "Dhi4AbCreateVPIExtents: Creating VPI extent: base: %d: count: %d: extentId: %d...\n");
}

// Dhi4AbInitializeAdapter at PASSIVE in find-adapter, or re-initialisation under the adapter
// lock.
void Dhi4AbInitializeResourceExtents(PortObject* Port, QZMbxContext* Context) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    Dhi4ReadConfigCounts counts;
    Dhi4AbGetReadConfigCounts(Port, &counts);

    USHORT raw = counts.xriCount;
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeResourceExtents: Raw XRI count: %d...\n",
                         (ULONG)raw);
    USHORT posted;
    USHORT unposted;
    if (Dhi4ResGetIfType(Port) == 0) {
        // Dhi4XriPostedLimit has five entries, so a higher scale is treated as 4 to keep the index
        // in bounds.
        UCHAR scale = Port->configScale <= 4 ? Port->configScale : 4;
        // With 2000 raw XRIs, scale 0 posts 512 and the other scales 1024. The rest is not used,
        // as IFType 0 keeps no unposted XRIs.
        posted = Dhi4ResMin(raw, Dhi4XriPostedLimit[scale]);
        unposted = 0;
    } else if (raw <= DHI4_XRI_UNPOSTED_SPLIT_LOW) {
        // A small adapter gives each XRI a registered SGL; 400 raw XRIs become 400 posted and 0
        // unposted.
        posted = raw;
        unposted = 0;
    } else if (raw <= DHI4_XRI_UNPOSTED_SPLIT_HIGH) {
        // Here raw is at least 512, so the subtraction leaves at least 256 posted. 512 raw XRIs
        // split into 256 and 256, and 1024 into 768 and 256.
        posted = (USHORT)(raw - DHI4_XRI_UNPOSTED_RESERVE);
        unposted = DHI4_XRI_UNPOSTED_RESERVE;
    } else {
        // Here raw is above 1024, so the subtraction below cannot go under zero. 2048 raw XRIs
        // give 1024 posted and 1024 unposted. With 4000 the total is first cut to 3840, leaving
        // 2816, which the last step cuts to 2048.
        posted = DHI4_XRI_POSTED_MAX;
        unposted = (USHORT)(Dhi4ResMin(raw, DHI4_XRI_TOTAL_MAX) - DHI4_XRI_POSTED_MAX);
        unposted = Dhi4ResMin(unposted, DHI4_XRI_UNPOSTED_MAX);
    }
    res->xriPosted = posted;
    res->xriUnposted = unposted;

    Port->maxXri = posted;
    // This keeps the adapter's full RPI count, whereas rpiCount below is capped at 1024 and is the
    // one the extents are cut from. The two can therefore differ.
    Port->maxRpi = counts.rpiCount;
    res->maxVfi = counts.vfiCount;
    res->maxVpi = counts.vpiCount;
    // Only this port-level count is capped at 256; maxVpi and vpiCount keep what the adapter
    // reported.
    Port->maxVpiCount = Dhi4ResMin(counts.vpiCount, DHI4_VPI_COUNT_MAX);
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeResourceExtents: Posted XRI count: %d...\n",
                         (ULONG)posted);
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeResourceExtents: Unposted XRI count: %d...\n",
                         (ULONG)unposted);
    res->xriBase = counts.xriBase;
    res->xriCount = posted;
    res->rpiBase = counts.rpiBase;
    res->rpiCount = Dhi4ResMin(counts.rpiCount, DHI4_RPI_COUNT_MAX);
    res->vfiBase = counts.vfiBase;
    res->vfiCount = counts.vfiCount;
    res->vpiBase = counts.vpiBase;
    res->vpiCount = counts.vpiCount;

    // The ranges become the array sizes of the SGL, RPI, VFI and VPI pools, which are indexed by
    // the number itself. An index at or above its range gets no entry even if an extent contains
    // it. Each call uses the count set just above, so the order matters.
    res->xriRange = Dhi4ResRange(Dhi4AbGetParametersU16(Port, DHI4_GP_PHYS_XRI_MAX), res->xriCount);
    res->rpiRange = Dhi4ResRange(Dhi4AbGetParametersU16(Port, DHI4_GP_PHYS_RPI_MAX), res->rpiCount);
    res->vfiRange = Dhi4ResRange(Dhi4AbGetParametersU16(Port, DHI4_GP_PHYS_VFI_MAX), res->vfiCount);
    res->vpiRange = Dhi4ResRange(Dhi4AbGetParametersU16(Port, DHI4_GP_PHYS_VPI_MAX), res->vpiCount);
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbInitializeResourceExtents: Using READ_CONFIG4 data: MaxXRIRange: %d: MaxRPIRange: %d: MaxVFIRange: %d: MaxVPIRange: %d...\n",
        (ULONG)res->xriRange, (ULONG)res->rpiRange, (ULONG)res->vfiRange, (ULONG)res->vpiRange);

    // This must be stored before the first create call below, because each of them reads it to
    // choose its source.
    res->extentsInUse = counts.extentsInUse;
    // Base and count from READ_CONFIG describe the extents only when these are cut from them, so
    // they are traced only in that case.
    BOOLEAN plain = !res->extentsInUse;
    if (plain) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeResourceExtents: Using READ_CONFIG4 data: XRIBase: %d: XRICount: %d: MaxXRI: %d...\n",
            (ULONG)res->xriBase, (ULONG)res->xriCount, (ULONG)Port->maxXri);
    }
    Dhi4AbCreateXRIExtents(Port, Context);
    if (plain) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeResourceExtents: Using READ_CONFIG4 data: RPIBase: %d: RPICount: %d: MaxRPI: %d...\n",
            (ULONG)res->rpiBase, (ULONG)res->rpiCount, (ULONG)Port->maxRpi);
    }
    Dhi4AbCreateRPIExtents(Port, Context);
    if (plain) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeResourceExtents: Using READ_CONFIG4 data: VFIBase: %d: VFICount: %d: MaxVFI: %d...\n",
            (ULONG)res->vfiBase, (ULONG)res->vfiCount, (ULONG)res->maxVfi);
    }
    Dhi4AbCreateVFIExtents(Port, Context);
    if (plain) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeResourceExtents: Using READ_CONFIG4 data: VPIBase: %d: VPICount: %d: MaxVPI: %d...\n",
            (ULONG)res->vpiBase, (ULONG)res->vpiCount, (ULONG)res->maxVpi);
    }
    Dhi4AbCreateVPIExtents(Port, Context);
}

// ---- pools ----

// Dhi4AbInitializeAdapter at PASSIVE in find-adapter, or re-initialisation under the adapter
// lock.
BOOLEAN Dhi4AbInitializeResourcePools(PortObject* Port, QZMbxContext* Context) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    // This pool comes first because the SGL pool and the XRI-descriptor pool each bind one request
    // descriptor to every XRI they set up. Its size covers both groups of XRIs plus the spares;
    // 1024 posted and 1024 unposted need 2048 plus the spares.
    if (!Dhi4AbInitializeRqstPool(
            Port, (USHORT)(res->xriUnposted + res->xriPosted + DHI4_SPARE_REQUEST_DESCRIPTORS))) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbInitializeAdapter: Request Descriptor pool creation failed...\n");
        return FALSE;
    }
    // Runs ahead of the XRI-descriptor pool, so that the posted XRIs get their request descriptors
    // first. It needs the XRI extents to be in place.
    if (!Dhi4AbInitializeSGLPool(Port, Context, res->xriBase, res->xriPosted, res->xriRange)) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: SGL pool creation failed...\n");
        return FALSE;
    }
    // A failure of this pool is traced but does not end bring-up, which goes on with the posted
    // XRIs. A failure of any other pool returns FALSE.
    if (res->xriUnposted > 0) {
        if (Dhi4AbInitializeXRIDescPool(Port, (USHORT)(res->xriBase + res->xriPosted),
                                        res->xriUnposted)) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Have XRI pool...\n");
        } else {
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbInitializeAdapter: XRI descriptor pool creation failed...\n");
        }
    } else {
        // A re-initialisation without unposted XRIs: the descriptors of an earlier build point
        // at request descriptors that were just rebuilt, so none of them may be handed out.
        InitializeSListHead(&res->xriPrimary);
        InitializeSListHead(&res->xriSecondary);
        res->xriDescCount = 0;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Have SGL pool...\n");
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Have Request Descriptor pool...\n");
    // Builds from the RPI extents created earlier. The count passed here is only recorded in the
    // pool and does not limit how many descriptors it gets.
    if (!Dhi4AbInitializeRPIPool(Port, res->rpiBase, Port->maxRpi, res->rpiRange)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: RPI descriptor pool creation failed...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Have RPI descriptor pool...\n");
    if (!Dhi4AbInitializeVPIPool(Port, res->vpiBase, res->maxVpi, res->vpiRange)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: VPI descriptor pool creation failed...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Have VPI descriptor pool...\n");
    if (!Dhi4AbInitializeVFIPool(Port, res->vfiBase, res->maxVfi, res->vfiRange)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: VFI descriptor pool creation failed...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Have VFI descriptor pool...\n");
    if (!Dhi4AbInitializeRQBufDescPool(Port, DHI4_RQ_BUFFERS)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: RQ descriptor pool creation failed...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Have RQ descriptor pool...\n");
    return TRUE;
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock.
BOOLEAN Dhi4AbInitializeRqstPool(PortObject* Port, USHORT Count) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    ULONG bytes = (ULONG)Count * sizeof(RqstDesc);
    CrvDebugTraceAdapter(
        Port->upperContext,
        "Dhi4AbInitializeRqstPool: Initializing Request Descriptor pool: count: %d size: %d bytes...\n",
        (ULONG)Count, bytes);
    // The first build fixes the capacity. A later one reuses the array and is cut to that capacity
    // if it asks for more.
    if (res->rqstPool == nullptr) {
        res->rqstPool = (RqstDesc*)Dhi4ResCarveNonpaged(Port, bytes);
        if (res->rqstPool == nullptr) {
            CrvDebugTraceAdapter(Port->upperContext,
                                 "Dhi4AbInitializeRqstPool: Failed to allocate pool...\n");
            return FALSE;
        }
        res->rqstCapacity = Count;
    }
    USHORT count = Dhi4ResMin(Count, res->rqstCapacity);
    // Clears the full capacity, so that descriptors beyond a smaller new count hold nothing from
    // the previous build.
    CrvSanityZeroMemory(res->rqstPool, res->rqstCapacity * sizeof(RqstDesc));
    CrvSanityInitializeListHead(&res->rqstFreeList);
    res->rqstCount = count;
    res->rqstFreeCount = 0;
    for (USHORT i = 0; i < count; i++) {
        RqstDesc* d = &res->rqstPool[i];
        // The descriptor carries no XRI until the SGL pool or the XRI-descriptor pool binds it to
        // one. Its request tag equals its array index, so a tag leads straight back to the
        // descriptor.
        d->xriTag = DHI4_XRI_TAG_NONE;
        d->requestTag = i;
        d->commandPath = DHI4_COMMAND_PATH_NONE;
        CrvSanityInsertTailList(&res->rqstFreeList, &d->links);
        res->rqstFreeCount++;
    }
    return TRUE;
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock; posts the pages polled.
BOOLEAN Dhi4AbInitializeSGLPool(PortObject* Port, QZMbxContext* Context, USHORT XriBase,
                                USHORT PostedCount, USHORT XriRange) {
    // The base is not needed, because the extent list already tells which XRIs get an element.
    UNREFERENCED_PARAMETER(XriBase);
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    ULONG total = (ULONG)PostedCount + res->xriUnposted;
    // The array is sized by the XRI range instead of the number of XRIs in use, because elements
    // are found by XRI number. XRIs outside the extents leave unused slots.
    ULONG bytes = (ULONG)XriRange * sizeof(Dhi4SglElement);
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbInitializeSGLPool: Initializing SGL pool: XRICount: %d: TotalCount %d: PoolElementCount: %d: PoolSize: %d bytes...\n",
        (ULONG)PostedCount, total, (ULONG)XriRange, bytes);
    if (res->sglElements == nullptr) {
        res->sglElements = (Dhi4SglElement*)Dhi4ResCarveNonpaged(Port, bytes);
        if (res->sglElements == nullptr) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeSGLPool: Failed to allocate pool...\n");
            return FALSE;
        }
        res->sglElementCapacity = XriRange;
    }
    CrvSanityZeroMemory(res->sglElements, res->sglElementCapacity * sizeof(Dhi4SglElement));
    InitializeSListHead(&res->sglElementList);
    // Empties the lists and counts of each range but leaves its DMA block fields alone, so that
    // Dhi4AbInitializeSGLList can reuse the block on a re-initialisation.
    for (ULONG r = 0; r < DHI4_SGL_RANGES; r++) {
        Dhi4SglRange* range = &res->ranges[r];
        InitializeSListHead(&range->primary);
        InitializeSListHead(&range->secondary);
        range->locus = DHI4_LOCUS_SECONDARY;
        range->sglCount = 0;
        range->sgeCount = 0;
        range->freeCount = 0;
    }

    // Descending, so that the lowest XRI ends on top.
    res->sglElementCount = 0;
    USHORT range = Dhi4ResMin(XriRange, res->sglElementCapacity);
    // x runs one above the XRI, which lets the unsigned loop handle XRI 0 and then stop. With a
    // range of 2049 the first XRI tried is 2048.
    for (ULONG x = range; x > 0 && res->sglElementCount < total; x--) {
        USHORT xri = (USHORT)(x - 1);
        Dhi4ExtentDescriptor* extent = Dhi4AbIsExtentXRI(Port, xri);
        if (extent == nullptr) {
            continue;
        }
        RqstDesc* d = Dhi4AbPopFreeXriDesc(Port);
        // When the request descriptors run out, the build stops with the elements made so far; an
        // element without a request descriptor is not put on the list.
        if (d == nullptr) {
            break;
        }
        Dhi4SglElement* e = &res->sglElements[xri];
        // Element and request descriptor point at each other from here on, and the descriptor's
        // tag changes from none to this XRI. The extent is stored as well, so that batches can be
        // kept within one extent later.
        d->xriTag = xri;
        d->sgl = e;
        d->state = XRI_STATE_IDLE;
        d->abortTag = 0;
        e->xri = xri;
        e->rqst = d;
        e->extent = extent;
        InterlockedPushEntrySList(&res->sglElementList, &e->entry);
        res->sglElementCount++;
    }

    // Dhi4SglTable has five rows, so higher scales use row 4, in line with the choice made for the
    // posted limit.
    UCHAR scale = Port->configScale <= 4 ? Port->configScale : 4;
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbInitializeSGLPool: Initializing SGL Lists: ConfigScale: %d...\n",
                         (ULONG)Port->configScale);
    if (Dhi4ResGetIfType(Port) == 0) {
        // Ranges are served from 9 down to 0, so the largest SGLs take the lowest XRIs and the
        // smallest sizes lose out when XRIs are short. At scale 1, 1024 posted XRIs give 256 to
        // range 8, 512 to range 5 and 256 to range 3. With 600, range 8 takes 256, range 5 the
        // remaining 344 and range 3 nothing.
        USHORT remaining = PostedCount;
        BOOLEAN registered = FALSE;
        for (ULONG r = DHI4_SGL_RANGES; r > 0 && remaining > 0; r--) {
            UCHAR rangeIndex = (UCHAR)(r - 1);
            USHORT n = Dhi4SglTable[scale][rangeIndex];
            if (n == 0) {
                continue;
            }
            // XRIs of an extent remainder have no element: register only what the list holds.
            USHORT available = QueryDepthSList(&res->sglElementList);
            // An empty element list ends the loop even if remaining is not yet 0, as happens when
            // the extent cut left some posted XRIs out.
            if (available == 0) {
                break;
            }
            USHORT consumed = Dhi4AbInitializeSGLList(
                Port, Context, Dhi4ResMin(Dhi4ResMin(n, remaining), available), rangeIndex);
            if (consumed == 0) {
                CrvDebugTraceAdapter(adapter,
                                     "Dhi4AbInitializeSGLPool: Error initializing list...\n");
                // Ranges registered before the failure stay usable. The pool counts as built when
                // at least one range succeeded, which is what registered keeps track of.
                break;
            }
            registered = TRUE;
            remaining = (USHORT)(remaining - consumed);
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbInitializeSGLPool: Initialized  SGL pool: range: %d: SGE count: %d: XRIs consumed: %d: XRIs remaining : %d...\n",
                (ULONG)rangeIndex, 1UL << rangeIndex, (ULONG)consumed, (ULONG)remaining);
        }
        return registered;
    }
    // IFTypes other than 0 use one SGL size for all posted XRIs. The count is also held to the
    // depth of the element list, since Dhi4AbInitializeSGLList refuses a count the list cannot
    // supply.
    USHORT wanted =
        Dhi4ResMin(Dhi4ResMin(PostedCount, DHI4_SGL_T2_MAX), QueryDepthSList(&res->sglElementList));
    USHORT consumed = Dhi4AbInitializeSGLList(Port, Context, wanted, DHI4_SGL_T2_RANGE);
    // A return of 0 covers a failed registration as well as an empty element list, for instance
    // after the extent reservation failed.
    if (consumed == 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeSGLPool: Error initializing T2list...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbInitializeSGLPool: Initialized T2 SGL pool: XRIs consumed: %d: XRIs remaining : %d...\n",
        (ULONG)consumed, (ULONG)(PostedCount - consumed));
    return TRUE;
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock; posts the pages polled.
// Batches run over consecutive XRIs of one extent. An element joins its range's free list only
// once its batch is registered: a failed registration gives the batch back to the element list.
USHORT Dhi4AbInitializeSGLList(PortObject* Port, QZMbxContext* Context, USHORT Count, UCHAR Range) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    // One POST_SGL_PAGES command describes at most this many XRIs. Checking the whole count here
    // means that no single batch can exceed the limit later.
    if (Count > DHI4_POST_SGL_PAGES_MAX_XRIS) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeSGLList: Unsupported SGLCount: list range: %d: SGLCount: %d...\n",
            (ULONG)Range, (ULONG)Count);
        return 0;
    }
    // Range r stands for SGLs of 2 to the power r entries: range 5 has 32 SGEs and range 8 has
    // 256. The byte size must fit in 16 bits.
    USHORT sgeCount = (USHORT)(1U << Range);
    USHORT sglSize = (USHORT)(sizeof(Dhi4Sge) * sgeCount);
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbInitializeSGLList: Initializing list range: %d: SGLCount: %d...\n",
                         (ULONG)Range, (ULONG)Count);
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeSGLList: SGECount: %d: SGLSize: %d bytes...\n",
                         (ULONG)sgeCount, (ULONG)sglSize);

    Dhi4SglRange* range = &res->ranges[Range];
    ULONG blockBytes = (ULONG)Count * sglSize;
    // The DMA block of a range is allocated on its first use and kept. A later call skips this and
    // works within the length recorded then.
    if (range->blockVirtual == nullptr) {
        DhiResourceRequest request;
        CrvSanityZeroMemory(&request, sizeof(request));
        request.size = blockBytes;
        if (!Dhi4AbAllocAlignedUncachedMemory(Port, &request)) {
            return 0;
        }
        range->blockVirtual = (PUCHAR)request.virtualAddress;
        range->blockPhysical = ((ULONG64)request.physicalHigh << 32) | request.physicalLow;
        range->blockLength = blockBytes;
    }
    // Refuses a count that outgrew the block of an earlier build, or that the element list cannot
    // supply. The depth check is also what allows the pops below to go without a null test, as
    // nothing else takes elements during bring-up.
    if (range->blockLength < blockBytes || QueryDepthSList(&res->sglElementList) < Count) {
        return 0;
    }

    USHORT registered = 0;
    // Each pass registers one batch with one command. A batch is a run of consecutive XRIs, since
    // the command carries only a first XRI and a count. With extents of 256 XRIs at 0 and 256 and
    // a Count of 400, the first batch is 0 to 255 and the second 256 to 399, leaving the cursors
    // at 256 and 400.
    while (registered < Count) {
        Dhi4SglElement* first = (Dhi4SglElement*)InterlockedPopEntrySList(&res->sglElementList);
        Dhi4ExtentDescriptor* extent = first->extent;
        // The popped element must be the next unregistered XRI of its extent. This holds because
        // the list was built with the lowest XRI on top and each element put back returns to the
        // top. A mismatch means that list and cursor have drifted apart, so the element goes back
        // and the call fails.
        if (first->xri != extent->sglCursor) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbInitializeSGLList: ExtentDescr base XRI: %X does not match SGL XRI: %X...\n",
                (ULONG)extent->sglCursor, (ULONG)first->xri);
            InterlockedPushEntrySList(&res->sglElementList, &first->entry);
            return 0;
        }
        USHORT firstXri = first->xri;
        USHORT batch = 1;
        while ((USHORT)(registered + batch) < Count) {
            Dhi4SglElement* next = (Dhi4SglElement*)InterlockedPopEntrySList(&res->sglElementList);
            // Both tests are needed: adjacent extents can have consecutive XRIs, which only the
            // extent pointer tells apart, and a gap inside one extent shows only in the number.
            if (next->extent != extent || next->xri != (USHORT)(firstXri + batch)) {
                CrvDebugTraceAdapter(
                    adapter, "Dhi4AbInitializeSGLList: Crossed extent boundary at XRI: %X...\n",
                    (ULONG)next->xri);
                // Back on top of the list, this element is the first one popped for the next
                // batch.
                InterlockedPushEntrySList(&res->sglElementList, &next->entry);
                break;
            }
            batch++;
        }

        // SGLs of successive batches lie back to back in the block. If 256 are registered already,
        // the next batch starts at 256 times the SGL size.
        ULONG offset = (ULONG)registered * sglSize;
        ULONG64 physical = range->blockPhysical + offset;
        // This starting value stays in place when there is no payload or the format routine
        // returns 0, so both cases take the failure path below without a command being issued.
        UCHAR status = DHI4_MBX_POSTED;
        PUCHAR buffer = Dhi4ResPrepareSubsystem(Port, Context, DHI4_SUB_POST_SGL_PAGES,
                                                DHI4_SUB_POST_SGL_PAGES_LENGTH, 0);
        if (buffer != nullptr &&
            Dhi4AbFormatPostSGLPages(Port, buffer, physical, sgeCount, firstXri, batch) != 0) {
            status = Dhi4ResIssueSubsystem(Port, Context);
        }
        if (status != 0) {
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbInitializeSGLList: Failed SGL registration: mbStatus: %X...\n",
                (ULONG)status);
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbInitializeSGLList: Posting SGL pages: SGECount: %d: initialXRI: %X: postCount %d...\n",
                (ULONG)sgeCount, (ULONG)firstXri, (ULONG)batch);
            // The cursor has not been moved for this batch yet, so the returned elements line up
            // with it again.
            Dhi4ResReturnElements(res, firstXri, batch);
            return 0;
        }
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeSGLList: Posted SGL pages: initialXRI: %X: postCount: %d...\n",
            (ULONG)firstXri, (ULONG)batch);
        // Page addresses are set only now that the adapter has accepted them. The virtual and
        // physical addresses use the same offset, and the physical one must equal what
        // Dhi4AbFormatPostSGLPages wrote for the same XRI.
        for (USHORT i = 0; i < batch; i++) {
            Dhi4SglElement* e = &res->sglElements[firstXri + i];
            e->page = range->blockVirtual + offset + (ULONG)i * sglSize;
            e->pagePhysical = physical + (ULONG)i * sglSize;
            e->range = Range;
            e->size = sglSize;
            e->locus = DHI4_LOCUS_PRIMARY;
            InterlockedPushEntrySList(&range->primary, &e->entry);
            InterlockedIncrement(&range->freeCount);
        }
        // Moved only after a successful registration, by exactly the batch size. The check at the
        // top of the loop depends on this.
        extent->sglCursor = (USHORT)(extent->sglCursor + batch);
        registered = (USHORT)(registered + batch);
    }
    // The range's totals are filled in once all batches are through; until then they keep the
    // zeros set by Dhi4AbInitializeSGLPool.
    range->sgeCount = sgeCount;
    range->sglCount = Count;
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbInitializeSGLList: Complete for SGLRange: %d: SGLCount: %d...\n",
                         (ULONG)Range, (ULONG)Count);
    return Count;
}

// Any IRQL; formats Buffer only. The SGL pool's page registration.
ULONG Dhi4AbFormatPostSGLPages(PortObject* Port, PUCHAR Buffer, ULONG64 BlockPhysical,
                               USHORT SgeCount, USHORT FirstXri, USHORT XriCount) {
    UNREFERENCED_PARAMETER(Port);
    // The limit keeps the 16-byte entries within the command. A return of 0 tells the caller that
    // nothing was formatted.
    if (XriCount > DHI4_POST_SGL_PAGES_MAX_XRIS) {
        return 0;
    }
    // The clearing must come before the header and fields are written. It also wipes whatever
    // header the prepare call left in that area, which is why the header is filled in again here.
    CrvSanityZeroMemory(Buffer, DHI4_POST_SGL_PAGES_ZEROED);
    Dhi4SubsystemRequest* header = (Dhi4SubsystemRequest*)Buffer;
    // The command word holds the opcode in its low byte and the subsystem in its high byte, so a
    // word of 0x0102 would give opcode 0x02 and subsystem 0x01.
    header->opcode = (UCHAR)DHI4_SUB_POST_SGL_PAGES;
    header->subsystem = (UCHAR)(DHI4_SUB_POST_SGL_PAGES >> 8);
    header->requestLength = DHI4_SUB_POST_SGL_PAGES_LENGTH;
    FcWriteLe16(Buffer, 16, FirstXri);
    FcWriteLe16(Buffer, 18, XriCount);
    ULONG sglSize = (ULONG)SgeCount * sizeof(Dhi4Sge);
    for (ULONG i = 0; i < XriCount; i++) {
        ULONG64 page0 = BlockPhysical + i * sglSize;
        // Find-adapter refuses uncached memory that would put an SGL across 4 GiB.
        NT_ASSERT((page0 >> 32) == ((page0 + sglSize - 1) >> 32));
        // Entries of 16 bytes follow the first XRI and the count: entry 0 is at offset 20 and
        // entry 2 at offset 52. Each holds two page addresses, low half first.
        PUCHAR entry = Buffer + 20 + 16 * i;
        FcWriteLe32(entry, 0, (ULONG)page0);
        FcWriteLe32(entry, 4, (ULONG)(page0 >> 32));
        // Only an SGL larger than a page needs the second address. It is simply the next physical
        // page, as the block is contiguous. An entry has room for two pages, which bounds the SGL
        // size.
        if (sglSize > DHI4_SGL_PAGE_SIZE) {
            ULONG64 page1 = page0 + DHI4_SGL_PAGE_SIZE;
            FcWriteLe32(entry, 8, (ULONG)page1);
            FcWriteLe32(entry, 12, (ULONG)(page1 >> 32));
        }
    }
    return DHI4_SUB_POST_SGL_PAGES_LENGTH;
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock.
BOOLEAN Dhi4AbInitializeXRIDescPool(PortObject* Port, USHORT FirstXri, USHORT Count) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    ULONG bytes = (ULONG)Count * sizeof(Dhi4XriDescriptor);
    CrvDebugTraceAdapter(
        Port->upperContext,
        "Dhi4AbInitializeXRIDescPool: Initializing Request Descriptor pool: count: %d size: %d bytes...\n",
        (ULONG)Count, bytes);
    // Carved once for the first count; later builds reuse the array and are cut to its capacity.
    if (res->xriDescs == nullptr) {
        res->xriDescs = (Dhi4XriDescriptor*)Dhi4ResCarveNonpaged(Port, bytes);
        if (res->xriDescs == nullptr) {
            CrvDebugTraceAdapter(Port->upperContext,
                                 "Dhi4AbInitializeXRIDescPool: Failed to allocate pool...\n");
            return FALSE;
        }
        res->xriDescCapacity = Count;
    }
    USHORT count = Dhi4ResMin(Count, res->xriDescCapacity);
    CrvSanityZeroMemory(res->xriDescs, res->xriDescCapacity * sizeof(Dhi4XriDescriptor));
    InitializeSListHead(&res->xriPrimary);
    InitializeSListHead(&res->xriSecondary);
    res->xriLocus = DHI4_LOCUS_SECONDARY;
    res->xriDescFirst = FirstXri;
    res->xriDescCount = 0;
    for (USHORT i = 0; i < count; i++) {
        // Takes a request descriptor from the same pool the SGL elements drew on. If it runs dry
        // the pool is just smaller: xriDescCount tells how many were set up, and the routine still
        // returns TRUE.
        RqstDesc* d = Dhi4AbPopFreeXriDesc(Port);
        if (d == nullptr) {
            break;
        }
        Dhi4XriDescriptor* x = &res->xriDescs[i];
        // The XRIs run on from FirstXri, while index is the position in the array. For FirstXri
        // 1024, entry 5 has XRI 1029 and index 5.
        x->xri = (USHORT)(FirstXri + i);
        x->index = i;
        x->locus = DHI4_LOCUS_PRIMARY;
        x->rqst = d;
        // Descriptor and request descriptor refer to each other, like the SGL elements and theirs,
        // but no SGL is set since these XRIs have no registered pages.
        d->xriTag = x->xri;
        d->xriDesc = x;
        InterlockedPushEntrySList(&res->xriPrimary, &x->entry);
        res->xriDescCount++;
    }
    CrvDebugTraceAdapter(
        Port->upperContext,
        "Dhi4AbInitializeXRIDescPool: Initialized XRI Descriptor pool: StartXRI: %X: count: %d...\n",
        (ULONG)FirstXri, res->xriDescCount);
    return TRUE;
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock.
BOOLEAN Dhi4AbInitializeRPIPool(PortObject* Port, USHORT Base, USHORT Count, USHORT Range) {
    // Which RPIs get a descriptor is decided by the RPI extent list and Range, so
    // Dhi4AbCreateRPIExtents must have run before.
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    return Dhi4ResBuildIndexPool(
        Port, &res->rpiPool, sizeof(Dhi4RpiDescriptor), res->rpiExtentList, Base, Count, Range,
        "Dhi4AbInitializeRPIPool: Initializing RPI pool: count: %d size: %d bytes...\n",
        "Dhi4AbInitializeRPIPool: Failed to allocate pool...\n", Dhi4ResSetRpiIndex);
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock.
BOOLEAN Dhi4AbInitializeVPIPool(PortObject* Port, USHORT Base, USHORT Count, USHORT Range) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    return Dhi4ResBuildIndexPool(
        Port, &res->vpiPool, sizeof(Dhi4VpiDescriptor), res->vpiExtentList, Base, Count, Range,
        "Dhi4AbInitializeVPIPool: Initializing VPI pool: count: %d size: %d bytes...\n",
        "Dhi4AbInitializeVPIPool: Failed to allocate pool...\n", Dhi4ResSetVpiIndex);
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock.
BOOLEAN Dhi4AbInitializeVFIPool(PortObject* Port, USHORT Base, USHORT Count, USHORT Range) {
    // If the adapter reported fewer than two VFIs, the extent list holds a single VFI and the free
    // list gets at most that one descriptor.
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    return Dhi4ResBuildIndexPool(
        Port, &res->vfiPool, sizeof(Dhi4VfiDescriptor), res->vfiExtentList, Base, Count, Range,
        "Dhi4AbInitializeVFIPool: Initializing VFI pool: count: %d size: %d bytes...\n",
        "Dhi4AbInitializeVFIPool: Failed to allocate pool...\n", Dhi4ResSetVfiIndex);
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock.
BOOLEAN Dhi4AbInitializeRQBufDescPool(PortObject* Port, USHORT Count) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    // The descriptor array and both DMA blocks are sized for DHI4_RQ_BUFFERS whatever the count,
    // so a later call with another count still fits. A larger count is cut to that number.
    USHORT count = Dhi4ResMin(Count, DHI4_RQ_BUFFERS);
    ULONG bytes = (ULONG)count * sizeof(Dhi4RqBufDesc);
    CrvDebugTraceAdapter(
        Port->upperContext,
        "Dhi4AbInitializeRQBufDescPool: Initializing RQ Buffer Descriptor pool: count: %d size: %d bytes...\n",
        (ULONG)count, bytes);
    if (res->rqBufDescs == nullptr) {
        res->rqBufDescs =
            (Dhi4RqBufDesc*)Dhi4ResCarveNonpaged(Port, DHI4_RQ_BUFFERS * sizeof(Dhi4RqBufDesc));
        if (res->rqBufDescs == nullptr) {
            CrvDebugTraceAdapter(Port->upperContext,
                                 "Dhi4AbInitializeRQBufDescPool: Failed to allocate pool...\n");
            return FALSE;
        }
    }
    CrvSanityZeroMemory(res->rqBufDescs, DHI4_RQ_BUFFERS * sizeof(Dhi4RqBufDesc));
    // The flag keeps a re-initialisation from allocating the DMA blocks again. It is set at the
    // end, after both blocks have been obtained.
    if (!Dhi4ResRqBuffersAllocated(Port)) {
        DhiResourceRequest request;
        CrvSanityZeroMemory(&request, sizeof(request));
        request.size = DHI4_RQ_HEADER_BLOCK_SIZE;
        if (!DhiCommonAllocResource(Port->upperContext, DHI_POOL_UNCACHED, &request)) {
            return FALSE;
        }
        res->rqHeaderBlock = (PUCHAR)request.virtualAddress;
        res->rqHeaderBlockPhysical = ((ULONG64)request.physicalHigh << 32) | request.physicalLow;
        CrvSanityZeroMemory(&request, sizeof(request));
        request.size = DHI4_RQ_DATA_BLOCK_SIZE;
        // The data block is aligned to a page, unlike the header block, which is used at the
        // address the allocation returns.
        if (!Dhi4AbAllocAlignedUncachedMemory(Port, &request)) {
            return FALSE;
        }
        res->rqDataBlock = (PUCHAR)request.virtualAddress;
        res->rqDataBlockPhysical = ((ULONG64)request.physicalHigh << 32) | request.physicalLow;
    }
    CrvSanityInitializeListHead(&res->rqBufFreeList);
    res->rqBufTotalCount = 0;
    res->rqBufFreeCount = 0;
    for (USHORT i = 0; i < count; i++) {
        Dhi4RqBufDesc* d = &res->rqBufDescs[i];
        d->index = i;
        // The same index gives the virtual and the physical address of both buffers, so each pair
        // must keep the same slot size as multiplier.
        d->header = res->rqHeaderBlock + (ULONG)i * DHI4_RQ_HEADER_BUFFER_SIZE;
        d->headerPhysical = res->rqHeaderBlockPhysical + (ULONG)i * DHI4_RQ_HEADER_BUFFER_SIZE;
        d->data = res->rqDataBlock + (ULONG)i * DHI4_RQ_DATA_BUFFER_SIZE;
        d->dataPhysical = res->rqDataBlockPhysical + (ULONG)i * DHI4_RQ_DATA_BUFFER_SIZE;
        // Buffers are cleared on each build, because after a re-initialisation they may still hold
        // frames received earlier.
        CrvSanityZeroMemory(d->header, DHI4_RQ_HEADER_BUFFER_SIZE);
        CrvSanityZeroMemory(d->data, DHI4_RQ_DATA_BUFFER_SIZE);
        CrvSanityInsertTailList(&res->rqBufFreeList, &d->links);
        res->rqBufTotalCount++;
        res->rqBufFreeCount++;
    }
    Dhi4ResSetRqBuffersAllocated(Port);
    return TRUE;
}

// Bring-up at PASSIVE and queue engagement (the discovery DPC, or re-initialisation under the
// adapter lock).
BOOLEAN Dhi4AbAllocAlignedUncachedMemory(PortObject* Port, DhiResourceRequest* Request) {
    ULONG size = Request->size;
    // One extra page leaves room for the rounding, which moves the start by less than a page.
    Request->size = size + DHI4_SGL_PAGE_SIZE;
    if (!DhiCommonAllocResource(Port->upperContext, DHI_POOL_UNCACHED, Request)) {
        // The caller's size is put back on failure too, so the request looks as it did before the
        // call in that field.
        Request->size = size;
        return FALSE;
    }
    ULONG64 physical = ((ULONG64)Request->physicalHigh << 32) | Request->physicalLow;
    // The physical address is the one that is aligned, because that is what the adapter sees. With
    // a page of 0x1000, a block at 0x10000400 moves up by 0xC00 to 0x10001000.
    ULONG64 aligned = ALIGN_UP_BY(physical, DHI4_SGL_PAGE_SIZE);
    // The virtual address moves by the same distance, so that both still name the same byte. The
    // original start is not kept.
    Request->virtualAddress = (PUCHAR)Request->virtualAddress + (aligned - physical);
    Request->physicalLow = (ULONG)aligned;
    Request->physicalHigh = (ULONG)(aligned >> 32);
    // The caller sees the size it asked for; the slack around the aligned block is not reported.
    Request->size = size;
    return TRUE;
}
