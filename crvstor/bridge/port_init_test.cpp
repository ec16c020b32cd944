// Bridge port initialisation: the DHI-4 port built by the bridge (callbacks, class code, port
// counter, exchange limit), the SrbContext areas and CDB clearing for both SRB forms, pooled
// contexts and I/O tags when the pools run dry, the per-port trace switch, and interrupt
// routing by message on the Corvane model.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/hostif/dhi4/dhi4_engine_fixture.h"
#include "crvstor/hostif/tracking.h"
#include "platform/host/event_log.h"

namespace {

using crv::testing::Dhi4EngineTest;

// Base of every fixture here. BuildThroughBridge leaves port construction to the bridge's own
// entry point, so the tests see its callbacks and limits. The trace and interrupt tests do not use
// it: the first works on the adapter alone, the second on a port from BringUp.
class PortInitTest : public Dhi4EngineTest {
  protected:
    // Find-adapter's part before the bridge builds the port: the mapped BARs and interface type.
    PortObject* BuildThroughBridge(uint8_t ifType = 2) {
        // The model and the port options both take the interface type, and the adapter gets it
        // again below; the three must agree.
        sim::corvane::Dhi4Config config;
        config.if_type = ifType;
        AttachModel(config);
        crv::testing::Dhi4PortOptions options;
        options.ifType = ifType;
        Prepare(options);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. Construction is still attempted after a failure here.
        EXPECT_TRUE(PreInitialize(ifType).ok);
        CrvDeviceExtension* a = adapter();
        a->IFType = ifType;
        a->bar0 = resources().barBases[0];
        a->bar1 = resources().barBases[1];
        a->bar2 = resources().barBases[2];
        // Interrupt information 0 and four processors. On failure the null result is what the
        // callers' ASSERT_NE stops on, and AdoptPort is not reached.
        if (!CrvBridgeInitializeDHI4Port(a, portMemory(), 0, 4))
            return nullptr;
        AdoptPort(a->portObject);
        return a->portObject;
    }
    // Only the low byte of the event's unique id is compared, so whatever the upper bits carry
    // does not matter: an id ending in A3 counts for 0xA3.
    size_t LoggedReports(uint8_t identifier) {
        size_t n = 0;
        for (const sim::EventRecord& e : host.event_log().records())
            if ((e.unique_id & 0xFF) == identifier)
                ++n;
        return n;
    }
};

TEST_F(PortInitTest, Dhi4PortGetsTheBridgeCallbacksClassCodeTwoAndTheExchangeLimit) {
    // The counter belongs to the driver, not to the adapter, so the test compares with the value
    // before the build instead of with 1.
    ULONG before = CrvDriver.portCounter;
    PortObject* p = BuildThroughBridge();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CrvDriver.portCounter, before + 1);
    EXPECT_NE(p->ops.ErrorCallback, nullptr);
    EXPECT_NE(p->ops.DumpEventCallback, nullptr);
    EXPECT_NE(p->ops.RestartEventCallback, nullptr);
    EXPECT_EQ(adapter()->switches.iocbClass, 2);
    EXPECT_EQ(adapter()->ioState.exchangeLimit, DhiCommonGetIOXRICount(p));
    // The equality above would also hold if both sides were zero; this rules that out.
    EXPECT_GT(adapter()->ioState.exchangeLimit, 0);
    // The port has the adapter's PerfMode, less what its feature flags refuse (128-byte WQEs).
    EXPECT_EQ(Dhi4AbGetPort(p)->perfMode & ~ULONG(DHI4_PERF_MODE_WQE128),
              ULONG(adapter()->PerfMode) & ~ULONG(DHI4_PERF_MODE_WQE128));
}

TEST_F(PortInitTest, FailedConstructionIsReportedWithA0) {
    sim::corvane::Dhi4Config config;
    AttachModel(config);
    Prepare();
    // The fault hits READ_CONFIG once, so the failure comes from the adapter in the middle of
    // construction and not from a bad argument.
    model().faults().fail_mailbox(DHI4_MBX_READ_CONFIG, 1);
    // The A0 report is expected in the event log even with LogErrors at 0.
    adapter()->LogErrors = 0;
    CrvDeviceExtension* a = adapter();
    a->IFType = 2;
    a->bar0 = resources().barBases[0];
    EXPECT_FALSE(CrvBridgeInitializeDHI4Port(a, portMemory(), 0, 4));
    // A failed construction leaves no port behind on the adapter.
    EXPECT_EQ(a->portObject, nullptr);
    EXPECT_EQ(LoggedReports(0xA0), 1u);
    EXPECT_TRUE(
        CommonRing().contains("CrvBridgeInitializeDHI4Port: Failed to construct Port Object..."));
}

