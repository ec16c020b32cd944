// Test support for the host-interface unit tests (see port_fixture.h).
#include "crvstor/hostif/port_fixture.h"

#include <cstring>

#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "platform/host/mmio.h"
#include "platform/host/pool.h"

namespace crv::testing {

namespace {

// Builds a working port object on top of simulated host services and takes it down again.
// BuildPort obtains the memory regions, hands them to the pool code, fills in a zeroed port and
// then creates the rings, whose memory comes from those pools. AttachModel and UseHostMailbox are
// optional additions to a built port; when both are wanted, AttachModel goes first, because the
// mailbox address is passed to the model only if one is already attached. TearDown undoes this in
// dependency order, with the regions released after everything that lives in them.
constexpr size_t kPortAlignment = CRV_OBJECT_POOL_ALIGNMENT;
constexpr ULONG kPcbSize = 4096;
constexpr ULONG kHostMailboxOffset = 128;  // the host mailbox sits at PCB + 128

// The end is exclusive: in a 100-byte region, 10 bytes at offset 90 fit (100 <= 100), but 11 do
// not.
bool InRegion(const void* region, size_t regionSize, const void* p, size_t size) {
    auto begin = static_cast<const uint8_t*>(region);
    auto at = static_cast<const uint8_t*>(p);
    return at >= begin && at + size <= begin + regionSize;
}

}  // namespace

bool AdapterRegions::InMainPool(const void* p, size_t size) const {
    return InRegion(mainPool, mainPoolSize, p, size);
}

bool AdapterRegions::InUncached(const void* p, size_t size) const {
    return InRegion(uncached, uncachedSize, p, size);
}

// Returns void because the ASSERT macros leave by a plain return. Callers therefore learn of a
// failure through ASSERT_NO_FATAL_FAILURE, not a result.
void ObtainAdapterRegions(CrvDeviceExtension* Adapter, ULONG MainPoolSize, ULONG UncachedSize,
                          AdapterRegions* Regions) {
    CrvDeviceExtension* a = Adapter;
    ASSERT_EQ(StorPortAllocatePool(a, MainPoolSize, CRV_POOL_TAG, &Regions->mainPool),
              STOR_STATUS_SUCCESS);
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    // Sets all 64 bits, so there is no upper limit on the physical address.
    high.QuadPart = -1;
    ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(a, UncachedSize, low, high, boundary,
                                                               MmCached, 0, &Regions->uncached),
              STOR_STATUS_SUCCESS);
    // The sizes are recorded before the remaining checks, so ReleaseAdapterRegions can free the
    // memory with the right size even if one of them fails.
    Regions->mainPoolSize = MainPoolSize;
    Regions->uncachedSize = UncachedSize;
    ULONG contiguous = 0;
    Regions->uncachedPhysical = static_cast<uint64_t>(
        StorPortGetPhysicalAddress(a, nullptr, Regions->uncached, &contiguous).QuadPart);
    // A single base address is recorded for the whole region, so the physical run must cover all
    // of it.
    ASSERT_GE(contiguous, UncachedSize);
    a->mainPool = Regions->mainPool;
    a->mainPoolSize = Regions->mainPoolSize;
    a->uncachedExtension = Regions->uncached;
    a->uncachedSize = Regions->uncachedSize;
    a->uncachedPhysical = Regions->uncachedPhysical;
    ASSERT_TRUE(DhiCommonInitialize(a, Regions->mainPool, Regions->uncached, Regions->mainPoolSize,
                                    Regions->uncachedSize, Regions->uncachedPhysical));
}

void ReleaseAdapterRegions(CrvDeviceExtension* Adapter, AdapterRegions* Regions) {
    // The null checks allow for a region that was never obtained, and emptying the record at the
    // end makes a second call harmless. Size and cache type must match the allocation.
    if (Regions->uncached != nullptr) {
        StorPortFreeContiguousMemorySpecifyCache(Adapter, Regions->uncached, Regions->uncachedSize,
                                                 MmCached);
    }
    if (Regions->mainPool != nullptr)
        StorPortFreePool(Adapter, Regions->mainPool);
    *Regions = AdapterRegions{};
}

