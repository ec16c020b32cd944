// DHI-4 resource extents and pools: the XRI split and extents (cut from READ_CONFIG, or reserved
// from the Corvane model), the pools and the SGL page registration against the model, and the
// allocate, free and lookup operations on a port built by hand (a zeroed Dhi4PortObject on a
// shell adapter, register pointers on the model's mapped BARs, READ_CONFIG copies as the
// bring-up keeps them).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/hostif/port_fixture.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/byte_order.h"
#include "platform/host/mmio.h"
#include "platform/host/pci.h"
#include "sim/corvane/dhi4_adapter.h"

namespace crv::testing {
namespace {

// The exhaustion test asks how much of each region is left instead of computing it from these
// sizes, so they may grow without touching that test.
constexpr ULONG kMainPoolSize = 4 * 1024 * 1024;
constexpr ULONG kUncachedSize = 16 * 1024 * 1024;

// Build puts the base and count fields into both the model's configuration and the READ_CONFIG
// copy, so that the driver and the model agree on which indexes exist. The defaults give 600 XRIs
// on IFType 2, which split into 344 posted and 256 unposted; many expected numbers below rest on
// that split, so changing a default changes them too.
struct PortSetup {
    uint8_t ifType = 2;
    uint8_t configScale = 4;
    uint16_t xriBase = 0, xriCount = 600;
    uint16_t rpiBase = 0, rpiCount = 512;
    uint16_t vpiBase = 0, vpiCount = 64;
    uint16_t vfiBase = 0, vfiCount = 16;
    // These go into the GET_DHI4_PARAMETERS copy alone. A zero makes the driver derive the lookup
    // range as twice the count plus one (344 posted XRIs give 689), while a non-zero maximum gives
    // that maximum plus one (700 gives 701).
    uint16_t physXriMax = 0, physRpiMax = 0, physVpiMax = 0, physVfiMax = 0;
    bool resourceExtents = false;
    uint16_t extentCount = 8, extentSize = 64;
};

// Holds one port and the model adapter behind it. A test calls Build first, since port() and res()
// reach through port_, which is null until then. It then either runs BuildPools or calls the
// extent and pool builders one by one when it must change something between them. Afterwards it
// compares three views of the outcome: the driver's own state through res(), what the model
// recorded, and the trace text.
class Dhi4ResourceTest : public CrvAdapterTest {
  protected:
    // Steps back through what Build did. The register windows go first and the dynamic resources
    // are released while the port still exists. The adapter's pointer to the port is cleared
    // before the regions are given back, and the base class runs last because the steps before it
    // still use host and adapter(). The null checks cover a Build that stopped at an early
    // assertion, before port_ or model_ was set.
    void TearDown() override {
        for (void* window : windows_)
            host.mmio().unmap(window);
        windows_.clear();
        if (port_ != nullptr)
            DhiCommonReleaseDynRes(port());
        CrvDeviceExtension* a = adapter();
        if (a != nullptr) {
            a->portObject = nullptr;
            ReleaseAdapterRegions(a, &regions_);
        }
        if (model_ != nullptr)
            model_->attach_port(nullptr);
        std::memset(&DhiDriver, 0, sizeof(DhiDriver));
        CrvAdapterTest::TearDown();
    }

    // The port as the constructor leaves it before the pools are built: resource pools, registers,
    // the bootstrap mailbox and the QZ pool, a ready adapter behind it, and the READ_CONFIG and
    // GET_DHI4_PARAMETERS copies filled from `setup`.
    void Build(PortSetup setup = {}) {
        setup_ = setup;
        CommonRing();  // installed before the first trace line
        // DhiDriver is a global that outlives the fixture, so it is cleared both here and in
        // TearDown to keep one test's state out of the next.
        std::memset(&DhiDriver, 0, sizeof(DhiDriver));
        CrvDeviceExtension* a = adapter();
        ASSERT_NO_FATAL_FAILURE(ObtainAdapterRegions(a, kMainPoolSize, kUncachedSize, &regions_));
        // portMemory_ owns the bytes and port_ merely points into them, so port_ must not be freed
        // on its own.
        port_ = reinterpret_cast<Dhi4PortObject*>(
            AllocatePortMemory(&portMemory_, sizeof(Dhi4PortObject)));
        PortObject* p = port();
        p->dhiLevel = DHI_LEVEL_4;
        p->upperContext = a;
        p->configScale = setup.configScale;
        port_->ifType = setup.ifType;
        // A zeroed list head is not an empty list: an empty one points at itself in both
        // directions. Without these three calls the first insertion would follow a null link.
        CrvSanityInitializeListHead(&port_->loopbackRecords);
        CrvSanityInitializeListHead(&p->mbxPendingQueue);
        CrvSanityInitializeListHead(&p->mbxFreeList);
        a->portObject = p;

        sim::corvane::Dhi4Config config;
        config.if_type = setup.ifType;
        config.xri_base = setup.xriBase;
        config.xri_count = setup.xriCount;
        config.rpi_base = setup.rpiBase;
        config.rpi_count = setup.rpiCount;
        config.vpi_base = setup.vpiBase;
        config.vpi_count = setup.vpiCount;
        config.vfi_base = setup.vfiBase;
        config.vfi_count = setup.vfiCount;
        config.resource_extents = setup.resourceExtents;
        config.extent_count = setup.extentCount;
        config.extent_size = setup.extentSize;
        model_ = sim::corvane::add_dhi4_adapter(host, config);
        sim::PciFunction& fn = *model_->function();
        // The memory bit makes the PCI function answer on its BARs and the bus-master bit lets it
        // reach host memory, so this comes before the windows are mapped and before a command uses
        // a DMA buffer.
        fn.config_write(sim::pcicfg::kCommand, 2,
                        sim::pcicfg::kCommandMemory | sim::pcicfg::kCommandBusMaster);
        // Window n is PCI BAR 2n, so the three windows are BARs 0, 2 and 4. IFType 2 stops after
        // the first one. IFType 0 needs the other two, because its semaphore lies in window 1 and
        // its bootstrap mailbox in window 2.
        for (int bar = 0; bar < 3; ++bar) {
            if (setup.ifType == 2 && bar > 0)
                break;
            void* window = host.mmio().map(fn, 2 * bar, 0, 0x1000, false, kDriverName);
            ASSERT_NE(window, nullptr);
            windows_.push_back(window);
            port_->bars[bar] = static_cast<PUCHAR>(window);
        }
        Dhi4Registers& r = port_->registers;
        // IFType 0 gets no port status or control pointer. Both stay null in the zeroed port, and
        // WaitReady takes a null portStatus as the sign to skip the port initialise step.
        if (setup.ifType == 0) {
            r.semaphore = reinterpret_cast<PULONG>(port_->bars[1] + DHI4_IF0_SEMAPHORE);
            r.bootstrapMailbox =
                reinterpret_cast<PULONG>(port_->bars[2] + DHI4_IF0_BOOTSTRAP_MAILBOX);
        } else {
            r.semaphore = reinterpret_cast<PULONG>(port_->bars[0] + DHI4_IF2_SEMAPHORE);
            r.bootstrapMailbox =
                reinterpret_cast<PULONG>(port_->bars[0] + DHI4_IF2_BOOTSTRAP_MAILBOX);
            r.portStatus = reinterpret_cast<PULONG>(port_->bars[0] + DHI4_IF2_PORT_STATUS);
            r.portControl = reinterpret_cast<PULONG>(port_->bars[0] + DHI4_IF2_PORT_CONTROL);
        }
        ASSERT_NO_FATAL_FAILURE(AllocateBootstrapRegion(a, port_));
        // The order matters: the context queue must exist before a context can be taken from it,
        // and the register pointers must be set before WaitReady polls them. The context needs its
        // DMA buffer because the extent and SGL page commands carry their bodies outside the
        // mailbox entry.
        ASSERT_TRUE(Dhi4AbInitQZMbxContextQueue(p));
        ASSERT_EQ(Dhi4AbAllocQZMbxContext(p, &qz_), STATUS_SUCCESS);
        ASSERT_TRUE(qz_->hasDmaBuffer);
        ASSERT_TRUE(WaitReady());

        // The copy starts at DHI4_READ_CONFIG_COPY_BASE within the mailbox entry, not at its first
        // byte, so each field offset is reduced by that base. Values are stored little-endian
        // whatever the host's byte order.
        uint8_t* rc = port_->readConfigCopy;
        auto rc16 = [&](ULONG mqeOffset, uint16_t v) {
            sim::put_le16(rc, mqeOffset - DHI4_READ_CONFIG_COPY_BASE, v);
        };
        // This flag chooses the path in Dhi4AbInitializeResourceExtents: clear, the extents are
        // cut from the bases and counts below; set, they are reserved from the model by command.
        sim::put_le32(rc, DHI4_RC_EXTENTS_WORD - DHI4_READ_CONFIG_COPY_BASE,
                      setup.resourceExtents ? DHI4_RC_EXTENTS_IN_USE : 0);
        rc16(DHI4_RC_XRI_BASE, setup.xriBase);
        rc16(DHI4_RC_XRI_COUNT, setup.xriCount);
        rc16(DHI4_RC_RPI_BASE, setup.rpiBase);
        rc16(DHI4_RC_RPI_COUNT, setup.rpiCount);
        rc16(DHI4_RC_VPI_BASE, setup.vpiBase);
        rc16(DHI4_RC_VPI_COUNT, setup.vpiCount);
        rc16(DHI4_RC_VFI_BASE, setup.vfiBase);
        rc16(DHI4_RC_VFI_COUNT, setup.vfiCount);
        // Fixed at 16 whatever the setup says; the channel token tests overwrite it after Build.
        rc16(DHI4_RC_WQ_COUNT, 16);
        uint8_t* gp = port_->parametersCopy;
        sim::put_le16(gp, DHI4_GP_PHYS_XRI_MAX - DHI4_PARAMETERS_COPY_BASE, setup.physXriMax);
        sim::put_le16(gp, DHI4_GP_PHYS_RPI_MAX - DHI4_PARAMETERS_COPY_BASE, setup.physRpiMax);
        sim::put_le16(gp, DHI4_GP_PHYS_VPI_MAX - DHI4_PARAMETERS_COPY_BASE, setup.physVpiMax);
        sim::put_le16(gp, DHI4_GP_PHYS_VFI_MAX - DHI4_PARAMETERS_COPY_BASE, setup.physVfiMax);
    }