// ---- the SrbContext ----

// The extension lies in memory Storport handed out for DMA, as an SRB extension does.
class SrbContextTest : public PortInitTest {
  protected:
    // The fixed part of 1584 bytes plus 64 further entries of 16 bytes: 2608 bytes in all.
    static constexpr ULONG kExtensionSize = CRV_SRB_FIXED_SIZE + 64 * 16;
    void SetUp() override {
        PortInitTest::SetUp();
        PHYSICAL_ADDRESS low{}, high{}, boundary{};
        // All bits set, so the highest acceptable address sets no limit.
        high.QuadPart = -1;
        PVOID block = nullptr;
        ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(
                      adapter(), kExtensionSize, low, high, boundary, MmCached, 0, &block),
                  STOR_STATUS_SUCCESS);
        // Tests rely on the zeroes: header.adapter is null until a test sets it, which is the very
        // case WithoutAnAdapterTheContextIsNotPrepared checks.
        std::memset(block, 0, kExtensionSize);
        extension_ = {static_cast<uint8_t*>(block), kExtensionSize};
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the block may never
        // have been allocated. It goes back before the base teardown because freeing still needs
        // the adapter.
        if (extension_.data() != nullptr)
            StorPortFreeContiguousMemorySpecifyCache(adapter(), extension_.data(), kExtensionSize,
                                                     MmCached);
        PortInitTest::TearDown();
    }
    // The SrbContext starts at the extension's first byte, so tests can fill header fields before
    // the bridge sees the request.
    SrbContext* Context() { return reinterpret_cast<SrbContext*>(extension_.data()); }
    std::span<uint8_t> extension_;
};

TEST_F(SrbContextTest, ClassicSrbClearsTheCdbBytesPastItsLength) {
    ASSERT_NE(BuildThroughBridge(), nullptr);
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 10;
    srb.SrbExtension = extension_.data();
    // Without this CrvBridgeInitIocbContext returns FALSE; passing the adapter as an argument is
    // not enough.
    Context()->header.adapter = adapter();
    // A nonzero fill tells cleared bytes from bytes that were never touched.
    std::memset(Context()->fcpCmnd, 0xAA, sizeof(Context()->fcpCmnd));
    ASSERT_TRUE(CrvBridgeInitIocbContext(adapter(), &srb));
    IocbContext* c = Context()->header.context;
    // The request uses the context embedded in its own extension, so nothing has to be returned to
    // a ring pool.
    ASSERT_EQ(c, &Context()->context);
    // Bit 15 alone: the context asks for a tag from the port's list but has none yet.
    EXPECT_EQ(c->ioTag, 0x8000);
    EXPECT_EQ(c->ring, port()->rings[0]);
    EXPECT_EQ(c->srb, &srb);
    CrvBridgeInitBdeList(adapter(), c, &srb);
    // Bytes 12-21 hold the CDB, 22-27 are cleared; the areas sit at their offsets.
    for (int i = 12; i < 22; ++i)
        EXPECT_EQ(Context()->fcpCmnd[i], 0xAA) << i;
    for (int i = 22; i < 28; ++i)
        EXPECT_EQ(Context()->fcpCmnd[i], 0) << i;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c->bdeList), extension_.data() + 1536);
    EXPECT_EQ(c->requestArea, extension_.data() + 256);
    EXPECT_EQ(c->fcpResponseArea, extension_.data() + 320);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c->iocb), extension_.data() + 864);
    EXPECT_EQ(static_cast<uint8_t*>(c->wqe), extension_.data() + 992);
    // Only the distance is known, not the physical base. The list lies after the WQE, so the
    // difference is -544; both sides wrap the same way in 64 bits.
    EXPECT_EQ(c->wqePhysical - c->bdeListPhysical, uint64_t(992) - 1536);
    EXPECT_EQ(c->command.path, 0xFF);
    // The list's capacity: FCP_CMND, FCP_RSP and one entry per element the adapter accepts,
    // so that the host interface reads every data entry a command has.
    adapter()->MaxFcpExtents = 64;
    CrvBridgeInitBdeList(adapter(), c, &srb);
    // 64 elements plus one entry each for FCP_CMND and FCP_RSP.
    EXPECT_EQ(c->bdeCapacity, 66);
    // On DHI-4 the host counts the BDEs it translates in a byte: no more than 255.
    ASSERT_EQ(DhiCommonGetDhiLevel(port()), 4);
    adapter()->MaxFcpExtents = 256;
    CrvBridgeInitBdeList(adapter(), c, &srb);
    // 256 + 2 would be 258, so the cap applies.
    EXPECT_EQ(c->bdeCapacity, 255);
}

