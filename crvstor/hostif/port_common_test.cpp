// The common accessors of the port object: ring lookup, VPD texts, temperature status, port
// features and speeds by family, presence, pool sizes by ring type, the DMA channel request of
// entry 3 and the scratch descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/port_fixture.h"

namespace {

using crv::testing::DhiPortTest;

// Checks the port object's small accessors by writing port fields directly and comparing what each
// accessor returns. SetUp builds a fresh port with default options before every test, so a test
// starts with four rings, target mode off and configured pool sizes of zero. Tests of
// register-backed behaviour also attach the scripted model, since those accessors read through
// mapped registers. The DMA channel test works through a recording function and two variables at
// namespace scope, which outlive a single test and so must be reset by the test that uses them.
class AccessorTest : public DhiPortTest {
  protected:
    // A fatal assertion inside BuildPort makes GoogleTest skip the test body, so the tests can use
    // port() without a null check.
    void SetUp() override { BuildPort(); }
};

TEST_F(AccessorTest, RingLookupStopsAtTheFirstMissingRing) {
    for (UCHAR i = 0; i < 4; ++i)
        EXPECT_EQ(DhiCommonGetRingObject(i, port()), ring(i));
    EXPECT_EQ(DhiCommonGetRingObject(4, port()), nullptr);
    EXPECT_EQ(DhiCommonGetRingObject(200, port()), nullptr);
    // Just the type entry changes; the pointers in rings[2] and rings[3] stay set. Ring 3 is
    // nevertheless expected to be null, because the lookup walks the types upward and ends at the
    // first NONE.
    port()->ringTypes[2] = DHI_RING_TYPE_NONE;
    EXPECT_EQ(DhiCommonGetRingObject(1, port()), ring(1));
    EXPECT_EQ(DhiCommonGetRingObject(2, port()), nullptr);
    EXPECT_EQ(DhiCommonGetRingObject(3, port()), nullptr);
    DhiCommonClearRingObjects(port());
    EXPECT_EQ(DhiCommonGetRingObject(0, port()), nullptr);
}

TEST_F(AccessorTest, VpdTextsAreCopiedOnlyWhenPresentAndCutToTheBuffer) {
    using Getter = ULONG (*)(PortObject*, PCHAR, ULONG);
    // The presence flag is a member pointer applied to the port inside the loop, while field
    // already points into this test's port. The size must equal the array's real size, because the
    // loop fills exactly that many bytes.
    struct Case {
        const char* keyword;
        Getter get;
        UCHAR PortObject::*present;
        CHAR* field;
        size_t size;
    } cases[] = {
        {"V1", DhiCommonGetModelDescription, &PortObject::vpdV1Present, port()->vpdModelDescription,
         256},
        {"V2", DhiCommonGetModelName, &PortObject::vpdV2Present, port()->vpdModelName, 80},
        {"V3", DhiCommonGetVpdV3, &PortObject::vpdV3Present, port()->vpdV3, 256},
        {"V4", DhiCommonGetVpdV4, &PortObject::vpdV4Present, port()->vpdV4, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        // Larger than the largest field (256), so in the last check the field's size is the limit
        // and not the buffer's.
        char buffer[300];
        std::memset(buffer, '#', sizeof buffer);
        // The text is stored before the flag is set, so the zero length expected next can come
        // from the flag alone.
        std::strcpy(c.field, "Model 7000");
        EXPECT_EQ(c.get(port(), buffer, sizeof buffer), 0u);  // keyword not in the VPD
        EXPECT_EQ(buffer[0], '#');
        port()->*c.present = 1;
        EXPECT_EQ(c.get(port(), buffer, sizeof buffer), 10u);  // stops at the first zero byte
        // "Model 7000" has 10 characters, and the eleventh byte is still the fill character: the
        // getter appends no terminator, so callers must use the returned length.
        EXPECT_EQ(std::string(buffer, 11), "Model 7000#");
        EXPECT_EQ(c.get(port(), buffer, 4), 4u);  // cut to the buffer
        std::memset(c.field, 'x', c.size);        // no zero byte: the field's size bounds it
        EXPECT_EQ(c.get(port(), buffer, sizeof buffer), c.size);
    }
}

// This getter returns success or failure and no length, so the '#' fill is what shows how many
// bytes were written.
TEST_F(AccessorTest, SerialNumberCopiesTheRequestedLengthOfItsField) {
    char buffer[100];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_FALSE(DhiCommonGetSerialNumber(port(), buffer, 10));
    EXPECT_EQ(buffer[0], '#');
    port()->vpdSnPresent = 1;
    std::memset(port()->vpdSerialNumber, 'S', sizeof port()->vpdSerialNumber);
    EXPECT_TRUE(DhiCommonGetSerialNumber(port(), buffer, 10));
    EXPECT_EQ(std::string(buffer, 11), "SSSSSSSSSS#");
    // Asks for 100 bytes from a 64-byte field: the call still succeeds, and byte 64 of the buffer
    // keeps its fill.
    EXPECT_TRUE(DhiCommonGetSerialNumber(port(), buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, 65), std::string(64, 'S') + "#");  // at most the 64 of the field
}

TEST_F(AccessorTest, TemperatureEventIsReportedOnceUnlessNotAvailable) {
    port()->temperatureKind = DHI_TEMPERATURE_WARNING;
    port()->temperatureValue = 71;
    ULONG kind = 0, value = 0;
    DhiCommonGetTemperatureStatus(port(), &kind, &value);
    EXPECT_EQ(kind, DHI_TEMPERATURE_WARNING);
    EXPECT_EQ(value, 71u);
    // Reading consumes the event, so a second read without a new one reports NONE.
    DhiCommonGetTemperatureStatus(port(), &kind, &value);
    EXPECT_EQ(kind, DHI_TEMPERATURE_NONE);

    port()->temperatureKind =
        DHI_TEMPERATURE_NOT_AVAILABLE;  // the asynchronous-event enable failed
    // Two reads are needed: one would not show that this state survives being read, unlike a
    // warning.
    for (int i = 0; i < 2; ++i) {
        DhiCommonGetTemperatureStatus(port(), &kind, &value);
        EXPECT_EQ(kind, DHI_TEMPERATURE_NOT_AVAILABLE);
    }
}

TEST_F(AccessorTest, PortFeaturesByFamily) {
    EXPECT_EQ(DhiCommonGetPortFeatures(port()), 0u);
    port()->dhi3Mode = 1;
    port()->vsanGranted = 1;
    // Two flags give 0x5; adding the other two below gives 0xF, so npivGranted and dhi3Overlay
    // together contribute 0xA.
    EXPECT_EQ(DhiCommonGetPortFeatures(port()), 0x5u);
    port()->npivGranted = 1;
    port()->dhi3Overlay = 1;
    EXPECT_EQ(DhiCommonGetPortFeatures(port()), 0xFu);
    // The four DHI-3 flags are still set here, yet the answer is all ones: at this level they no
    // longer shape the result.
    port()->dhiLevel = DHI_LEVEL_4;
    EXPECT_EQ(DhiCommonGetPortFeatures(port()), 0xFFFFFFFFu);
}

TEST_F(AccessorTest, SupportedSpeedsMapEachCapabilityBit) {
    // The mapping is not a plain shift: bit 8 gives 0x4 while the lower bit 7 gives 0x10. In the
    // last row bits 13, 8 and 3 combine as 0x200 + 0x4 + 0x2 = 0x206.
    struct Case {
        ULONG capability;
        ULONG speeds;
    } cases[] = {
        {1u << 13, 0x200},
        {1u << 12, 0x100},
        {1u << 11, 0x80},
        {1u << 10, 0x40},
        {1u << 9, 0x20},
        {1u << 8, 0x4},
        {1u << 7, 0x10},
        {1u << 6, 0x8},
        {1u << 3, 0x2},
        {0x37, 0x0},  // bits without an HBA API speed
        {(1u << 13) | (1u << 8) | (1u << 3), 0x206},
    };
    for (const Case& c : cases) {
        port23()->linkCapability = c.capability;  // as READ_CONFIG would leave it
        EXPECT_EQ(DhiCommonGetSupportedSpeeds(port()), c.speeds) << std::hex << c.capability;
    }
}

TEST_F(AccessorTest, ErrorAttentionAndPresenceByFamily) {
    // Presence is judged from the host status register, so the model must be mapped before
    // DhiCommonValidateAdapter is called.
    auto& model = AttachModel();
    EXPECT_FALSE(DhiCommonIsErrorAttention(port()));
    EXPECT_TRUE(DhiCommonValidateAdapter(port()));  // HS reads ready
    model.set_host_status(0);
    EXPECT_FALSE(DhiCommonValidateAdapter(port()));
    model.set_host_status(0xFFFFFFFF);  // the function is gone from the bus
    EXPECT_FALSE(DhiCommonValidateAdapter(port()));
    // The status register still reads all ones, so the TRUE expected next shows that the disabled
    // flag takes precedence over the register.
    port23()->disabled = 1;
    EXPECT_TRUE(DhiCommonValidateAdapter(port()));  // a disabled port is still present
    EXPECT_TRUE(DhiCommonIsErrorAttention(port()));
    // Surprise removal outranks the disabled flag, which is still set.
    port()->surpriseRemoved = 1;
    EXPECT_FALSE(DhiCommonValidateAdapter(port()));
    // Clearing disabled leaves errorAttention as the sole cause of the next result.
    port23()->disabled = 0;
    port()->errorAttention = 1;
    EXPECT_TRUE(DhiCommonIsErrorAttention(port()));

    port()->dhiLevel = DHI_LEVEL_4;
    port()->errorAttention = 0;
    port23()->disabled = 1;  // not a DHI-4 notion
    EXPECT_FALSE(DhiCommonIsErrorAttention(port()));
    port()->errorAttention = 1;
    EXPECT_TRUE(DhiCommonIsErrorAttention(port()));
}

TEST_F(AccessorTest, FailedPortAndSimpleReads) {
    EXPECT_FALSE(DhiCommonCheckPortFailed(port()));
    port()->dhi4ErrorDumpState = 1;
    EXPECT_TRUE(DhiCommonCheckPortFailed(port()));
    // Cleared again so that portOffLine alone has to make the port count as failed.
    port()->dhi4ErrorDumpState = 0;
    port()->portOffLine = 1;
    EXPECT_TRUE(DhiCommonCheckPortFailed(port()));

    port()->maxXri = 1200;
    port()->maxRpi = 512;
    port()->familyMask = DHI_FAMILY_MASK_DHI23;
    EXPECT_EQ(DhiCommonGetIOXRICount(port()), 1200u);
    EXPECT_EQ(DhiCommonGetMaxRPI(port()), 512u);
    EXPECT_EQ(DhiCommonGetAdapterFamilyMask(port()), 0xA000);
    EXPECT_EQ(DhiCommonGetDhiLevel(port()), DHI_LEVEL_2);
    port()->adapterType = 24;
    EXPECT_FALSE(DhiCommonIsAdapterType25(port()));
    port()->adapterType = 25;
    EXPECT_TRUE(DhiCommonIsAdapterType25(port()));
    // This accessor accepts a null port and answers FALSE.
    EXPECT_FALSE(DhiCommonIsRedirectionEnabled(nullptr));
    port()->redirectionEnabled = 1;
    EXPECT_TRUE(DhiCommonIsRedirectionEnabled(port()));
}

TEST_F(AccessorTest, SettersStoreTheirValues) {
    crv::testing::TraceRing& common = CommonRing();
    DhiCommonSetResetInhibit(port(), 1);
    DhiCommonSetHeartbeatDisable(port(), 1);
    // The value 2 shows that the argument itself is stored, not reduced to a 0 or 1 flag.
    DhiCommonNotifySurpriseRemoval(port(), 2);
    DhiCommonSetMSIMessageCount(port(), 6);
    DhiCommonSetMSIXSelectionMask(port(), 0xF0);
    DhiCommonSetRwTestMode(port());
    DhiCommonSetHibernateMode(port());
    EXPECT_EQ(port()->resetInhibit, 1);
    EXPECT_EQ(port()->heartbeatDisable, 1);
    EXPECT_EQ(port()->surpriseRemoved, 2);
    EXPECT_EQ(port()->msiMessageCount, 6);
    EXPECT_EQ(port()->msixSelectionMask, 0xF0u);
    EXPECT_EQ(port()->rwTestMode, 1);
    EXPECT_EQ(port()->hibernate, 1);
    DhiCommonClearRwTestMode(port());
    EXPECT_EQ(port()->rwTestMode, 0);
    EXPECT_TRUE(common.contains("DhiCommonSetMSIXSelectionMask: MSIXSelectionMask F0..."));
    // Nothing has set these conditions; the port's memory starts zeroed, so all three read as
    // FALSE.
    EXPECT_FALSE(DhiCommonIsTemperatureCritical(port()));
    EXPECT_FALSE(DhiCommonIsPersistentLinkDown(port()));
    EXPECT_FALSE(DhiCommonIsVfaEnabled(port()));
    port()->vfaMode = 2;
    EXPECT_TRUE(DhiCommonIsVfaEnabled(port()));
}

TEST_F(AccessorTest, PoolSizeByRingType) {
    // Minimums differ by type. An ELS size of 64 is used as it stands and 0 falls back to 128,
    // whereas a general size of 50 is raised to 128 and 300 is kept. Types 3 and 9 give 128, the
    // latter even with every size set to 1.
    struct Case {
        UCHAR type, target;
        USHORT fcp, els, gen, expected;
    } cases[] = {
        {0, 0, 500, 0, 0, 8},  // target mode off: 8 whatever NumFcpContext says
        {0, 1, 0, 0, 0, 128}, {0, 1, 300, 0, 0, 300}, {1, 0, 0, 0, 0, 128},
        {1, 0, 0, 64, 0, 64}, {2, 0, 0, 0, 50, 128},  {2, 0, 0, 0, 300, 300},  // at least 128
        {3, 0, 0, 0, 0, 128}, {9, 1, 1, 1, 1, 128},
    };
    // The ring pools were already built in SetUp, so changing the sizes here affects the
    // calculation and not the existing pools.
    for (const Case& c : cases) {
        port()->targetMode = c.target;
        port()->fcpPoolSize = c.fcp;
        port()->elsPoolSize = c.els;
        port()->genPoolSize = c.gen;
        EXPECT_EQ(DhiCommonGetPoolSizeByType(port(), c.type), c.expected)
            << "type " << int(c.type) << " target " << int(c.target);
    }
}

// ---- entry 3 ----

struct ChannelCall {
    PDEVICE_OBJECT device;
    ULONG mapRegisters;
    PDRIVER_CONTROL callback;
    PVOID context;
};
// The DMA operation is a plain function pointer with no argument for a test object, so its calls
// are recorded at namespace scope.
std::vector<ChannelCall> channelCalls;
NTSTATUS channelStatus = STATUS_SUCCESS;

// Stands in for the DMA adapter's channel allocation: it stores the arguments and returns
// channelStatus without ever running the callback.
NTSTATUS RecordChannelRequest(PDMA_ADAPTER, PDEVICE_OBJECT device, ULONG count,
                              PDRIVER_CONTROL callback, PVOID context) {
    channelCalls.push_back({device, count, callback, context});
    return channelStatus;
}

// Needed for its address, which the test compares; the recorder never invokes it.
IO_ALLOCATION_ACTION ChannelGranted(PDEVICE_OBJECT, PIRP, PVOID, PVOID) {
    return KeepObject;
}

TEST_F(AccessorTest, ChannelRequestReportsWhetherTheCallbackWillRun) {
    crv::testing::TraceRing& common = CommonRing();
    channelCalls.clear();
    EXPECT_EQ(port()->ops.AllocateAdapter, Dhi2AbAllocateAdapter);
    int tag = 0;
    EXPECT_FALSE(
        port()->ops.AllocateAdapter(port(), ChannelGranted, 4, &tag));  // no DMA adapter yet
    EXPECT_TRUE(channelCalls.empty());

    DMA_OPERATIONS operations{};
    operations.Size = sizeof operations;
    operations.AllocateAdapterChannel = RecordChannelRequest;
    DMA_ADAPTER dma{};
    dma.DmaOperations = &operations;
    // The address of tag doubles as a device pointer for comparison. There is no device object
    // behind it, so it must not be dereferenced.
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(&tag);
    EXPECT_TRUE(DhiCommonSetDmaAdapter(port(), device, &dma));
    channelStatus = STATUS_SUCCESS;
    EXPECT_TRUE(port()->ops.AllocateAdapter(port(), ChannelGranted, 4, &tag));
    // Fatal on purpose: the checks below index element 0, which would be invalid in an empty
    // vector.
    ASSERT_EQ(channelCalls.size(), 1u);
    EXPECT_EQ(channelCalls[0].device, device);
    EXPECT_EQ(channelCalls[0].mapRegisters, 4u);
    EXPECT_EQ(channelCalls[0].callback, ChannelGranted);
    EXPECT_EQ(channelCalls[0].context, &tag);

    // This status is 0xC000009A, the value expected in the trace text below. A failed request must
    // return FALSE, because the callback will not come.
    channelStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_FALSE(port()->ops.AllocateAdapter(port(), ChannelGranted, 4, &tag));
    EXPECT_TRUE(
        common.contains("Dhi2AbAllocateAdapter: IoAllocateAdapterChannel returned: c000009a"));
}

// BuildPort points these entries at functions with fixed answers, so freeing an identifier that
// was never allocated still succeeds and AllocateXRI's zero reads as a null pointer.
TEST_F(AccessorTest, EmptyEntriesAnswerTheirFixedValues) {
    EXPECT_EQ(port()->ops.AllocateVPI(port()), 0u);
    EXPECT_TRUE(port()->ops.FreeVPI(port(), 3));
    EXPECT_EQ(port()->ops.AllocateXRI(port(), nullptr), nullptr);
    EXPECT_TRUE(port()->ops.FreeXRI(port(), nullptr));
    EXPECT_FALSE(DhiCommonReturnFalse(port()));
}

TEST_F(AccessorTest, ScratchDescriptorsCoverTheRingsMapLimit) {
    port()->scratchPhysicalLow = 0x12345000;
    port()->scratchPhysicalHigh = 0x3;
    IocbContext* context = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(3), nullptr, nullptr, &context), STATUS_SUCCESS);
    // The list descriptor starts with size 0, so the size checked at the end must come from
    // DhiCommonFillScratchBdes.
    DhiBdeSet(&context->iocb->bde, 0, DHI_BDE_LIST, context->bdeListPhysical);
    DhiCommonFillScratchBdes(port(), context);
    // Every entry repeats the same physical address, 0x312345000, so the whole list refers to one
    // piece of scratch memory.
    for (unsigned i = 0; i < 32; ++i) {
        const DhiBde& bde = context->bdeList[i];
        EXPECT_EQ(bde.sizeFlags, 0x08001000u) << i;
        EXPECT_EQ(bde.addressLow, 0x12345000u);
        EXPECT_EQ(bde.addressHigh, 0x3u);
    }
    EXPECT_EQ(context->bdeList[32].sizeFlags, 0u);  // the two spare entries are left alone
    // A descriptor is three 32-bit words, 12 bytes, so 32 of them make 384; the spare entries are
    // not counted.
    EXPECT_EQ(DhiBdeGetSize(&context->iocb->bde), 12u * 32);
    EXPECT_EQ(DhiBdeGetFlags(&context->iocb->bde), DHI_BDE_LIST);
}

}  // namespace