    // The port-status and semaphore protocol a reset runs, done here so that the pools are
    // tested on their own: port initialise, then ready for the bootstrap mailbox.
    bool WaitReady() {
        CrvDeviceExtension* a = adapter();
        Dhi4Registers& r = port_->registers;
        // Gives up after 1,200,000 passes of 50 microseconds, that is 60 seconds of stalling. The
        // condition is tested before the stall, so a port that is ready at once costs no delay.
        auto poll = [&](auto done) {
            for (int i = 0; i < 1200000; ++i) {
                if (done())
                    return true;
                StorPortStallExecution(50);
            }
            return false;
        };
        // The port must report ready before it is told to initialise, and then ready again before
        // the semaphore below means anything. A timeout at either wait makes Build fail its
        // assertion.
        if (r.portStatus != nullptr) {
            if (!poll([&] {
                    return (StorPortReadRegisterUlong(a, r.portStatus) & DHI4_PORT_STATUS_READY) !=
                           0;
                }))
                return false;
            StorPortWriteRegisterUlong(a, r.portControl, DHI4_PORT_CONTROL_INITIALIZE);
            if (!poll([&] {
                    return (StorPortReadRegisterUlong(a, r.portStatus) & DHI4_PORT_STATUS_READY) !=
                           0;
                }))
                return false;
        }
        // The low 16 bits of the semaphore hold the start-up stage and bit 0 of the bootstrap
        // mailbox says that it can take a command. Both must hold in the same pass. For IFType 0
        // this is the whole wait.
        return poll([&] {
            return (StorPortReadRegisterUlong(a, r.semaphore) & 0xFFFF) ==
                       DHI4_POST_STAGE_ARMFW_READY &&
                   (StorPortReadRegisterUlong(a, r.bootstrapMailbox) & 1) != 0;
        });
    }

    // What the adapter initialisation does here: extents, then every pool.
    bool BuildPools() {
        // The pools are sized and numbered from the extents, so the extents come first. That call
        // reports nothing here: an extent kind that failed shows up as an empty list, and the
        // returned value speaks for the pools alone.
        Dhi4AbInitializeResourceExtents(port(), qz_);
        return Dhi4AbInitializeResourcePools(port(), qz_);
    }

    PortObject* port() { return &port_->common; }
    Dhi4ResourceState& res() { return port_->resources; }
    bool Traced(const std::string& text) { return CommonRing().contains(text); }
    unsigned ListLength(Dhi4ExtentDescriptor* list) {
        unsigned n = 0;
        for (; list != nullptr; list = list->next)
            ++n;
        return n;
    }
    // A pool context of ring `type` laid out by the DHI-4 builder, for the exchange operations.
    IocbContext* NewContext(UCHAR iocbType, USHORT sgeCount) {
        // contexts_ owns the context through a pointer of its own, so the returned address stays
        // valid when the vector grows and until the fixture is destroyed. That matters because
        // exchange descriptors and work queue lists keep pointers to contexts. Fields not set here
        // are zero, among them ownSgl.
        contexts_.push_back(std::make_unique<IocbContext>());
        IocbContext* c = contexts_.back().get();
        std::memset(c, 0, sizeof(*c));
        c->port = port();
        c->IocbType = iocbType;
        c->sgeCount = sgeCount;
        return c;
    }

    PortSetup setup_;
    Dhi4PortObject* port_ = nullptr;
    QZMbxContext* qz_ = nullptr;
    std::shared_ptr<sim::corvane::Dhi4Adapter> model_;