// One CDB block of an extended SRB and the clearing it leads to. The CDB field has 16 bytes, so a
// CDB of 6 leaves 10 to clear, and a block that yields no length leaves all 16.
struct CdbBlockCase {
    const char* name;
    SRBEXDATATYPE type;
    ULONG blockSize;  // with Type and Length
    UCHAR cdbLength;
    ULONG cleared;  // CDB bytes of the FCP_CMND cleared
};

class SrbExCdb : public SrbContextTest, public ::testing::WithParamInterface<CdbBlockCase> {};

TEST_P(SrbExCdb, LengthComesFromTheFirstCdbBlock) {
    const CdbBlockCase& k = GetParam();
    ASSERT_NE(BuildThroughBridge(), nullptr);
    std::vector<uint8_t> block(512, 0);
    auto* srb = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(block.data());
    // This function code marks the extended form; the real operation is in SrbFunction below.
    srb->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb->Signature = SRB_SIGNATURE;
    srb->SrbLength = 512;
    srb->SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
    srb->NumSrbExData = 1;
    // Counted from the start of the SRB, so it must match the block.data() + 256 where the block
    // is written.
    srb->SrbExDataOffset[0] = 256;
    // An extended SRB carries the extension here, where the classic form uses SrbExtension.
    srb->MiniportContext = extension_.data();
    auto* data = reinterpret_cast<PSRBEX_DATA>(block.data() + 256);
    data->Type = k.type;
    // Length leaves out the 8 bytes of Type and Length themselves: a block of 40 bytes states 32,
    // the short one of 32 states 24.
    data->Length = k.blockSize - 8;
    // CdbLength belongs to the typed structures, so each type writes it through its own. The
    // variable-length case writes none.
    if (k.type == SrbExDataTypeScsiCdb32)
        reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(data)->CdbLength = k.cdbLength;
    if (k.type == SrbExDataTypeScsiCdb16)
        reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(data)->CdbLength = k.cdbLength;
    Context()->header.adapter = adapter();
    std::memset(Context()->fcpCmnd, 0xAA, sizeof(Context()->fcpCmnd));
    ASSERT_TRUE(CrvBridgeInitIocbContext(adapter(), srb));
    CrvBridgeInitBdeList(adapter(), Context()->header.context, srb);
    ULONG zeros = 0;
    // The 0xAA fill is nonzero, so every zero found was cleared. With a CDB of 12, bytes 12-23
    // stay and 24-27 are counted, giving 4.
    for (int i = 12; i < 28; ++i)
        zeros += Context()->fcpCmnd[i] == 0;
    EXPECT_EQ(zeros, k.cleared);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SrbExCdb,
    ::testing::Values(CdbBlockCase{"Cdb32Of56Bytes", SrbExDataTypeScsiCdb32, 56, 12, 4},
                      CdbBlockCase{"Cdb16Of40Bytes", SrbExDataTypeScsiCdb16, 40, 6, 10},
                      CdbBlockCase{"ShortCdb16BlockIsIgnored", SrbExDataTypeScsiCdb16, 32, 6, 16},
                      CdbBlockCase{"VariableLengthBlockGivesLengthZero", SrbExDataTypeScsiCdbVar,
                                   40, 0, 16}),
    [](const ::testing::TestParamInfo<CdbBlockCase>& info) {
        // The name becomes part of the test's name, so the cases may use only letters, digits and
        // underscores.
        return std::string(info.param.name);
    });

TEST_F(SrbContextTest, WithoutAnAdapterTheContextIsNotPrepared) {
    ASSERT_NE(BuildThroughBridge(), nullptr);
    SCSI_REQUEST_BLOCK srb{};
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.SrbExtension = extension_.data();
    // The argument is a valid adapter; the null one is the pointer in the zeroed SrbContext, and
    // that is what decides.
    EXPECT_FALSE(CrvBridgeInitIocbContext(adapter(), &srb));
    EXPECT_TRUE(CommonRing().contains("CrvBridgeInitIocbContext: NULL device extension..."));
}

