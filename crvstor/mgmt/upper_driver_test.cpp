// The upper driver's set-up requests sent by a kernel-mode partner: the down-call vector by the
// caller's revision, the bus number and DMA adapter written and read only where the request
// points, refusals of missing or unreachable addresses, and the shutdown notice that drops
// everything the partner lent. The vector is laid out here from its documented offsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;
using crv::testing::CrvAdapterTest;

constexpr uint32_t kInquireDownCalls = 0x80000133;
constexpr uint32_t kGetBusNumber = 0x80000124;
constexpr uint32_t kSetDmaAdapter = 0x80000125;
constexpr uint32_t kEnumShutdown = 0x80000126;
constexpr uint32_t kLayout64 = 0x00010000;

void PutPointer(uint8_t* at, const void* p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    std::memcpy(at, &v, sizeof v);
}
const void* GetPointer(const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
}

// The request's bytes after the 28-byte header: the address sits at byte 32 of the request.
Bytes AddressPayload(const void* address) {
    Bytes b(12, 0);
    PutPointer(b.data() + 4, address);
    return b;
}

// The upper driver's lock callback: records each call and the IRQL it came at.
struct LockSpy {
    std::vector<int> calls;  // 1 acquire, 0 release
    std::vector<uint8_t> levels;
};
void SpyLock(PVOID Context, PUCHAR SavedIrql, UCHAR Acquire) {
    auto* spy = static_cast<LockSpy*>(Context);
    spy->calls.push_back(Acquire);
    spy->levels.push_back(KeGetCurrentIrql());
    if (Acquire)
        *SavedIrql = 0x5A;
}

class UpperDriverTest : public CrvAdapterTest {
  protected:
    void SetUp() override {
        CrvAdapterTest::SetUp();
        CommonRing();
        SetStartIoHook([this](PSCSI_REQUEST_BLOCK srb) {
            if (!CrvStorHandleIoControl(adapter(), srb))
                StorPortNotification(RequestComplete, adapter(), srb);
        });
    }
    sim::storport::IoctlMiniportResult Send(uint32_t code, Bytes payload) {
        return storAdapter()->ioctl_miniport("KT6000", code, std::move(payload), 30, 0, KernelMode);
    }
    // A vector filled with 0xEE, revision and the caller's fields in place.
    void FillVector(uint8_t* v, uint8_t revision, bool blocks) {
        std::memset(v, 0xEE, 80);
        v[2] = revision;
        PutPointer(v + 32, reinterpret_cast<const void*>(&SpyLock));
        PutPointer(v + 40, blocks ? information_ : nullptr);
        PutPointer(v + 48, blocks ? name_ : nullptr);
        PutPointer(v + 64, &spy_);
        const uint8_t flags[4] = {0x01, 0x00, 0x00, 0x00};
        std::memcpy(v + 72, flags, 4);
    }
    const char information_[17] = "VERSION 3.1.0.22";
    const char name_[9] = "UPPERDRV";
    LockSpy spy_;
};

TEST_F(UpperDriverTest, TheVectorExchangeFollowsTheCallersRevision) {
    struct Case {
        uint8_t revision;
        bool blocks;  // the information block addresses are given
        uint32_t keptFlags;
    };
    const Case cases[] = {{1, true, 0}, {2, true, 0}, {3, true, 1}, {3, false, 1}};
    for (const Case& c : cases) {
        for (uint32_t layout : {0U, kLayout64}) {
            SCOPED_TRACE(std::to_string(c.revision) + (c.blocks ? " blocks" : " none") +
                         (layout ? " 64" : " 32"));
            CrvBridgeIoState& io = adapter()->ioState;
            std::memset(io.upperInformation, 0, sizeof io.upperInformation);
            std::memset(io.upperName, 0, sizeof io.upperName);
            io.upperFlags = 0;
            io.upperLockRoutine = nullptr;
            io.downCallVector = nullptr;
            // Record values the vector reports (the parameter parse is not under test here).
            adapter()->TargetOption = 1;
            adapter()->RmaDepth = 24;
            adapter()->TraceBufSiz = 500000;
            alignas(8) uint8_t v[80];
            FillVector(v, c.revision, c.blocks);

            auto r = Send(kInquireDownCalls | layout, AddressPayload(v));
            EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(r.return_code, 0U);
            EXPECT_EQ(v[0] | (v[1] << 8), 258);
            EXPECT_EQ(GetPointer(v + 56), adapter());
            const void* command = GetPointer(v + 40);
            const void* response = GetPointer(v + 48);
            EXPECT_NE(command, nullptr);
            EXPECT_NE(command, information_);
            EXPECT_NE(response, name_);
            if (c.revision < 2) {
                // Both entries refuse; nothing of the caller is kept or written beyond them.
                EXPECT_EQ(command, response);
                auto entry =
                    reinterpret_cast<BOOLEAN (*)(PVOID, PVOID, PVOID)>(const_cast<void*>(command));
                EXPECT_FALSE(entry(adapter(), nullptr, nullptr));
                EXPECT_EQ(v[3], 0xEE);
                EXPECT_EQ(sim::le32(v + 8), 0xEEEEEEEEU);
                EXPECT_EQ(io.upperLockRoutine, nullptr);
                EXPECT_EQ(io.downCallVector, nullptr);
                EXPECT_EQ(Bytes(io.upperInformation, io.upperInformation + 16), Bytes(16, 0));
                continue;
            }
            EXPECT_NE(command, response);
            EXPECT_EQ(v[3], 0);
            EXPECT_EQ(sim::le32(v + 4), 0U);
            EXPECT_EQ(sim::le32(v + 8), 1U);
            EXPECT_EQ(sim::le32(v + 12), 24U);
            EXPECT_EQ(sim::le32(v + 16), 500000U);
            EXPECT_EQ(io.upperFlags, c.keptFlags);
            EXPECT_EQ(reinterpret_cast<void*>(io.upperLockRoutine),
                      reinterpret_cast<void*>(&SpyLock));
            EXPECT_EQ(io.upperLockContext, &spy_);
            EXPECT_EQ(static_cast<void*>(io.downCallVector), static_cast<void*>(v));
            Bytes info(io.upperInformation, io.upperInformation + 16);
            Bytes name(io.upperName, io.upperName + 8);
            EXPECT_EQ(info, c.blocks ? Bytes(information_, information_ + 16) : Bytes(16, 0));
            EXPECT_EQ(name, c.blocks ? Bytes(name_, name_ + 8) : Bytes(8, 0));
            io.downCallVector = nullptr;  // the vector is a local of this iteration
        }
    }
    EXPECT_TRUE(CommonRing().contains(
        "CrvStorIoctlInquireDownCalls: Upper driver is down-rev: returning NULL vector..."));
}

