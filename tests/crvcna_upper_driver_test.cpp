// crvcna loaded on a DHI-4 and a DHI-2/3 port with a kernel-mode partner that exchanged the
// down-call vector: the partner's lock is taken around a restart, at or below DISPATCH and
// never under crvcna's adapter lock (which runs at DIRQL), the vector's status byte tells the
// partner that the port was shut down, and a user-mode sender gets none of this.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/host.h"
#include "platform/storport/port.h"
#include "tests/crvcna_scenario.h"

namespace {

using Bytes = std::vector<uint8_t>;
using crv::testing::AdapterCase;

constexpr uint8_t kSuccess = 0x01;
constexpr uint8_t kInvalidRequest = 0x06;
constexpr uint32_t kInquireDownCalls64 = 0x80010133;
constexpr uint32_t kCancelCtReceive = 0x80000123;

struct LockSpy {
    std::vector<int> calls;  // 1 acquire, 0 release
    std::vector<uint8_t> levels;
};
void SpyLock(void* context, unsigned char* savedIrql, unsigned char acquire) {
    auto* spy = static_cast<LockSpy*>(context);
    spy->calls.push_back(acquire);
    spy->levels.push_back(sim::Host::current().irql());
    if (acquire)
        *savedIrql = 0;
}

void PutPointer(uint8_t* at, const void* p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    std::memcpy(at, &v, sizeof v);
}

// The vector as the partner lays it out (revision 3, its lock and context), and the request
// that carries its address at byte 32.
struct Vector {
    alignas(8) uint8_t bytes[80] = {};
    Vector(LockSpy* spy) {
        bytes[2] = 3;
        PutPointer(bytes + 32, reinterpret_cast<const void*>(&SpyLock));
        PutPointer(bytes + 64, spy);
    }
    Bytes Request() const {
        Bytes b(12, 0);
        PutPointer(b.data() + 4, bytes);
        return b;
    }
};

class CrvcnaUpperDriver : public crv::testing::CrvcnaScenario,
                          public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(CrvcnaUpperDriver, ThePartnersLockBracketsARestartAndTheVectorReportsTheShutdown) {
    AddAdapter(GetParam());
    std::string error;
    sim::storport::Adapter* adapter = Start(&error);
    ASSERT_NE(adapter, nullptr) << error;
    host.run_for(5 * sim::kSecond);

    LockSpy spy;
    Vector vector(&spy);
    // A tool cannot hand over a vector.
    auto refused =
        adapter->ioctl_miniport("KT6000", kInquireDownCalls64, vector.Request(), 30, 0, UserMode);
    EXPECT_EQ(refused.srb_status, kInvalidRequest);
    EXPECT_EQ(vector.bytes[0], 0);
    auto r =
        adapter->ioctl_miniport("KT6000", kInquireDownCalls64, vector.Request(), 30, 0, KernelMode);
    ASSERT_EQ(r.srb_status, kSuccess);
    EXPECT_EQ(vector.bytes[0] | (vector.bytes[1] << 8), 258);
    EXPECT_EQ(vector.bytes[3], 0);

    // The partner cancels its (no) receives: the port stays usable.
    EXPECT_EQ(adapter->ioctl_miniport("KT6000", kCancelCtReceive, Bytes(4, 0), 30, 0, UserMode)
                  .srb_status,
              kInvalidRequest);
    EXPECT_EQ(adapter->ioctl_miniport("KT6000", kCancelCtReceive, Bytes(4, 0), 30, 0, KernelMode)
                  .srb_status,
              kSuccess);
    EXPECT_TRUE(spy.calls.empty());

    ASSERT_TRUE(adapter->restart());
    host.run_for(10 * sim::kSecond);
    EXPECT_EQ(vector.bytes[3], 1);  // set by the stop half of the power cycle
    ASSERT_EQ(spy.calls, (std::vector<int>{1, 0}));
    for (uint8_t level : spy.levels)
        EXPECT_LE(level, sim::kDispatchLevel);
    EXPECT_TRUE(LinkUp());

    adapter->stop();
}

INSTANTIATE_TEST_SUITE_P(Adapters, CrvcnaUpperDriver,
                         ::testing::Values(crv::testing::kDhi4Adapter,
                                           crv::testing::kEveryAdapter[5]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