// ---- pools and tags ----

TEST_F(SrbContextTest, EmptyRingPoolFailsTheAllocationWithoutAContextAndReportsA3Once) {
    ASSERT_NE(BuildThroughBridge(), nullptr);
    adapter()->LogErrors = 2;
    RingObject* ring = port()->rings[2];
    std::vector<IocbContext*> taken;
    IocbContext* c = nullptr;
    // Drains the ring; the first nonzero status ends the loop, and every context is kept for
    // return at the end.
    while (DhiCommonAllocIocbContext(ring, nullptr, nullptr, &c) == 0)
        taken.push_back(c);
    SCSI_REQUEST_BLOCK srb{};
    srb.SrbExtension = extension_.data();
    Context()->header.adapter = adapter();
    Context()->header.ringOrdinal = 2;
    // A bogus pointer, so that the null expected below must have been written by the failing call.
    Context()->header.context = reinterpret_cast<IocbContext*>(1);
    EXPECT_FALSE(CrvBridgeAllocIocbContext(adapter(), &srb));
    EXPECT_EQ(Context()->header.context, nullptr);
    EXPECT_EQ(LoggedReports(0xA3), 1u);
    // One back: the next request gets it, bound to the SRB.
    DhiCommonFreeIocbContext(ring, taken.back());
    EXPECT_TRUE(CrvBridgeAllocIocbContext(adapter(), &srb));
    // It is the only free context, so no other can come back.
    ASSERT_EQ(Context()->header.context, taken.back());
    EXPECT_EQ(taken.back()->srb, &srb);
    EXPECT_EQ(taken.back()->completionArgument, adapter());
    // This context is now held through the header and freed from there; left in the list, it would
    // be freed twice.
    taken.pop_back();
    DhiCommonFreeIocbContext(ring, Context()->header.context);
    for (IocbContext* t : taken)
        DhiCommonFreeIocbContext(ring, t);
}

TEST_F(SrbContextTest, NoIoTagLeftOrsNothingInAndSaysSo) {
    ASSERT_NE(BuildThroughBridge(), nullptr);
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    std::vector<ULONG> tags;
    // Empties the port's tag list, so that the next request for a tag must fail.
    for (ULONG t; (t = DhiCommonAllocIoTag(port())) != DHI_IOTAG_NONE;)
        tags.push_back(t);
    c->ioTag = DHI_IOTAG_FROM_LIST;
    // A marker that must survive the refused allocation.
    c->iocb->ioTag = 0x1234;
    EXPECT_FALSE(CrvBridgeAllocIoTagInSynch(adapter(), c));
    EXPECT_EQ(c->ioTag, DHI_IOTAG_FROM_LIST);
    EXPECT_EQ(c->iocb->ioTag, 0x1234);
    DhiCommonFreeIoTag(port(), tags.back());
    EXPECT_TRUE(CrvBridgeAllocIoTagInSynch(adapter(), c));
    // The request bit stays set beside the tag, and the IOCB receives the same combined value.
    EXPECT_EQ(c->ioTag, DHI_IOTAG_FROM_LIST | tags.back());
    EXPECT_EQ(c->iocb->ioTag, c->ioTag);
    EXPECT_TRUE(CrvBridgeFreeIoTagInSynch(adapter(), c));
    // The list was empty but for this tag, so getting it again proves that the free returned it.
    EXPECT_EQ(DhiCommonAllocIoTag(port()), tags.back());
    tags.pop_back();
}

// ---- per-port trace ----