  private:
    AdapterRegions regions_;
    std::unique_ptr<uint8_t[]> portMemory_;
    std::vector<void*> windows_;
    std::vector<std::unique_ptr<IocbContext>> contexts_;
};

// ---- the XRI split and the extents ----

struct SplitCase {
    uint8_t ifType;
    uint8_t configScale;
    uint16_t count;
    uint16_t posted;
    uint16_t unposted;
};

class Dhi4XriSplitTest : public Dhi4ResourceTest,
                         public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Dhi4XriSplitTest, ReadConfigXriCountSplitsIntoPostedAndUnposted) {
    const SplitCase& c = GetParam();
    PortSetup setup;
    setup.ifType = c.ifType;
    setup.configScale = c.configScale;
    setup.xriCount = c.count;
    Build(setup);
    Dhi4AbInitializeResourceExtents(port(), qz_);
    EXPECT_EQ(res().xriPosted, c.posted);
    EXPECT_EQ(res().xriUnposted, c.unposted);
    // The port's maximum XRI follows the posted count alone; the unposted XRIs are not part of it.
    EXPECT_EQ(port()->maxXri, c.posted);
    // Eight equal extents of the posted XRIs from the base; the range is twice the count + 1.
    ASSERT_EQ(ListLength(res().xriExtentList), 8u);
    // With 600 XRIs, 344 posted make extents of 43 and the last one starts at 301. With 511 posted
    // the extents hold 63 each, the last starts at 441, and the 7 XRIs from 504 up belong to no
    // extent.
    EXPECT_EQ(res().xriExtents[7].base, 7 * (c.posted / 8));
    EXPECT_EQ(res().xriExtents[7].count, c.posted / 8);
    EXPECT_EQ(res().xriRange, 2 * c.posted + 1);
}

// On IFType 2 and 6 the larger counts keep at least 256 XRIs unposted, with posted capped at 1,024
// and unposted at 2,048: 600 gives 344 and 256, 2,000 gives 1,024 and 976, and 4,000 gives 1,024
// and 2,048 with the rest unused. A count of 511 stays wholly posted. IFType 0 has no unposted
// XRIs, and its posted cap follows the scale: 512 for scale 0 and 1,024 for scale 1.
INSTANTIATE_TEST_SUITE_P(
    Splits, Dhi4XriSplitTest,
    ::testing::Values(SplitCase{2, 4, 600, 344, 256}, SplitCase{2, 4, 4000, 1024, 2048},
                      SplitCase{2, 4, 511, 511, 0}, SplitCase{2, 4, 1024, 768, 256},
                      SplitCase{6, 4, 2000, 1024, 976}, SplitCase{0, 0, 600, 512, 0},
                      SplitCase{0, 1, 2000, 1024, 0}),
    [](const ::testing::TestParamInfo<SplitCase>& info) {
        const SplitCase& c = info.param;
        return "IfType" + std::to_string(c.ifType) + "_Scale" + std::to_string(c.configScale) +
               "_" + std::to_string(c.count) + "Xris";
    });

TEST_F(Dhi4ResourceTest, ExtentsAreCutFromReadConfigAndLimitsDerived) {
    PortSetup setup;
    setup.rpiBase = 0x10;
    setup.rpiCount = 2000;
    setup.vpiCount = 300;
    setup.vfiCount = 1;
    setup.physXriMax = 700;
    Build(setup);
    Dhi4AbInitializeResourceExtents(port(), qz_);
    // RPIs capped at 1,024 for the extents, the port's maximum RPI as READ_CONFIG gives it.
    EXPECT_EQ(res().rpiCount, 1024);
    EXPECT_EQ(port()->maxRpi, 2000);
    ASSERT_EQ(ListLength(res().rpiExtentList), 2u);
    // New extents are linked in at the head, so the list runs opposite to creation order and its
    // head is the second extent, at 0x210. Code that needs creation order uses the array, as the
    // XRI checks do with xriExtents.
    EXPECT_EQ(res().rpiExtentList->base, 0x10 + 512);  // newest first
    EXPECT_EQ(res().rpiExtentList->count, 512);
    // Two limits come from the one count of 300: maxVpiCount is capped at 256, while maxVpi keeps
    // the reported value.
    EXPECT_EQ(port()->maxVpiCount, 256);
    EXPECT_EQ(res().maxVpi, 300);
    EXPECT_EQ(res().xriRange, 701);  // the physical maximum + 1
    EXPECT_EQ(res().vpiRange, 601);
    // One VFI: a single adjusted extent of one.
    ASSERT_EQ(ListLength(res().vfiExtentList), 1u);
    EXPECT_EQ(res().vfiExtentList->count, 1);
    EXPECT_TRUE(
        Traced("Dhi4AbCreateVFIExtents: Adjusting VFI extent: base: 0: count: 1: extentId: 0..."));
    EXPECT_TRUE(Traced(
        "Dhi4AbInitializeResourceExtents: Using READ_CONFIG4 data: MaxXRIRange: 701: MaxRPIRange: 2049: MaxVFIRange: 3: MaxVPIRange: 601..."));
    // The membership test includes the extent's base and excludes the number just below it, so a
    // base other than zero is honoured.
    EXPECT_TRUE(Dhi4AbIsExtentRPI(port(), 0x10));
    EXPECT_FALSE(Dhi4AbIsExtentRPI(port(), 0x0F));
    EXPECT_TRUE(Dhi4AbIsExtentVPI(port(), 149));
    EXPECT_FALSE(Dhi4AbIsExtentVPI(port(), 300));  // 2 x 150: the remainder is unused
}

struct ExtentCapCase {
    uint16_t reported;
    unsigned xri, rpi, vfi, vpi;
};

class Dhi4ExtentCapTest : public Dhi4ResourceTest,
                          public ::testing::WithParamInterface<ExtentCapCase> {};

TEST_P(Dhi4ExtentCapTest, ResourceExtentsAreReservedFromTheAdapterWithinTheTables) {
    const ExtentCapCase& c = GetParam();
    PortSetup setup;
    setup.resourceExtents = true;
    setup.extentCount = c.reported;
    setup.extentSize = 16;
    setup.xriBase = 0x100;
    Build(setup);
    Dhi4AbInitializeResourceExtents(port(), qz_);
    EXPECT_EQ(ListLength(res().xriExtentList), c.xri);
    EXPECT_EQ(ListLength(res().rpiExtentList), c.rpi);
    EXPECT_EQ(ListLength(res().vfiExtentList), c.vfi);
    EXPECT_EQ(ListLength(res().vpiExtentList), c.vpi);
    // The model hands out consecutive extents of 16 from each kind's base.
    EXPECT_EQ(res().xriExtents[1].base, 0x110);
    EXPECT_EQ(res().xriExtents[1].count, 16);
    // The adapter's answer is kept as reported, even when more extents are offered than the tables
    // can hold. Index 0 is the XRI kind, here and in the model's extent_bases below.
    EXPECT_EQ(res().extentInfoCount[0], c.reported);
    EXPECT_EQ(res().extentInfoSize[0], 16);
    // The trace prints the base in decimal: 272 is the 0x110 checked above, the second extent of
    // 16 from 0x100.
    EXPECT_TRUE(Traced(
        "Dhi4AbCreateXRIExtents: Creating XRI extent: base: 272: count: 16: extentId: 1..."));
    EXPECT_TRUE(
        Traced("Dhi4AbCreateVFIExtents: Creating VPI extent: base: 0: count: 16: extentId: 0..."));
    // The driver reserves no more than it can record. With 200 extents reported the model has
    // handed out 128, so none is held on the adapter without a descriptor for it.
    EXPECT_EQ(model_->state().extent_bases[0].size(), c.xri);
}

// The table sizes are 128 XRI, 64 RPI, 4 VFI and 32 VPI extents. The first row offers 8 of each
// kind and meets the VFI cap alone; the second offers 200 and meets all four.
INSTANTIATE_TEST_SUITE_P(Caps, Dhi4ExtentCapTest,
                         ::testing::Values(ExtentCapCase{8, 8, 8, 4, 8},
                                           ExtentCapCase{200, 128, 64, 4, 32}),
                         [](const ::testing::TestParamInfo<ExtentCapCase>& info) {
                             return "Reported" + std::to_string(info.param.reported);
                         });

TEST_F(Dhi4ResourceTest, FailingExtentCommandEndsOnlyThatKind) {
    PortSetup setup;
    setup.resourceExtents = true;
    Build(setup);
    model_->faults().fail_subsystem(0x019C, 1, 0, 1, 0);  // the XRI reservation
    // The call gives no result to check, so the empty XRI list is what tells of the failure. The
    // RPI list still gets its 8 extents because the kinds are reserved one after another and a
    // failed one does not stop the next.
    Dhi4AbInitializeResourceExtents(port(), qz_);
    EXPECT_EQ(ListLength(res().xriExtentList), 0u);
    EXPECT_EQ(ListLength(res().rpiExtentList), 8u);
}

// ---- pools and SGL registration against the model ----

TEST_F(Dhi4ResourceTest, PoolsBuiltAndEveryPostedXriHasItsPageRegistered) {
    Build();  // IFType 2, 600 XRIs: 344 posted in 8 extents of 43, 256 unposted
    ASSERT_TRUE(BuildPools());
    const auto& pages = model_->state().sgl_pages;
    EXPECT_EQ(pages.size(), 344u);
    Dhi4SglRange& range = res().ranges[DHI4_SGL_T2_RANGE];
    EXPECT_EQ(range.sglCount, 344);
    EXPECT_EQ(range.freeCount, 344);
    // A 4 KB SGL holds 256 entries of 16 bytes.
    EXPECT_EQ(range.sgeCount, 256);
    // One POST_SGL_PAGES per extent: batches end at each extent boundary.
    EXPECT_TRUE(Traced("Dhi4AbInitializeSGLList: Crossed extent boundary at XRI: 2B..."));
    EXPECT_TRUE(
        Traced("Dhi4AbInitializeSGLList: Posted SGL pages: initialXRI: 2B: postCount: 43..."));
    EXPECT_TRUE(Traced(
        "Dhi4AbInitializeSGLPool: Initialized T2 SGL pool: XRIs consumed: 344: XRIs remaining : 0..."));
    // These are the edges of the numbering: the first XRI, the last of extent 0, the first of
    // extent 1 and the last posted one. An address error at a batch boundary would show at 43,
    // whose page must lie 43 x 4,096 bytes into the block.
    for (USHORT x : {0, 42, 43, 343}) {
        Dhi4SglElement& e = res().sglElements[x];
        ASSERT_EQ(pages.count(x), 1u) << x;
        EXPECT_EQ(pages.at(x).page0, range.blockPhysical + uint64_t(x) * 4096) << x;
        EXPECT_EQ(pages.at(x).page1, 0u) << x;  // a 4 KB SGL has no second page
        EXPECT_EQ(e.pagePhysical, pages.at(x).page0);
        // Element, request descriptor and lookup table must agree: the element's descriptor
        // carries the XRI as its tag, and looking up that XRI gives the same descriptor.
        EXPECT_EQ(e.rqst->xriTag, x);
        EXPECT_EQ(Dhi4AbFindXriDesc(port(), x), e.rqst);
    }
    EXPECT_EQ(range.blockPhysical % 4096, 0u);
    // A block above 4 GB makes sure that the high half of the address reaches the model; with a
    // low block a lost high half would go unseen.
    EXPECT_GT(range.blockPhysical, 0xFFFFFFFFull);
    // Descriptors: 344 + 256 + 256; 344 bound to SGLs, 256 to unposted XRIs, 256 spare.
    EXPECT_EQ(res().rqstCount, 856);
    EXPECT_EQ(res().rqstFreeCount, 256);
    EXPECT_EQ(res().xriDescCount, 256u);
    // Unposted XRIs are numbered on from the posted ones, so the first is 344 and the last 599.
    // The table for the lookup covers both kinds, and 600 is the first number that finds nothing.
    EXPECT_EQ(Dhi4AbFindXriDesc(port(), 344), res().xriDescs[0].rqst);
    EXPECT_EQ(Dhi4AbFindXriDesc(port(), 599)->xriTag, 599);
    EXPECT_EQ(Dhi4AbFindXriDesc(port(), 600), nullptr);
    EXPECT_TRUE(Traced("Dhi4AbInitializeAdapter: Have XRI pool..."));
    EXPECT_TRUE(Traced("Dhi4AbInitializeAdapter: Have RQ descriptor pool..."));
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

TEST_F(Dhi4ResourceTest, RebuildReusesArraysAndBlocks) {
    Build();
    ASSERT_TRUE(BuildPools());
    RqstDesc* rqst = res().rqstPool;
    PUCHAR block = res().ranges[DHI4_SGL_T2_RANGE].blockVirtual;
    PUCHAR rqData = res().rqDataBlock;
    // The free amount is taken after the first build so that the second can be shown to carve
    // nothing more. A block carved again on each reset would use up the region, since the same
    // arrays are meant to serve for the life of the port.
    ULONG freeBefore = DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED);
    // Taking an RPI makes the pool differ from a fresh one, so the count of 512 after the rebuild
    // shows that the pool was really refilled and not merely left alone.
    ASSERT_NE(Dhi4AbAllocateRPI(port()), 0u);
    ASSERT_TRUE(BuildPools());
    EXPECT_EQ(res().rqstPool, rqst);
    EXPECT_EQ(res().ranges[DHI4_SGL_T2_RANGE].blockVirtual, block);
    EXPECT_EQ(res().rqDataBlock, rqData);
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED), freeBefore);
    EXPECT_EQ(res().ranges[DHI4_SGL_T2_RANGE].freeCount, 344);
    EXPECT_EQ(res().rpiPool.freeCount, 512);
}

TEST_F(Dhi4ResourceTest, CursorMismatchRefusesTheListAndPostsNothing) {
    Build();
    Dhi4AbInitializeResourceExtents(port(), qz_);
    // The steps of BuildPools are done by hand so that the cursor can be changed between them. The
    // descriptor pool must come before the SGL pool, which binds a descriptor to each SGL. The 856
    // is 344 posted, 256 unposted and 256 spare.
    ASSERT_TRUE(Dhi4AbInitializeRqstPool(port(), 856));
    // The extent of XRI 0 claims its first five SGLs are registered already.
    Dhi4AbIsExtentXRI(port(), 0)->sglCursor = 5;
    EXPECT_FALSE(Dhi4AbInitializeSGLPool(port(), qz_, 0, 344, res().xriRange));
    EXPECT_TRUE(
        Traced("Dhi4AbInitializeSGLList: ExtentDescr base XRI: 5 does not match SGL XRI: 0..."));
    EXPECT_TRUE(Traced("Dhi4AbInitializeSGLPool: Error initializing T2list..."));
    EXPECT_TRUE(model_->state().sgl_pages.empty());
    EXPECT_EQ(res().ranges[DHI4_SGL_T2_RANGE].freeCount, 0);
}