// The address is the request's bytes 32-39: a request that stops short of them, or names no
// address, is refused before anything is read or written.
TEST_F(UpperDriverTest, PointerRequestsWithoutAReachableAddressAreRefused) {
    struct Case {
        size_t payload;  // bytes after the header
        bool zeroAddress;
    };
    const Case cases[] = {{0, false}, {3, false}, {4, false}, {11, false}, {12, true}};
    adapter()->pciBusNumber = 0x37;
    for (uint32_t code : {kInquireDownCalls, kGetBusNumber, kSetDmaAdapter}) {
        for (const Case& c : cases) {
            for (uint32_t layout : {0U, kLayout64}) {
                SCOPED_TRACE(std::to_string(code) + " " + std::to_string(c.payload) +
                             (layout ? " 64" : " 32"));
                uint8_t target[16];
                std::memset(target, 0xAA, sizeof target);
                Bytes payload = AddressPayload(c.zeroAddress ? nullptr : target);
                payload.resize(c.payload);
                auto r = Send(code | layout, payload);
                EXPECT_EQ(r.srb_status, SRB_STATUS_INVALID_REQUEST);
                EXPECT_EQ(Bytes(target, target + 16), Bytes(16, 0xAA));
            }
        }
    }
    EXPECT_EQ(adapter()->ioState.dmaAdapter, nullptr);
    EXPECT_EQ(adapter()->ioState.downCallVector, nullptr);
}

TEST_F(UpperDriverTest, BusNumberAndDmaAdapterGoWhereTheRequestPoints) {
    adapter()->pciBusNumber = 0x37;
    for (uint32_t layout : {0U, kLayout64}) {
        uint8_t target[16];
        std::memset(target, 0xAA, sizeof target);
        EXPECT_EQ(Send(kGetBusNumber | layout, AddressPayload(target)).srb_status,
                  SRB_STATUS_SUCCESS);
        EXPECT_EQ(sim::le32(target), 0x37U);
        EXPECT_EQ(sim::le32(target + 4), 0U);
        EXPECT_EQ(Bytes(target + 8, target + 16), Bytes(8, 0xAA));
    }
    alignas(8) uint8_t record[32];
    std::memset(record, 0, sizeof record);
    uint8_t deviceObject = 0, dmaAdapter = 0;
    PutPointer(record + 16, &deviceObject);
    PutPointer(record + 24, &dmaAdapter);
    EXPECT_EQ(Send(kSetDmaAdapter | kLayout64, AddressPayload(record)).srb_status,
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(adapter()->ioState.deviceObject, &deviceObject);
    EXPECT_EQ(adapter()->ioState.dmaAdapter, &dmaAdapter);
}

TEST_F(UpperDriverTest, TheShutdownNoticeDropsEverythingTheUpperDriverLent) {
    alignas(8) uint8_t v[80];
    FillVector(v, 3, true);
    ASSERT_EQ(Send(kInquireDownCalls, AddressPayload(v)).srb_status, SRB_STATUS_SUCCESS);
    ASSERT_NE(adapter()->ioState.upperFlags, 0U);
    ASSERT_NE(CrvDriver.commonTraceBuffer, nullptr);

    auto r = Send(kEnumShutdown, Bytes(4, 0));
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    CrvBridgeIoState& io = adapter()->ioState;
    EXPECT_EQ(io.upperLockRoutine, nullptr);
    EXPECT_EQ(io.upperLockContext, nullptr);
    EXPECT_EQ(io.downCallVector, nullptr);
    EXPECT_EQ(io.upperFlags, 0U);
    EXPECT_EQ(Bytes(io.upperInformation, io.upperInformation + 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(io.upperName, io.upperName + 8), Bytes(8, 0));
    EXPECT_EQ(adapter()->hostName, nullptr);
    EXPECT_TRUE(CommonRing().contains("CrvStorIoctlEnumShutdown: Executing..."));
    // The common ring is no longer written.
    EXPECT_EQ(CrvDriver.commonTraceBuffer, nullptr);
    CrvDebugTraceAdapter(adapter(), "after the shutdown notice\n");
    EXPECT_FALSE(CommonRing().contains("after the shutdown notice"));
}

}  // namespace