TEST_F(PortInitTest, PerPortTraceRingIsPreparedOutsideTheLockAndFreedAfterTheTraceLock) {
    CrvDeviceExtension* a = adapter();
    CrvTraceBufferHeader* existing = a->TraceBuffer;
    // The test needs to start without a ring. An existing one is unpublished first and freed
    // after, the order the driver itself follows.
    if (existing != nullptr) {
        a->TraceBuffer = nullptr;
        ASSERT_TRUE(CrvStorFreeDetachedTraceRing(a, existing));
    }
    // Nothing prepared: the switch is on but no ring exists.
    a->preparedTraceBuffer = nullptr;
    EXPECT_FALSE(CrvBridgeEnablePerPortTrace(a, a));
    // The switch stays on despite the FALSE, so the return value tells only whether a ring is
    // there.
    EXPECT_EQ(a->PerPortTrace, 1);
    EXPECT_EQ(a->TraceBuffer, nullptr);
    a->preparedTraceBuffer = CrvStorAllocatePortTraceRing(a);
    ASSERT_NE(a->preparedTraceBuffer, nullptr);
    // Remembered here because a successful enable clears preparedTraceBuffer: ownership moves to
    // TraceBuffer.
    CrvTraceBufferHeader* ring = a->preparedTraceBuffer;
    EXPECT_TRUE(CrvBridgeEnablePerPortTrace(a, a));
    EXPECT_EQ(a->TraceBuffer, ring);
    EXPECT_EQ(a->preparedTraceBuffer, nullptr);
    EXPECT_GT(ring->used, 0u);  // the enable line went into it
    // Enabling again with a ring present changes nothing; the second ring stays the caller's.
    a->preparedTraceBuffer = CrvStorAllocatePortTraceRing(a);
    CrvTraceBufferHeader* spare = a->preparedTraceBuffer;
    EXPECT_TRUE(CrvBridgeEnablePerPortTrace(a, a));
    EXPECT_EQ(a->TraceBuffer, ring);
    EXPECT_EQ(a->preparedTraceBuffer, spare);
    // Cleared before the free, so the adapter never points at released memory.
    a->preparedTraceBuffer = nullptr;
    ASSERT_TRUE(CrvStorFreeDetachedTraceRing(a, spare));
    // Disabling unpublishes; a writer holding the trace lock keeps the ring alive.
    EXPECT_TRUE(CrvBridgeDisablePerPortTrace(a, a));
    EXPECT_EQ(a->TraceBuffer, nullptr);
    EXPECT_EQ(a->PerPortTrace, 0);
    EXPECT_EQ(a->preparedTraceBuffer, ring);
    // A held trace lock stands for a writer still in the ring. The free then refuses and leaves
    // the ring allocated, which is why the same call can be repeated once the lock is released.
    CrvDriver.traceLock = 1;
    EXPECT_FALSE(CrvStorFreeDetachedTraceRing(a, ring));
    CrvDriver.traceLock = 0;
    EXPECT_TRUE(CrvStorFreeDetachedTraceRing(a, ring));
    a->preparedTraceBuffer = nullptr;
}

// ---- interrupts ----

TEST_F(PortInitTest, MessageInterruptsFlushTheirOwnEqAndClaimNothingWithoutOne) {
    BringUp(false);
    CrvDeviceExtension* a = adapter();
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    c->IocbType = 2;
    c->sgeCount = 1;
    RqstDesc* d = Dhi4AbAllocateXRI(port(), c);
    ASSERT_NE(d, nullptr);
    d->state = XRI_STATE_ACTIVE;
    // No command is issued here, so the test itself marks the XRI active and puts its request tag
    // into the WQE.
    static_cast<uint32_t*>(c->wqe)[9] = d->requestTag;
    // The completion lands on the ELS CQ, which EQ 0 serves.
    USHORT cq = port4()->queues.cqs[DHI4_CQ_ELS_CT].queueId;
    // The tag in the upper half of the first word ties this completion to the XRI taken above.
    ASSERT_TRUE(model().post_raw_cqe(cq, {uint32_t(d->requestTag) << 16, 0, 0, 0x00010000u}));
    // Set to its highest value so that the very next interrupt shows the wrap.
    a->messageInterrupts = 0xFFFF;
    // Claimed although it finds no work, because vector 1 has an EQ; the completion stays queued
    // for vector 0.
    EXPECT_TRUE(CrvBridgeMSInterrupt(a, 1));  // another vector: nothing for it
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(a->messageInterrupts, 0);  // the counter wraps
    EXPECT_TRUE(CrvBridgeMSInterrupt(a, 0));
    ASSERT_EQ(completions.size(), 1u);
    // Vectors count from 0, so kVectors is the first id past the last EQ.
    EXPECT_FALSE(CrvBridgeMSInterrupt(a, kVectors));  // no EQ was created for it
    a->powerRemoved = 1;
    EXPECT_FALSE(CrvBridgeMSInterrupt(a, 0));
    EXPECT_FALSE(CrvBridgeInterrupt(a));
    // Restored so that the last FALSE comes from the empty queue and not from the power state.
    // Unlike a message interrupt, the line interrupt is not claimed when there is nothing to do.
    a->powerRemoved = 0;
    EXPECT_FALSE(CrvBridgeInterrupt(a));  // EQ 0 is empty
}

}  // namespace