TEST_F(Dhi4ResourceTest, FailedRegistrationKeepsOnlyRegisteredSgls) {
    Build();
    model_->faults().fail_subsystem(0x0C03, 1, 0, 1, 1);  // the second batch fails
    Dhi4AbInitializeResourceExtents(port(), qz_);
    ASSERT_TRUE(Dhi4AbInitializeRqstPool(port(), 856));
    EXPECT_FALSE(Dhi4AbInitializeSGLPool(port(), qz_, 0, 344, res().xriRange));
    EXPECT_TRUE(Traced("Dhi4AbInitializeSGLList: Failed SGL registration: mbStatus: 1..."));
    EXPECT_TRUE(Traced(
        "Dhi4AbInitializeSGLList: Posting SGL pages: SGECount: 256: initialXRI: 2B: postCount 43..."));
    EXPECT_EQ(model_->state().sgl_pages.size(), 43u);
    // Only the registered batch can be allocated; the failed one went back to the element list.
    EXPECT_EQ(res().ranges[DHI4_SGL_T2_RANGE].freeCount, 43);
    EXPECT_EQ(QueryDepthSList(&res().ranges[DHI4_SGL_T2_RANGE].primary), 43);
    EXPECT_EQ(QueryDepthSList(&res().sglElementList), 344 - 43);
    // The x64 list header stores its first entry's address without the four low bits, which are
    // zero for 16-byte aligned entries; the shift restores the address. XRI 43, the first of the
    // failed batch, has to be on top so that the next list built continues the numbering where
    // registration stopped.
    auto* top = reinterpret_cast<Dhi4SglElement*>(res().sglElementList.HeaderX64.NextEntry << 4);
    EXPECT_EQ(top->xri, 43);
}

TEST_F(Dhi4ResourceTest, IfType0RegistersTheConfigScaleTable) {
    PortSetup setup;
    setup.ifType = 0;
    setup.configScale = 0;  // Minimized: 128 of range 3, 128 of range 5, 256 of range 7
    setup.xriCount = 512;
    Build(setup);
    ASSERT_TRUE(BuildPools());
    EXPECT_EQ(res().ranges[7].sglCount, 256);
    EXPECT_EQ(res().ranges[5].sglCount, 128);
    EXPECT_EQ(res().ranges[3].sglCount, 128);
    EXPECT_EQ(model_->state().sgl_pages.size(), 512u);
    // Range 7 (2 KB SGLs) took XRIs 0-255, range 5 the next 128.
    EXPECT_EQ(res().sglElements[0].range, 7);
    EXPECT_EQ(res().sglElements[256].range, 5);
    EXPECT_EQ(res().sglElements[511].range, 3);
    EXPECT_TRUE(Traced(
        "Dhi4AbInitializeSGLPool: Initialized  SGL pool: range: 3: SGE count: 8: XRIs consumed: 128: XRIs remaining : 0..."));
}

TEST_F(Dhi4ResourceTest, ExhaustedPoolsFailTheirBuildersWithTheirTraces) {
    Build();
    Dhi4AbInitializeResourceExtents(port(), qz_);
    // Nothing left in either region: every builder that must carve fails.
    for (UCHAR kind : {DHI_POOL_NONPAGED, DHI_POOL_UNCACHED}) {
        DhiResourceRequest rest{};
        // The free amount is rounded down to a multiple of 128 because the pools hand out memory
        // in steps of 128 bytes. Less than one step is left, so the next builder that needs memory
        // must fail.
        rest.size = DhiCommonQueryFreeResource(adapter(), kind) & ~0x7Fu;
        ASSERT_TRUE(DhiCommonAllocResource(adapter(), kind, &rest));
    }
    EXPECT_FALSE(Dhi4AbInitializeRqstPool(port(), 856));
    EXPECT_TRUE(Traced("Dhi4AbInitializeRqstPool: Failed to allocate pool..."));
    EXPECT_FALSE(Dhi4AbInitializeXRIDescPool(port(), 344, 256));
    EXPECT_TRUE(Traced("Dhi4AbInitializeXRIDescPool: Failed to allocate pool..."));
    EXPECT_FALSE(Dhi4AbInitializeRPIPool(port(), 0, 512, res().rpiRange));
    EXPECT_TRUE(Traced("Dhi4AbInitializeRPIPool: Failed to allocate pool..."));
    EXPECT_FALSE(Dhi4AbInitializeRQBufDescPool(port(), 64));
    // The full build stops at its first failing pool, the request descriptors, which is why that
    // trace is the one expected.
    EXPECT_FALSE(Dhi4AbInitializeResourcePools(port(), qz_));
    EXPECT_TRUE(Traced("Dhi4AbInitializeAdapter: Request Descriptor pool creation failed..."));
    // Lookups on pools never built find nothing.
    EXPECT_EQ(Dhi4AbAllocateRPI(port()), 0u);
    EXPECT_EQ(Dhi4AbGetVPIFromSId(port(), 0x010200), 0xFFFF);
    EXPECT_EQ(Dhi4AbAllocateRQBufDesc(port()), nullptr);
    EXPECT_EQ(Dhi4AbFindXriDesc(port(), 0), nullptr);
}

// ---- the POST_SGL_PAGES body ----

TEST(Dhi4PostSglPagesTest, RangeNineFillsBothPagesOfEachXri) {
    // The fill of 0xAA makes bytes left unwritten stand out, and the 16 extra bytes show a write
    // past the end. The port argument is null in these tests, so the formatter has to work from
    // its other arguments alone.
    std::vector<uint8_t> buffer(16416 + 16, 0xAA);
    const uint64_t block = 0x123450000ull;
    ULONG length = Dhi4AbFormatPostSGLPages(nullptr, buffer.data(), block, 512, 7, 3);
    EXPECT_EQ(length, 16412u);
    // The first two bytes are the command word 0x0C03 in little-endian order, the one the failed
    // registration test makes fail. Bytes 8 and 9 hold 0x401C, which is 16,412, the same length
    // that the function returns.
    const uint8_t header[16] = {0x03, 0x0C, 0, 0, 0, 0, 0, 0, 0x1C, 0x40, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buffer.data(), header, 16), 0);
    EXPECT_EQ(sim::le16(buffer.data(), 16), 7);
    EXPECT_EQ(sim::le16(buffer.data(), 18), 3);
    for (uint32_t i = 0; i < 3; ++i) {
        // Page entries start at byte 20 and take 16 bytes: the low and high half of page 0, then
        // those of page 1. An SGL of 512 entries fills 8 KB, so for i = 2 page 0 is at 0x123454000
        // and page 1 is 4 KB further, at 0x123455000.
        size_t o = 20 + 16 * i;
        EXPECT_EQ(sim::le32(buffer.data(), o), 0x23450000u + i * 8192);
        EXPECT_EQ(sim::le32(buffer.data(), o + 4), 1u);
        EXPECT_EQ(sim::le32(buffer.data(), o + 8), 0x23451000u + i * 8192);
        EXPECT_EQ(sim::le32(buffer.data(), o + 12), 1u);
    }
    // The entry after the last requested XRI must be zero, not left over from an earlier command
    // in the same buffer.
    EXPECT_EQ(sim::le32(buffer.data(), 20 + 16 * 3), 0u);
    EXPECT_EQ(buffer[16415], 0);
    EXPECT_EQ(buffer[16416], 0xAA);  // nothing past the zeroed span
}

TEST(Dhi4PostSglPagesTest, SmallSglsLeavePageOneEmptyAndTooManyXrisAreRefused) {
    std::vector<uint8_t> buffer(16416);
    EXPECT_EQ(Dhi4AbFormatPostSGLPages(nullptr, buffer.data(), 0x200000000ull, 256, 0, 2), 16412u);
    EXPECT_EQ(sim::le32(buffer.data(), 20 + 16), 0x1000u);  // the second SGL: 4 KB further
    EXPECT_EQ(sim::le32(buffer.data(), 20 + 8), 0u);
    EXPECT_EQ(sim::le32(buffer.data(), 20 + 12), 0u);
    // The page list has room for 1,024 XRIs. One more is refused with a length of 0, which a
    // caller must treat as nothing to send.
    EXPECT_EQ(Dhi4AbFormatPostSGLPages(nullptr, buffer.data(), 0x200000000ull, 8, 0, 1025), 0u);
}

// ---- exchanges ----

TEST_F(Dhi4ResourceTest, LargeRequestOnIfType2TakesAnUnpostedXriOnlyWhenItBringsItsSgl) {
    Build();
    ASSERT_TRUE(BuildPools());
    // A request with 300 entries cannot use a posted SGL, which holds 256 on this port. It takes
    // an unposted XRI and hands its own SGL on through ownSgl, here a plain local whose address is
    // merely compared.
    IocbContext* nvme = NewContext(131, 300);
    int ownSgl = 0;
    nvme->ownSgl = &ownSgl;
    RqstDesc* d = Dhi4AbAllocateXRI(port(), nvme);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->xriDesc, nullptr);
    EXPECT_GE(d->xriTag, 344);
    EXPECT_EQ(d->xriDesc->ownSgl, &ownSgl);
    EXPECT_EQ(d->owner, nvme);
    EXPECT_EQ(nvme->exchange, d);
    EXPECT_EQ(d->commandPath, DHI4_COMMAND_PATH_NONE);
    EXPECT_EQ(d->generation, 1u);
    // With the same size but type 4 the request gets nothing. Later tests get an unposted XRI for
    // type 131 with ownSgl left null, so the request type is what makes the difference.
    EXPECT_EQ(Dhi4AbAllocateXRI(port(), NewContext(4, 300)), nullptr);
    // An ordinary request takes an SGL of range 8; one without SGEs a spare descriptor.
    RqstDesc* els = Dhi4AbAllocateXRI(port(), NewContext(2, 3));
    ASSERT_NE(els, nullptr);
    EXPECT_EQ(els->sgl->range, DHI4_SGL_T2_RANGE);
    EXPECT_EQ(els->xriTag, 343);  // the last SGL registered is on top
    RqstDesc* bare = Dhi4AbAllocateXRI(port(), NewContext(7, 0));
    ASSERT_NE(bare, nullptr);
    // With no entries there is no SGL and so no XRI: the spare descriptor carries 0xFFFF as its
    // tag. Of the 600 XRIs none is used up by such a request.
    EXPECT_EQ(bare->xriTag, 0xFFFF);
    EXPECT_EQ(bare->sgl, nullptr);
}

