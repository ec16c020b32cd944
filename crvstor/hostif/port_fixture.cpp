// Test support for the host-interface unit tests (see port_fixture.h).
#include "crvstor/hostif/port_fixture.h"

#include <cstring>

#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "platform/host/mmio.h"
#include "platform/host/pool.h"

namespace crv::testing {

namespace {

constexpr size_t kPortAlignment = CRV_OBJECT_POOL_ALIGNMENT;
constexpr ULONG kPcbSize = 4096;
constexpr ULONG kHostMailboxOffset = 128;  // the host mailbox sits at PCB + 128

}  // namespace

void DhiPortTest::BuildPort(PortOptions options) {
    std::memset(&DhiDriver, 0, sizeof(DhiDriver));
    CrvDeviceExtension* a = adapter();
    ASSERT_NE(a, nullptr);

    // The regions find-adapter obtains: the main pool and uncached memory for DMA.
    ASSERT_EQ(StorPortAllocatePool(a, options.mainPoolSize, CRV_POOL_TAG, &mainPool_), STOR_STATUS_SUCCESS);
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    high.QuadPart = -1;
    ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(a, options.uncachedSize, low, high, boundary,
                                                                MmCached, 0, &uncached_),
              STOR_STATUS_SUCCESS);
    mainPoolSize_ = options.mainPoolSize;
    uncachedSize_ = options.uncachedSize;
    ULONG contiguous = 0;
    uncachedPhysical_ = static_cast<uint64_t>(StorPortGetPhysicalAddress(a, nullptr, uncached_, &contiguous).QuadPart);
    ASSERT_GE(contiguous, options.uncachedSize);
    a->mainPool = mainPool_;
    a->mainPoolSize = mainPoolSize_;
    a->uncachedExtension = uncached_;
    a->uncachedSize = uncachedSize_;
    a->uncachedPhysical = uncachedPhysical_;
    ASSERT_TRUE(DhiCommonInitialize(a, mainPool_, uncached_, mainPoolSize_, uncachedSize_, uncachedPhysical_));

    // The port object as a DHI-2/3 constructor lays it out before the adapter is brought up.
    portMemory_.reset(new uint8_t[sizeof(Dhi23PortObject) + kPortAlignment]());
    auto base = reinterpret_cast<uintptr_t>(portMemory_.get());
    port23_ = reinterpret_cast<Dhi23PortObject*>((base + kPortAlignment - 1) & ~(kPortAlignment - 1));
    PortObject* p = &port23_->common;
    p->dhiLevel = DHI_LEVEL_2;
    p->upperContext = a;
    p->portNumber = DhiCommonGetPortHeader()->nextPortNumber;
    p->targetMode = options.targetMode;
    p->ring0MapLimit = options.targetMode ? DHI_MAP_LIMIT_TARGET_MODE : 0;
    p->elsPoolSize = options.numElsContext;
    p->fcpPoolSize = options.numFcpContext;
    p->genPoolSize = options.numGenContext;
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
    CrvSanityInitializeListHead(&p->mbxPendingQueue);
    CrvSanityInitializeListHead(&p->mbxFreeList);
    DhiCommonInitIoTagList(p);
    DhiCommonInitTrackingList(p);
    ASSERT_TRUE(DhiCommonInitMbxContextQueue(p));
    for (unsigned i = 0; i < DHI_MAX_RINGS; ++i) p->ringTypes[i] = DHI_RING_TYPE_NONE;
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
            ASSERT_TRUE(DhiCommonInitIocbContextPool(r, DhiCommonGetPoolSizeByType(p, ordinal)));
        }
        p->ringCount = DHI_MAX_RINGS;
    }
    a->portObject = p;
}

void DhiPortTest::TearDown() {
    CrvDeviceExtension* a = adapter();
    for (void* window : windows_) host.mmio().unmap(window);
    windows_.clear();
    if (port23_ != nullptr) DhiCommonReleaseDynRes(&port23_->common);
    if (a != nullptr) {
        a->portObject = nullptr;
        if (uncached_ != nullptr) StorPortFreeContiguousMemorySpecifyCache(a, uncached_, uncachedSize_, MmCached);
        if (mainPool_ != nullptr) StorPortFreePool(a, mainPool_);
    }
    uncached_ = mainPool_ = nullptr;
    std::memset(&DhiDriver, 0, sizeof(DhiDriver));
    CrvAdapterTest::TearDown();
}

bool DhiPortTest::InMainPool(const void* p, size_t size) const {
    auto begin = static_cast<const uint8_t*>(mainPool_);
    auto at = static_cast<const uint8_t*>(p);
    return at >= begin && at + size <= begin + mainPoolSize_;
}

bool DhiPortTest::InUncached(const void* p, size_t size) const {
    auto begin = static_cast<const uint8_t*>(uncached_);
    auto at = static_cast<const uint8_t*>(p);
    return at >= begin && at + size <= begin + uncachedSize_;
}

size_t DhiPortTest::PoolBlocks() {
    return host.pool().outstanding(kDriverName).size();
}

sim::fixtures::Dhi23ScriptModel& DhiPortTest::AttachModel() {
    model_ = sim::fixtures::Dhi23ScriptModel::attach(host);
    sim::PciFunction& fn = model_->function();
    void* memory = host.mmio().map(fn, 0, 0, sim::fixtures::Dhi23ScriptModel::kMemorySize, false, kDriverName);
    void* registers = host.mmio().map(fn, 1, 0, DHI_REG_BLOCK_SIZE, false, kDriverName);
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
    port()->hostMailbox = pcb + kHostMailboxOffset;
    port23_->mailboxInHostMemory = 1;
    adapter()->ioState.hostMailbox = port()->hostMailbox;
    hostMailboxPhysical_ = physical + kHostMailboxOffset;
    if (model_ != nullptr) model_->set_host_mailbox(hostMailboxPhysical_);
}

}  // namespace crv::testing