// Over-allocates by one alignment unit and rounds the start up; with an alignment of 16, 0x1008
// would become 0x1010. The mask requires a power of two. Storage keeps ownership, so the returned
// pointer must not be freed and is valid only while Storage holds the array.
uint8_t* AllocatePortMemory(std::unique_ptr<uint8_t[]>* Storage, size_t Size) {
    Storage->reset(new uint8_t[Size + kPortAlignment]());
    auto base = reinterpret_cast<uintptr_t>(Storage->get());
    return reinterpret_cast<uint8_t*>((base + kPortAlignment - 1) & ~(kPortAlignment - 1));
}

void AllocateBootstrapRegion(CrvDeviceExtension* Adapter, Dhi4PortObject* Port,
                             uint64_t* Physical) {
    DhiResourceRequest request{};
    request.size = DHI4_BOOTSTRAP_REGION_SIZE;
    ASSERT_TRUE(DhiCommonAllocResource(Adapter, DHI_POOL_UNCACHED, &request));
    Port->bootstrapMailbox = request.virtualAddress;
    Port->bootstrapPhysicalLow = request.physicalLow;
    Port->bootstrapPhysicalHigh = request.physicalHigh;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 0x3 and low 0x12345000 give 0x312345000.
    if (Physical != nullptr)
        *Physical = (uint64_t{request.physicalHigh} << 32) | request.physicalLow;
}

void DhiPortTest::BuildPort(PortOptions options) {
    // The driver record is global and outlives a test. It is cleared before DhiCommonInitialize
    // runs, so that nothing set up there is wiped.
    std::memset(&DhiDriver, 0, sizeof(DhiDriver));
    CrvDeviceExtension* a = adapter();
    ASSERT_NE(a, nullptr);
    // An ASSERT in a called function ends just that function; this wrapper makes BuildPort stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(
        ObtainAdapterRegions(a, options.mainPoolSize, options.uncachedSize, &regions_));

    // The port object as a DHI-2/3 constructor lays it out before the adapter is brought up.
    port23_ = reinterpret_cast<Dhi23PortObject*>(
        AllocatePortMemory(&portMemory_, sizeof(Dhi23PortObject)));
    PortObject* p = &port23_->common;
    p->dhiLevel = DHI_LEVEL_2;
    p->upperContext = a;
    p->portNumber = DhiCommonGetPortHeader()->nextPortNumber;
    p->targetMode = options.targetMode;
    p->ring0MapLimit = options.targetMode ? DHI_MAP_LIMIT_TARGET_MODE : 0;
    // The pool sizes and targetMode must be set before the ring loop, where
    // DhiCommonGetPoolSizeByType reads them.
    p->elsPoolSize = options.numElsContext;
    p->fcpPoolSize = options.numFcpContext;
    p->genPoolSize = options.numGenContext;
    port23_->dhi3Resources = options.dhi3Resources ? 1 : 0;
    p->ops.UpperEventCallback = CrvBridgeReportDhiError;
    p->ops.IssueMbCommand = Dhi23AbPortSubmitMbCommand;
    p->ops.AllocateVFI = DhiCommonReturnZero;
    p->ops.FreeVFI = DhiCommonReturnTrue;
    p->ops.AllocateVPI = DhiCommonReturnZero;
    p->ops.FreeVPI = DhiCommonReturnTrue;
    p->ops.AllocateRPI = DhiCommonReturnZero;
    p->ops.FreeRPI = DhiCommonReturnTrue;
    p->ops.AllocateXRI = DhiCommonReturnZero;
    p->ops.FreeXRI = DhiCommonReturnTrue;
    DhiCommonInstallAllocateAdapter(p);
    // The port's memory is merely zeroed, which is not an initialised list head, so both heads are
    // set up before the mailbox context pool is built.
    CrvSanityInitializeListHead(&p->mbxPendingQueue);
    CrvSanityInitializeListHead(&p->mbxFreeList);
    DhiCommonInitIoTagList(p);
    DhiCommonInitTrackingList(p);
    ASSERT_TRUE(DhiCommonInitMbxContextQueue(p));
    // Zero is a real ring type here, so unused slots need an explicit NONE. Without buildRings
    // they all stay that way and ring lookup finds nothing.
    for (unsigned i = 0; i < DHI_MAX_RINGS; ++i)
        p->ringTypes[i] = DHI_RING_TYPE_NONE;
    if (options.buildRings) {
        for (UCHAR ordinal = 0; ordinal < DHI_MAX_RINGS; ++ordinal) {
            DhiResourceRequest request{};
            request.size = sizeof(RingObject);
            ASSERT_TRUE(DhiCommonAllocResource(a, DHI_POOL_NONPAGED, &request));
            auto* r = static_cast<RingObject*>(request.virtualAddress);
            std::memset(r, 0, sizeof(*r));
            r->ordinal = ordinal;
            r->type = ordinal;
            r->ops.port = p;
            CrvSanityInitializeListHead(&r->resetList);
            CrvSanityInitializeListHead(&r->waitQueue);
            CrvSanityInitializeListHead(&r->freeList);
            p->rings[ordinal] = r;
            p->ringTypes[ordinal] = ordinal;
            // With default options the four pools get 8, 128, 128 and 128 contexts. The ring's
            // port pointer and lists are in place before its pool is built.
            ASSERT_TRUE(DhiCommonInitIocbContextPool(r, DhiCommonGetPoolSizeByType(p, ordinal)));
        }
        p->ringCount = DHI_MAX_RINGS;
    }
    a->portObject = p;
}