TEST_F(Dhi4ResourceTest, LowRange8ServesOnlyTheReservedKinds) {
    Build();
    ASSERT_TRUE(BuildPools());
    // The loop takes 280 of the 344 SGLs, which leaves exactly the 64 at which the reserve begins.
    while (res().ranges[DHI4_SGL_T2_RANGE].freeCount > 64) {  // the reserve: 64 or fewer free
        ASSERT_NE(Dhi4AbAllocSGL(port(), 1, 1), nullptr);
    }
    EXPECT_EQ(Dhi4AbAllocSGL(port(), 1, 1), nullptr);  // FCP
    EXPECT_NE(Dhi4AbAllocSGL(port(), 1, 3), nullptr);  // CT
    // Bits 7 and 4 must both be set to dip into the reserve: 0x90 has them, while 0x80 below lacks
    // bit 4 and is refused.
    EXPECT_NE(Dhi4AbAllocSGL(port(), 1, 0x90), nullptr);
    EXPECT_EQ(Dhi4AbAllocSGL(port(), 1, 0x80), nullptr);
    // Type 2 may use the reserve, so it is the entry count of zero that makes this one fail.
    EXPECT_EQ(Dhi4AbAllocSGL(port(), 0, 2), nullptr);
}

TEST_F(Dhi4ResourceTest, LowRange3OnIfType0SendsOtherKindsToALargerRange) {
    PortSetup setup;
    setup.ifType = 0;
    setup.configScale = 0;
    setup.xriCount = 512;
    Build(setup);
    ASSERT_TRUE(BuildPools());
    // Eight entries fit range 3 exactly. Taking 64 of its 128 SGLs brings it down to its own
    // reserve of 64.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(Dhi4AbAllocSGL(port(), 8, 2)->range, 3);
    ASSERT_EQ(res().ranges[3].freeCount, 64);
    Dhi4SglElement* other = Dhi4AbAllocSGL(port(), 8, 5);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->range, 5);  // range 4 has none
    // The range-3 reserve is for ELS and CT alone: the kinds that may dip into range 8's
    // reserve on IFType 2 and 6 (bits 7 and 4 set) do not dip into this one.
    EXPECT_EQ(Dhi4AbAllocSGL(port(), 8, 0x90)->range, 5);
    EXPECT_EQ(res().ranges[3].freeCount, 64);
    EXPECT_EQ(Dhi4AbAllocSGL(port(), 8, 2)->range, 3);
    // A hundred entries need range 7, whose 2 KB SGLs hold 128. The largest SGL has 512 entries,
    // so 513 below fits no range.
    EXPECT_EQ(Dhi4AbAllocSGL(port(), 100, 1)->range, 7);
    EXPECT_EQ(Dhi4AbAllocSGL(port(), 513, 1), nullptr);
}

TEST_F(Dhi4ResourceTest, FreedSglIsReusedAtOnceWithoutPerfModeLocus) {
    Build();
    ASSERT_TRUE(BuildPools());
    Dhi4SglElement* a = Dhi4AbAllocSGL(port(), 1, 2);
    EXPECT_EQ(a->locus, DHI4_LOCUS_PRIMARY);
    Dhi4AbFreeSGL(port(), a);
    // The freed element went back on top of the list it came from, so the next request gets the
    // same XRI again straight away.
    EXPECT_EQ(Dhi4AbAllocSGL(port(), 1, 2), a);
}

TEST_F(Dhi4ResourceTest, PerfModeLocusFlipsToTheOtherListWhenTheFirstRunsDry) {
    Build();
    ASSERT_TRUE(BuildPools());
    // Bit 0x10 turns on two lists for a range. Elements are taken from the list that the range's
    // locus names and freed to the other one, so a freed XRI rests until the current list has run
    // out. The element's own locus records where it was taken from and decides where it is freed
    // to.
    port_->perfMode |= 0x10;
    Dhi4SglRange& range = res().ranges[DHI4_SGL_T2_RANGE];
    Dhi4SglElement* a = Dhi4AbAllocSGL(port(), 1, 2);
    Dhi4SglElement* b = Dhi4AbAllocSGL(port(), 1, 2);
    EXPECT_EQ(a->locus, 0);  // taken from the primary list under locus 0
    Dhi4AbFreeSGL(port(), a);
    Dhi4AbFreeSGL(port(), b);  // both to the secondary list, b on top
    EXPECT_EQ(QueryDepthSList(&range.secondary), 2);
    std::vector<Dhi4SglElement*> rest;
    while (QueryDepthSList(&range.primary) != 0) {
        Dhi4SglElement* e = Dhi4AbAllocSGL(port(), 1, 2);
        ASSERT_NE(e, a);
        ASSERT_NE(e, b);
        rest.push_back(e);
    }
    // Emptying the primary list does not flip the locus yet; the next allocation, which finds it
    // dry, does that.
    EXPECT_EQ(range.locus, 0);
    // Primary dry: the locus flips; b goes back to the primary list and a is taken.
    Dhi4SglElement* first = Dhi4AbAllocSGL(port(), 1, 2);
    EXPECT_EQ(first, a);
    EXPECT_EQ(first->locus, 1);
    EXPECT_EQ(range.locus, 1);
    // Secondary dry now: flips back and takes b from the primary list.
    Dhi4SglElement* second = Dhi4AbAllocSGL(port(), 1, 2);
    EXPECT_EQ(second, b);
    EXPECT_EQ(second->locus, 0);
    EXPECT_EQ(range.locus, 0);
    // With both lists dry a flip finds nothing either, and the call returns null instead of going
    // back and forth.
    EXPECT_EQ(Dhi4AbAllocSGL(port(), 1, 2), nullptr);
    Dhi4AbFreeSGL(port(), first);  // locus 1: to the primary list
    EXPECT_EQ(QueryDepthSList(&range.primary), 1);
    EXPECT_EQ(range.freeCount, 1);
}

TEST_F(Dhi4ResourceTest, SecondFreeOfAnExchangeIsRefused) {
    Build();
    ASSERT_TRUE(BuildPools());
    struct Case {
        UCHAR type;
        USHORT sges;
    };
    // The three requests draw on the three sources of an exchange: one entry takes an SGL, none
    // takes a spare descriptor, and 300 with type 131 takes an unposted XRI.
    for (Case c : {Case{2, 1}, Case{7, 0}, Case{131, 300}}) {
        IocbContext* ctx = NewContext(c.type, c.sges);
        RqstDesc* d = Dhi4AbAllocateXRI(port(), ctx);
        ASSERT_NE(d, nullptr) << int(c.type);
        // These counts are read after the allocation and before the first free. The checks below
        // then want one source up by exactly one and the others unchanged, which also shows that
        // the refused second free put nothing on a list twice.
        LONG sgls = res().ranges[DHI4_SGL_T2_RANGE].freeCount;
        USHORT spare = res().rqstFreeCount;
        USHORT unposted = QueryDepthSList(&res().xriPrimary);
        EXPECT_TRUE(Dhi4AbFreeXRI(port(), d));
        EXPECT_FALSE(Dhi4AbFreeXRI(port(), d)) << int(c.type);
        EXPECT_EQ(res().ranges[DHI4_SGL_T2_RANGE].freeCount, sgls + (c.sges == 1 ? 1 : 0));
        EXPECT_EQ(res().rqstFreeCount, spare + (c.sges == 0 ? 1 : 0));
        EXPECT_EQ(QueryDepthSList(&res().xriPrimary), unposted + (c.sges == 300 ? 1 : 0));
        EXPECT_EQ(d->owner, nullptr);
    }
    // The trace prints the XRI in hexadecimal: 157 is 343, the SGL on top of the list that the
    // first case used.
    EXPECT_TRUE(Traced("Dhi4AbFreeXRI: Attempt to free idle exchange: XRI: 157..."));
}

TEST_F(Dhi4ResourceTest, PerfModeLocusAlsoRotatesTheUnpostedXris) {
    Build();
    ASSERT_TRUE(BuildPools());
    port_->perfMode |= 0x10;
    RqstDesc* a = Dhi4AbAllocateXRI(port(), NewContext(131, 300));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->xriDesc->locus, 0);  // taken from the primary list under locus 0
    ASSERT_TRUE(Dhi4AbFreeXRI(port(), a));
    EXPECT_EQ(QueryDepthSList(&res().xriSecondary), 1);  // parked until the primary list is dry
    // Of the 256 unposted XRIs one is parked, so 255 allocations empty the primary list. The 256th
    // finds it dry, flips the locus and gets the parked one, and one more finds both lists empty.
    for (int i = 0; i < 255; ++i) {
        RqstDesc* d = Dhi4AbAllocateXRI(port(), NewContext(131, 300));
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d, a);
    }
    RqstDesc* again = Dhi4AbAllocateXRI(port(), NewContext(131, 300));
    EXPECT_EQ(again, a);
    EXPECT_EQ(res().xriLocus, 1);
    EXPECT_EQ(Dhi4AbAllocateXRI(port(), NewContext(131, 300)), nullptr);
}

TEST_F(Dhi4ResourceTest, RebuildWithoutUnpostedXrisHandsOutNoStaleXriDescriptor) {
    Build();  // 600 XRIs: 256 unposted
    ASSERT_TRUE(BuildPools());
    ASSERT_EQ(res().xriUnposted, 256);
    // The adapter comes back from a reset with 300 XRIs: all posted.
    sim::put_le16(port_->readConfigCopy, DHI4_RC_XRI_COUNT - DHI4_READ_CONFIG_COPY_BASE, 300);
    ASSERT_TRUE(BuildPools());
    ASSERT_EQ(res().xriUnposted, 0);
    // XRI 450 and its fellows were valid after the first build. If the old unposted lists or
    // lookup entries survived the second, the driver could start a request on an XRI that the
    // adapter no longer has.
    EXPECT_EQ(Dhi4AbAllocateXRI(port(), NewContext(131, 300)), nullptr);
    EXPECT_EQ(Dhi4AbFindXriDesc(port(), 450), nullptr);
    // 300 + 256 descriptors, 296 of them bound to the SGLs of 8 extents of 37.
    EXPECT_EQ(res().rqstFreeCount, 556 - 296);
}

struct RemainderCase {
    uint8_t ifType;
    uint8_t configScale;
    uint16_t xriCount;
    size_t registered;  // 8 extents of count / 8
};

class Dhi4ExtentRemainderTest : public Dhi4ResourceTest,
                                public ::testing::WithParamInterface<RemainderCase> {};

// The XRIs past 8 equal extents have no SGL element; the pool registers every XRI that has one
// instead of asking for the posted count and failing.
TEST_P(Dhi4ExtentRemainderTest, PostedCountNotAMultipleOfEightRegistersEveryExtentXri) {
    const RemainderCase& c = GetParam();
    PortSetup setup;
    setup.ifType = c.ifType;
    setup.configScale = c.configScale;
    setup.xriCount = c.xriCount;
    Build(setup);
    ASSERT_TRUE(BuildPools());
    EXPECT_EQ(model_->state().sgl_pages.size(), c.registered);
    // The last registered XRI and the one after it are checked because a right total alone would
    // not show a gap or a shift in the numbering.
    EXPECT_EQ(model_->state().sgl_pages.count(uint16_t(c.registered - 1)), 1u);
    EXPECT_EQ(model_->state().sgl_pages.count(uint16_t(c.registered)), 0u);
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

// For 700 XRIs the split posts 444, and 444 / 8 = 55, so 440 are registered and 4 are left out.
// For 300 the extents hold 37, which makes 296, and for 500 they hold 62, which makes 496.
INSTANTIATE_TEST_SUITE_P(Remainders, Dhi4ExtentRemainderTest,
                         ::testing::Values(RemainderCase{2, 4, 300, 296},
                                           RemainderCase{2, 4, 700, 440},
                                           // Minimized: 256 of range 7, 128 of range 5, then 112 of
                                           // range 3 where 116 were wanted.
                                           RemainderCase{0, 0, 500, 496}),
                         [](const ::testing::TestParamInfo<RemainderCase>& info) {
                             const RemainderCase& c = info.param;
                             return "IfType" + std::to_string(c.ifType) + "_Scale" +
                                    std::to_string(c.configScale) + "_" +
                                    std::to_string(c.xriCount) + "Xris";
                         });

struct IoXriCase {
    uint8_t ifType;
    uint16_t xriCount;
    ULONG expected;
    USHORT nvmeNodes = 0;  // with NVMe mode on when non-zero
};

class Dhi4IoXriCountTest : public Dhi4ResourceTest,
                           public ::testing::WithParamInterface<IoXriCase> {};

TEST_P(Dhi4IoXriCountTest, ScsiExchangeCountKeepsItsReserveAndNeverGoesNegative) {
    PortSetup setup;
    setup.ifType = GetParam().ifType;
    setup.configScale = setup.ifType == 0 ? 1 : 4;
    setup.xriCount = GetParam().xriCount;
    Build(setup);
    if (GetParam().nvmeNodes != 0) {
        port_->nvmeModeOn = 1;
        adapter()->NumNVMENode = GetParam().nvmeNodes;
    }
    Dhi4AbInitializeResourceExtents(port(), qz_);
    EXPECT_EQ(Dhi4AbGetIOXRICount(port()), GetParam().expected);
}

// On IFType 2 and 6 the count is the posted XRIs less a reserve of 64, plus the unposted ones less
// the NVMe nodes, and neither part goes below zero. So 600 XRIs give 280 + 256 = 536, or 436 with
// 100 nodes; 300 nodes exceed the 256 unposted and leave 280. With 40 or 64 posted the reserve
// takes them all. IFType 0 has no such reserve and keeps its 40.
INSTANTIATE_TEST_SUITE_P(Counts, Dhi4IoXriCountTest,
                         ::testing::Values(IoXriCase{2, 600, 344 - 64 + 256}, IoXriCase{2, 40, 0},
                                           IoXriCase{2, 64, 0}, IoXriCase{0, 40, 40},
                                           IoXriCase{6, 4000, 1024 - 64 + 2048},
                                           // NVMe nodes keep unposted XRIs from the SCSI path.
                                           IoXriCase{2, 600, 344 - 64 + (256 - 100), 100},
                                           IoXriCase{2, 600, 344 - 64, 300}),
                         [](const ::testing::TestParamInfo<IoXriCase>& info) {
                             const IoXriCase& c = info.param;
                             // Three rows share IFType 2 and 600 XRIs, and test names must be
                             // unique, so the node count is added to the name where there is one.
                             std::string nvme = std::to_string(c.nvmeNodes) + "NvmeNodes";
                             return "IfType" + std::to_string(c.ifType) + "_" +
                                    std::to_string(c.xriCount) + "Xris" +
                                    (c.nvmeNodes ? "_" + nvme : "");
                         });

// ---- RPIs, VPIs, VFIs ----

TEST_F(Dhi4ResourceTest, RpiAllocationSkipsZeroAndMisuseIsRefused) {
    Build();
    ASSERT_TRUE(BuildPools());
    ULONG first = Dhi4AbAllocateRPI(port());
    EXPECT_EQ(first, 1u);  // RPI 0 is dropped
    // Two RPIs have left the pool of 512: 0, which is dropped, and 1, which is returned.
    EXPECT_EQ(res().rpiPool.freeCount, 510);
    struct Case {
        ULONG rpi;
        const char* trace;
    };
    // The traces print hexadecimal: 600 is 258 and 1,025 is 401. RPI 600 lies inside the table
    // range of 2 x 512 + 1 = 1,025 but in an empty slot, while 1,025 is the first number outside
    // it. Both must be refused before a descriptor is touched.
    for (Case c : {Case{0, "Dhi4AbFreeRPI: Attempt to free RPI zero..."},
                   Case{2, "Dhi4AbFreeRPI: Attempt to free IDLE RPI..."},
                   Case{600, "Dhi4AbFreeRPI: Attempt to free RPI: 258: has NULL descriptor..."},
                   Case{1025, "Dhi4AbFreeRPI: Attempt to free RPI: 401: has NULL descriptor..."}}) {
        EXPECT_FALSE(Dhi4AbFreeRPI(port(), c.rpi)) << c.rpi;
        EXPECT_TRUE(Traced(c.trace)) << c.trace;
    }
    EXPECT_TRUE(Dhi4AbFreeRPI(port(), first));
    EXPECT_FALSE(Dhi4AbFreeRPI(port(), first));
    // The count rises by one for the single accepted free, so the refused ones before and after it
    // returned nothing to the pool.
    EXPECT_EQ(res().rpiPool.freeCount, 511);
    EXPECT_EQ(Dhi4AbGetRPIDescriptor(port(), res().rpiRange), nullptr);
    EXPECT_EQ(Dhi4AbGetRPIDescriptor(port(), 0xFFFFFFFFu), nullptr);
    ASSERT_NE(Dhi4AbGetRPIDescriptor(port(), 511), nullptr);
    EXPECT_EQ(Dhi4AbGetRPIDescriptor(port(), 511)->rpi, 511);
}

TEST_F(Dhi4ResourceTest, BoundRpiIsFoundByVpiAndRemoteId) {
    Build();
    ASSERT_TRUE(BuildPools());
    ULONG a = Dhi4AbAllocateRPI(port());
    ULONG b = Dhi4AbAllocateRPI(port());
    // The two RPIs share a remote id under different VPIs, which shows that the lookup uses the
    // pair as its key. A lookup by remote id alone would give the wrong port's RPI for one of
    // them.
    EXPECT_TRUE(Dhi4AbBindRPI(port(), a, 0, 0xFFFFFC));
    EXPECT_TRUE(Dhi4AbBindRPI(port(), b, 1, 0xFFFFFC));
    EXPECT_FALSE(Dhi4AbBindRPI(port(), 0, 0, 0x010200));
    EXPECT_TRUE(Traced("Dhi4AbBindRPI: RPI: 2: bound to VPI: 1: RemoteId: FFFFFC..."));
    EXPECT_EQ(Dhi4AbGetRPIFromRemoteId(port(), 1, 0xFFFFFC), b);
    EXPECT_EQ(Dhi4AbGetRPIFromRemoteId(port(), 0, 0xFFFFFC), a);
    EXPECT_EQ(Dhi4AbGetRPIFromRemoteId(port(), 2, 0xFFFFFC), 0u);
    EXPECT_TRUE(
        Traced("Dhi4AbGetRPIFromRemoteId: Failed to correlate: VPI: 2: RemoteId: FFFFFC..."));
    ASSERT_TRUE(Dhi4AbFreeRPI(port(), a));
    // Freeing must also end the binding. Otherwise the lookup would go on returning an RPI that
    // could by then be given to another remote port.
    EXPECT_EQ(Dhi4AbGetRPIFromRemoteId(port(), 0, 0xFFFFFC), 0u);
}

TEST_F(Dhi4ResourceTest, VpiLookupBySIdFindsTheUnassignedVpi) {
    Build();
    ASSERT_TRUE(BuildPools());
    ULONG a = Dhi4AbAllocateVPI(port());
    ULONG b = Dhi4AbAllocateVPI(port());
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    Dhi4AbBindVPI(port(), a, 0x010200, 0);
    // The id 0xFFFFFE asks for a VPI that is allocated but not yet bound to an id. That is b,
    // because a was bound just above.
    EXPECT_EQ(Dhi4AbGetVPIFromSId(port(), 0xFFFFFE), b);
    EXPECT_EQ(Dhi4AbGetVPIFromSId(port(), 0x010200), a);
    EXPECT_EQ(Dhi4AbGetVPIFromSId(port(), 0x010300), 0xFFFF);
    EXPECT_TRUE(Traced("Dhi4AbGetVPIFromSId: Failed to correlate: VPI: SId: 10300..."));
    // With passivePlogi set, the lookup gives the unbound VPI even for an id that is bound to a,
    // so the flag outranks an exact match.
    port_->passivePlogi = 1;
    EXPECT_EQ(Dhi4AbGetVPIFromSId(port(), 0x010200), b);
}

TEST_F(Dhi4ResourceTest, VpiAndVfiFreesOfIdleOrUnknownIndexesAreRefused) {
    Build();
    ASSERT_TRUE(BuildPools());
    ULONG vpi = Dhi4AbAllocateVPI(port());
    ULONG vfi = Dhi4AbAllocateVFI(port());
    USHORT vpiFree = res().vpiPool.freeCount;
    USHORT vfiFree = res().vfiPool.freeCount;
    EXPECT_TRUE(Dhi4AbFreeVPI(port(), vpi));
    EXPECT_FALSE(Dhi4AbFreeVPI(port(), vpi));
    // The tables hold 2 x 64 + 1 = 129 VPIs and 2 x 16 + 1 = 33 VFIs, so 5,000 here and 40 below
    // are out of range. They must be turned away by the bound, before the table is read.
    EXPECT_FALSE(Dhi4AbFreeVPI(port(), 5000));
    EXPECT_TRUE(Dhi4AbFreeVFI(port(), vfi));
    EXPECT_FALSE(Dhi4AbFreeVFI(port(), vfi));
    EXPECT_FALSE(Dhi4AbFreeVFI(port(), 40));
    EXPECT_EQ(res().vpiPool.freeCount, vpiFree + 1);
    EXPECT_EQ(res().vfiPool.freeCount, vfiFree + 1);
    EXPECT_TRUE(Traced("Dhi4AbFreeVPI: Attempt to free IDLE VPI: 0..."));
    EXPECT_TRUE(Traced("Dhi4AbFreeVFI: Attempt to free IDLE VFI: 0..."));
    EXPECT_EQ(Dhi4AbGetVPIDescriptor(port(), res().vpiRange), nullptr);
    EXPECT_EQ(Dhi4AbGetVFIDescriptor(port(), res().vfiRange), nullptr);
}

TEST_F(Dhi4ResourceTest, RqBuffersAreAlignedAndRotate) {
    Build();
    ASSERT_TRUE(BuildPools());
    EXPECT_EQ(res().rqBufFreeCount, 64);
    Dhi4RqBufDesc* first = Dhi4AbAllocateRQBufDesc(port());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(first->dataPhysical % 4096, 0u);
    // The data buffers lie 4 KB apart and the headers 128 bytes apart, each kind in one run, so a
    // buffer's address follows from its index.
    EXPECT_EQ(res().rqBufDescs[63].dataPhysical, first->dataPhysical + 63 * 4096);
    EXPECT_EQ(res().rqBufDescs[1].headerPhysical, first->headerPhysical + 128);
    Dhi4AbFreeRQBufDesc(port(), first);
    // Receive buffers rotate, unlike SGLs, which are reused from the top: buffer 0 waits behind
    // the other 63. The count is 63 because the first buffer is back and the second is out.
    EXPECT_EQ(Dhi4AbAllocateRQBufDesc(port())->index, 1);  // freed to the tail
    EXPECT_EQ(res().rqBufFreeCount, 63);
}

// ---- channel tokens ----

struct TokenCase {
    ULONG requested;
    USHORT wqCount;
    USHORT eqs;
    UCHAR mode;
    ULONG normal;
    ULONG vfa;
};

class Dhi4ChannelTokenTest : public Dhi4ResourceTest,
                             public ::testing::WithParamInterface<TokenCase> {};

TEST_P(Dhi4ChannelTokenTest, TokensSplitByVfaMode) {
    const TokenCase& c = GetParam();
    Build();
    port_->requestedChannels = c.requested;
    sim::put_le16(port_->readConfigCopy, DHI4_RC_WQ_COUNT - DHI4_READ_CONFIG_COPY_BASE, c.wqCount);
    port_->queues.eqCount = c.eqs;
    // The mode is set before the list is built because the split between normal and VFA tokens is
    // made while building it.
    Dhi4AbSetVfaMode(port(), c.mode);
    Dhi4AbInitChannelTokenList(port());
    EXPECT_EQ(port_->tokens.normalCount, c.normal);
    EXPECT_EQ(port_->tokens.vfaCount, c.vfa);
    EXPECT_EQ(QueryDepthSList(&port_->tokens.normalList), c.normal);
    EXPECT_EQ(QueryDepthSList(&port_->tokens.vfaList), c.vfa);
}

// Channels are limited by the request, the event queues, two fewer than the work queues, and 128,
// but are at least 1: 16 requested with 8 work queues give 6, and 300 give 128. Mode 0 makes them
// all normal, modes 1 and 2 set one aside for VFA, mode 3 halves them, and mode 4 leaves one
// normal. With a single channel the normal list gets it, even in mode 4.
INSTANTIATE_TEST_SUITE_P(
    Modes, Dhi4ChannelTokenTest,
    ::testing::Values(TokenCase{6, 16, 8, 2, 5, 1}, TokenCase{6, 16, 8, 3, 3, 3},
                      TokenCase{6, 16, 8, 4, 1, 5}, TokenCase{6, 16, 8, 1, 5, 1},
                      TokenCase{6, 16, 8, 0, 6, 0}, TokenCase{16, 8, 12, 0, 6, 0},
                      TokenCase{16, 16, 3, 4, 1, 2}, TokenCase{1, 16, 8, 4, 1, 0},
                      TokenCase{8, 2, 8, 0, 1, 0}, TokenCase{8, 0, 8, 3, 1, 0},
                      TokenCase{300, 400, 200, 0, 128, 0}),
    [](const ::testing::TestParamInfo<TokenCase>& info) {
        const TokenCase& c = info.param;
        return "Mode" + std::to_string(c.mode) + "_" + std::to_string(c.requested) + "Requested_" +
               std::to_string(c.wqCount) + "Wqs_" + std::to_string(c.eqs) + "Eqs";
    });

TEST_F(Dhi4ResourceTest, ChannelTokensGoBackToTheirListOrAreDropped) {
    Build();
    port_->requestedChannels = 6;
    sim::put_le16(port_->readConfigCopy, DHI4_RC_WQ_COUNT - DHI4_READ_CONFIG_COPY_BASE, 16);
    port_->queues.eqCount = 8;
    Dhi4AbSetVfaMode(port(), 3);
    // Six channels in mode 3 split into normal tokens 0 to 2 and VFA tokens 3 to 5. A freed token
    // goes back by its number, which is why 5 and 2 return to different lists below without the
    // caller naming one.
    Dhi4AbInitChannelTokenList(port());
    EXPECT_EQ(Dhi4AbAllocChannelToken(port(), 0), 2);  // the last pushed is on top
    EXPECT_EQ(Dhi4AbAllocChannelToken(port(), 1), 5);
    Dhi4AbFreeChannelToken(port(), 5);
    Dhi4AbFreeChannelToken(port(), 2);
    EXPECT_EQ(QueryDepthSList(&port_->tokens.normalList), 3);
    EXPECT_EQ(QueryDepthSList(&port_->tokens.vfaList), 3);
    Dhi4AbFreeChannelToken(port(), 6);  // beyond every token
    EXPECT_TRUE(Traced("Dhi4AbFreeChannelToken: Invalid channelId: 6..."));
    Dhi4AbSetVfaMode(port(), 0);
    // With the mode back at 0, token 4 has no list to return to and is dropped; the VFA list keeps
    // its depth of 3.
    Dhi4AbFreeChannelToken(port(), 4);
    EXPECT_EQ(QueryDepthSList(&port_->tokens.vfaList), 3);
    // Two separate conditions stop tokens from being given out, bit 0 of perfMode and target mode.
    // The first is cleared again before the second is set, so that each is seen to work alone.
    port_->perfMode = 0x1;
    EXPECT_EQ(Dhi4AbAllocChannelToken(port(), 0), DHI4_CHANNEL_NONE);
    port_->perfMode = 0;
    port()->targetMode = 1;
    EXPECT_EQ(Dhi4AbAllocChannelToken(port(), 0), DHI4_CHANNEL_NONE);
}

// ---- request contexts ----

TEST_F(Dhi4ResourceTest, RequestContextAreasFollowTheBdeList) {
    Build();
    RingObject ring{};
    struct Case {
        USHORT bdes;
        bool nvmeRing;
        ULONG payload;
        ULONG first;  // offset of the second area from the first
    };
    port_->nvmeConfigured = 1;
    for (Case c : {Case{4, false, 680, 340}, Case{4, true, 1364, 1024}, Case{0, true, 0, 0}}) {
        ring.type = c.nvmeRing ? 2 : 1;
        IocbContext* ctx = NewContext(0, 0);
        ctx->ring = &ring;
        ULONG before = DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED);
        ASSERT_TRUE(Dhi4AbInitIocbRequestContext(port(), ctx, c.bdes, nullptr, 0, 0));
        // The block holds the BDE list, the payload areas, a WQE area of 128 bytes and the IOCB
        // after it. The list has two entries more than asked for, at 12 bytes each. For 4 BDEs
        // that is 72 + 192 + 680 = 944 bytes, which the pool rounds up to 1,024; without payload,
        // 24 + 192 = 216 becomes 256.
        ULONG list = 12u * (c.bdes + 2);
        ULONG block = list + 192 + c.payload;
        EXPECT_EQ(before - DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED),
                  (block + 127) / 128 * 128);
        auto* base = static_cast<uint8_t*>(ctx->dmaBase);
        EXPECT_EQ(ctx->bdeCapacity, c.bdes + 2);
        EXPECT_EQ(ctx->payloadSize, c.payload);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(ctx->bdeList), base);
        if (c.payload != 0) {
            EXPECT_EQ(ctx->requestArea, base + list);
            EXPECT_EQ(ctx->fcpResponseArea, base + list + 32);
            // The response area follows the request area, at 340 bytes on the type 1 ring and
            // 1,024 on the type 2 ring, and takes the last 340 bytes of the payload in both.
            EXPECT_EQ(ctx->responseArea, base + list + c.first);
            EXPECT_EQ(ctx->responsePhysical, ctx->dmaPhysical + list + c.first);
        } else {
            EXPECT_EQ(ctx->requestArea, nullptr);
            EXPECT_EQ(ctx->responseArea, nullptr);
        }
        EXPECT_EQ(ctx->wqe, base + list + c.payload);
        EXPECT_EQ(ctx->wqePhysical, ctx->dmaPhysical + list + c.payload);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(ctx->iocb), base + list + c.payload + 128);
    }
}