// Also runs after a failed BuildPort, hence the null checks. Dynamic resources go before the
// regions, because the port's allocations were cut from them.
void DhiPortTest::TearDown() {
    CrvDeviceExtension* a = adapter();
    for (void* window : windows_)
        host.mmio().unmap(window);
    windows_.clear();
    if (port23_ != nullptr)
        DhiCommonReleaseDynRes(&port23_->common);
    if (a != nullptr) {
        a->portObject = nullptr;
        ReleaseAdapterRegions(a, &regions_);
    }
    regions_ = AdapterRegions{};
    std::memset(&DhiDriver, 0, sizeof(DhiDriver));
    CrvAdapterTest::TearDown();
}

// Counts blocks still outstanding under the driver's name, not bytes.
size_t DhiPortTest::PoolBlocks() {
    return host.pool().outstanding(kDriverName).size();
}

// Needs a port from BuildPort, since it stores the mapped windows in it. The adapter memory and
// mailbox pointers share one window, so the mailbox starts at offset 0 of that memory.
sim::fixtures::Dhi23ScriptModel& DhiPortTest::AttachModel() {
    model_ = sim::fixtures::Dhi23ScriptModel::attach(host);
    sim::PciFunction& fn = model_->function();
    void* memory =
        host.mmio().map(fn, 0, 0, sim::fixtures::Dhi23ScriptModel::kMemorySize, false, kDriverName);
    void* registers = host.mmio().map(fn, 1, 0, DHI_REG_BLOCK_SIZE, false, kDriverName);
    // TearDown unmaps what is listed here. The assignment replaces the list, so call this once per
    // test.
    windows_ = {memory, registers};
    port23_->registers = static_cast<PULONG>(registers);
    port23_->adapterMemory = static_cast<PULONG>(memory);
    port23_->adapterMailbox = static_cast<PULONG>(memory);
    adapter()->dhi23Range0 = memory;
    adapter()->dhi23Range1 = registers;
    return *model_;
}

void DhiPortTest::UseHostMailbox() {
    DhiResourceRequest request{};
    request.size = kPcbSize;
    ASSERT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request));
    auto* pcb = static_cast<uint8_t*>(request.virtualAddress);
    std::memset(pcb, 0, kPcbSize);
    uint64_t physical = (uint64_t{request.physicalHigh} << 32) | request.physicalLow;
    // The virtual and physical addresses must move by the same offset: a block at physical
    // 0x312340000 puts the mailbox at 0x312340080.
    port()->hostMailbox = pcb + kHostMailboxOffset;
    port23_->mailboxInHostMemory = 1;
    adapter()->ioState.hostMailbox = port()->hostMailbox;
    hostMailboxPhysical_ = physical + kHostMailboxOffset;
    if (model_ != nullptr)
        model_->set_host_mailbox(hostMailboxPhysical_);
}

}  // namespace crv::testing