TEST_F(Dhi4ResourceTest, RequestContextUsesTheCallersBlock) {
    Build();
    std::vector<uint8_t> block(1024);
    IocbContext* ctx = NewContext(17, 0);
    // A block passed in is used as it is, with its physical address given as low and high halves:
    // 0x1000 and 0x2 make 0x200001000. One BDE gives a list of three entries, so the request area
    // starts 36 bytes in.
    ASSERT_TRUE(Dhi4AbInitIocbRequestContext(port(), ctx, 1, block.data(), 0x1000, 0x2));
    EXPECT_EQ(ctx->dmaBase, block.data());
    EXPECT_EQ(ctx->dmaPhysical, 0x200001000ull);
    EXPECT_EQ(ctx->requestPhysical, 0x200001000ull + 36);
}

TEST_F(Dhi4ResourceTest, AlignedUncachedMemoryStartsOnAPage) {
    Build();
    DhiResourceRequest odd{};
    odd.size = 200;  // leaves the pool cursor off a page boundary
    ASSERT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &odd));
    DhiResourceRequest request{};
    request.size = 8192;
    ULONG before = DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED);
    ASSERT_TRUE(Dhi4AbAllocAlignedUncachedMemory(port(), &request));
    uint64_t physical = (uint64_t{request.physicalHigh} << 32) | request.physicalLow;
    EXPECT_EQ(physical % 4096, 0u);
    // The virtual and physical addresses must have been moved up by the same amount. If just one
    // were aligned, the driver and the adapter would be looking at different memory.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(request.virtualAddress) -
                  reinterpret_cast<uintptr_t>(odd.virtualAddress),
              physical - ((uint64_t{odd.physicalHigh} << 32) | odd.physicalLow));
    // The caller gets back the size it asked for, although the pool gave up a further 4 KB to
    // leave room for the alignment.
    EXPECT_EQ(request.size, 8192u);
    EXPECT_EQ(before - DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED), 8192u + 4096u);
}

// ---- the MDSD loopback ----

class Dhi4LoopbackTest : public Dhi4ResourceTest {
  protected:
    void SetUp() override {
        Build();
        ASSERT_TRUE(BuildPools());
        std::memset(&ring_, 0, sizeof(ring_));
        std::memset(&wq_, 0, sizeof(wq_));
        ring_.common.type = 1;
        ring_.common.ops.port = port();
        CrvSanityInitializeListHead(&ring_.activeReceives);
        CrvSanityInitializeListHead(&wq_.pendingRequests);
        ring_.wqTable[0] = &wq_;
        specialEls_.assign(DHI4_SPECIAL_ELS_BUFFERS, Dhi4SpecialElsBuffer{});
        // The table of special ELS records is indexed by the context's ioTag, so the context with
        // tag 5 belongs to entry 5, filled in below. The vector gets its full size beforehand,
        // because growing it later would move the table that the port points to.
        res().specialEls = specialEls_.data();
        ctx_ = NewContext(17, 1);
        ctx_->ring = &ring_.common;
        ctx_->ioTag = 5;
        ASSERT_TRUE(Dhi4AbInitIocbRequestContext(port(), ctx_, 1, nullptr, 0, 0));
        // The fill shows that the frame builder writes or clears the whole 128-byte area instead
        // of relying on what was there.
        std::memset(ctx_->wqe, 0xEE, 128);
        ctx_->payloadLength = 0x64;
        specialEls_[5].state = DHI4_SPECIAL_ELS_IN_USE;
        specialEls_[5].context = ctx_;
        specialEls_[5].physical = 0x300004000ull;
        exchange_ = Dhi4AbAllocateXRI(port(), ctx_);
        ASSERT_NE(exchange_, nullptr);
    }

    Dhi4RingObject ring_;
    Dhi4WqDescriptor wq_;
    std::vector<Dhi4SpecialElsBuffer> specialEls_;
    IocbContext* ctx_ = nullptr;
    RqstDesc* exchange_ = nullptr;
};

TEST_F(Dhi4LoopbackTest, SendFrameImageFollowsTheLayout) {
    const ULONG frame[DHI4_LOOPBACK_FRAME_WORDS] = {0x22010200, 0x00FFFFFC, 0xA1A2A3A4,
                                                    0xB1B2B3B4, 0xC1C2C3C4, 0xD1D2D3D4};
    wq_.busy = 1;  // another submitter holds the WQ: the frame waits
    EXPECT_FALSE(Dhi4AbSendMdsdLoopbackFrame(port(), ctx_, frame));
    const auto* w = static_cast<const uint32_t*>(ctx_->wqe);
    // The first two frame words go to words 4 and 5 and the other four to words 12 to 15. The
    // buffer address 0x300004000 is split over words 1 and 2, and the length 0x64 stands in words
    // 0 and 3. Word 6 carries the XRI and the low half of word 9 the request tag, both read from
    // the exchange because they depend on which one was allocated.
    const uint32_t expected[16] = {0x64,
                                   0x00004000,
                                   0x3,
                                   0x64,
                                   0x22010200,
                                   0x00FFFFFC,
                                   exchange_->xriTag,
                                   0xE100,
                                   0,
                                   uint32_t(0x2E41) << 16 | exchange_->requestTag,
                                   0x00204880,
                                   0xFFFF000A,
                                   0xA1A2A3A4,
                                   0xB1B2B3B4,
                                   0xC1C2C3C4,
                                   0xD1D2D3D4};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(w[i], expected[i]) << "word " << i;
    // A 64-byte entry, with the rest of the 128-byte WQE area cleared for WQs of 128-byte slots.
    for (int i = 64; i < 128; ++i)
        EXPECT_EQ(static_cast<const uint8_t*>(ctx_->wqe)[i], 0) << "byte " << i;
    EXPECT_EQ(exchange_->state, XRI_STATE_SPECIAL_RSP);
    EXPECT_EQ(ctx_->command.path, DHI4_COMMAND_PATH_NONE);
}

TEST_F(Dhi4LoopbackTest, BusyOrPendingWqQueuesTheFrame) {
    const ULONG frame[DHI4_LOOPBACK_FRAME_WORDS] = {};
    wq_.busy = 1;
    EXPECT_FALSE(Dhi4AbSendMdsdLoopbackFrame(port(), ctx_, frame));
    EXPECT_EQ(wq_.pendingRequests.Flink, &ctx_->links);
    EXPECT_EQ(wq_.pendingCount, 1u);
    EXPECT_TRUE(wq_.flags & DHI4_WQ_FLAG_PENDING);
    // The busy word belongs to the other submitter, so queueing must leave it set; clearing it
    // would let a third one in.
    EXPECT_EQ(wq_.busy, 1);

    // A pending flag with the busy word free: the word is taken and kept for the drain.
    CrvSanityInitializeListHead(&wq_.pendingRequests);
    wq_.pendingCount = 0;
    wq_.busy = 0;
    EXPECT_FALSE(Dhi4AbSendMdsdLoopbackFrame(port(), ctx_, frame));
    EXPECT_EQ(wq_.pendingCount, 1u);
    EXPECT_EQ(wq_.busy, 1);
}

TEST_F(Dhi4LoopbackTest, CompletionReturnsExchangeAndBuffer) {
    LONG sgls = res().ranges[DHI4_SGL_T2_RANGE].freeCount;
    // Completion starts from the exchange and finds the context through it, then undoes the steps
    // of SetUp: the SGL returns to its range, the context loses its exchange, and record 5 becomes
    // free and goes to the tail of the port's list.
    Dhi4AbCompleteMdsdLoopbackFrame(port(), exchange_);
    EXPECT_EQ(ctx_->exchange, nullptr);
    EXPECT_EQ(res().ranges[DHI4_SGL_T2_RANGE].freeCount, sgls + 1);
    EXPECT_EQ(specialEls_[5].state, DHI4_SPECIAL_ELS_FREE);
    EXPECT_EQ(port_->loopbackRecords.Blink, &specialEls_[5].links);
}

TEST_F(Dhi4LoopbackTest, ReceivedExchangeIsTakenByItsKeys) {
    IocbContext* a = NewContext(5, 0);
    IocbContext* b = NewContext(5, 0);
    a->receivedSId = 0x010200;
    a->receivedOxId = 0x10;
    b->receivedSId = 0x010200;
    b->receivedOxId = 0x11;
    CrvSanityInsertTailList(&ring_.activeReceives, &a->links);
    CrvSanityInsertTailList(&ring_.activeReceives, &b->links);
    EXPECT_EQ(Dhi4AbTakeRingExchange(&ring_.common, 0x010200, 0x11), b);
    // The first call unlinked the context, so the same keys now find nothing. The next call has
    // the OxId of a but another SId, which shows that both keys must match.
    EXPECT_EQ(Dhi4AbTakeRingExchange(&ring_.common, 0x010200, 0x11), nullptr);
    EXPECT_EQ(Dhi4AbTakeRingExchange(&ring_.common, 0x010300, 0x10), nullptr);
    // With b gone, a must be linked to the head in both directions of the walk; a stale link would
    // lead later searches to a context that already has another owner.
    EXPECT_EQ(ring_.activeReceives.Flink, &a->links);
    EXPECT_EQ(a->links.Flink, &ring_.activeReceives);
}

}  // namespace
}  // namespace crv::testing
