// Test support: the DHI-2/3 port object of port_fixture.h on the simulated DHI-2/3 adapter
// (sim/corvane), brought up by hand with the mailbox engine where the family's own bring-up is
// not needed: the windows mapped, bus mastering on, CONFIG_PORT with a PCB and rings from the
// uncached pool, and CONFIG_RING for the four rings. Host code.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "crvstor/hostif/port_fixture.h"
#include "platform/host/mmio.h"
#include "sim/corvane/dhi23_adapter.h"
#include "sim/corvane/testing/dhi4_test_driver.h"

namespace crv::testing {

class Dhi23ModelPortTest : public DhiPortTest {
  protected:
    static constexpr ULONG kRingEntries = 128;
    static constexpr ULONG kCommandSize = 128;  // DHI-3 mode
    static constexpr ULONG kResponseSize = 64;

    void TearDown() override {
        for (void* window : windows_)
            host.mmio().unmap(window);
        windows_.clear();
        DhiPortTest::TearDown();
    }

    // Puts the adapter on the bus and maps it behind the port, as find-adapter would.
    void AttachAdapter(sim::corvane::Dhi23Config config = {}) {
        adapter_ = sim::corvane::add_dhi23_adapter(host, config);
        sim::PciFunction& fn = *adapter_->function();
        sim::corvane::testing::enable_bus_master(fn);
        void* memory = host.mmio().map(fn, 0, 0, 4096, false, kDriverName);
        void* registers = host.mmio().map(fn, 1, 0, DHI_REG_BLOCK_SIZE, false, kDriverName);
        windows_ = {memory, registers};
        port23()->registers = static_cast<PULONG>(registers);
        port23()->adapterMemory = static_cast<PULONG>(memory);
        port23()->adapterMailbox = static_cast<PULONG>(memory);
        adapter()->dhi23Range0 = memory;
        adapter()->dhi23Range1 = registers;
    }

    // CONFIG_PORT in DHI-3 mode asking for Features (0x800 added) and CONFIG_RING for the four
    // rings, polled through the engine; the mailbox then lives in the host copy.
    void ConfigurePort(ULONG features) {
        features |= 0x800;
        bool erbm = (features & 0x4) != 0;
        DhiResourceRequest pcb = Allocate(4096);
        rings_ = Allocate(DHI_MAX_RINGS * kRingEntries * (kCommandSize + kResponseSize));
        uint64_t pcbPhysical = Physical(pcb);
        uint64_t commandPhysical = Physical(rings_);
        uint64_t responsePhysical = commandPhysical + DHI_MAX_RINGS * kRingEntries * kCommandSize;
        auto* words = static_cast<uint32_t*>(pcb.virtualAddress);
        ULONG hostGroup = erbm ? 32 : 48;
        words[0] = 3;
        words[1] = 2368;
        Put64(words + 2, pcbPhysical + 128);
        Put64(words + 4, adapter_->function()->bar_address(0) + 4ull * hostGroup);
        Put64(words + 6, pcbPhysical + 128 + 224);
        for (unsigned i = 0; i < DHI_MAX_RINGS; ++i) {
            words[8 + 6 * i] = kRingEntries;
            Put64(words + 9 + 6 * i, commandPhysical + uint64_t(i) * kRingEntries * kCommandSize);
            words[11 + 6 * i] = kRingEntries;
            Put64(words + 12 + 6 * i,
                  responsePhysical + uint64_t(i) * kRingEntries * kResponseSize);
        }
        responses_ = static_cast<uint8_t*>(rings_.virtualAddress) +
                     DHI_MAX_RINGS * kRingEntries * kCommandSize;

        DhiMailbox image{};
        image.header.command = MBX_CONFIG_PORT;
        image.words[1] = 0x3000000;
        Put64(&image.words[2], pcbPhysical);
        image.words[9] = 0x80000000;
        image.words[10] = features;
        if (erbm)
            image.bytes[54] = 8;
        ASSERT_EQ(Polled(image), 0);
        port()->hostMailbox = static_cast<uint8_t*>(pcb.virtualAddress) + 128;
        port23()->mailboxInHostMemory = 1;
        port()->dhi3Mode = 1;
        port23()->hostGroupOffset = hostGroup;
        static const uint32_t kMasks[DHI_MAX_RINGS] = {0xE2FF04F8, 0x01FE22FF, 0x05FF04FF,
                                                       0x20FF04F8};
        for (unsigned i = 0; i < DHI_MAX_RINGS; ++i) {
            DhiMailbox ring{};
            ring.header.command = 0x09;
            ring.words[1] = i;
            ring.bytes[6] = 1;
            ring.words[2] = 0x08000800;
            ring.words[3] = kMasks[i];
            ASSERT_EQ(Polled(ring), 0) << i;
        }
    }

    // A polled command through the engine with Image; its status (the answer copied back).
    USHORT Polled(DhiMailbox& image) {
        MbxContext* context = nullptr;
        EXPECT_EQ(DhiCommonAllocMbxContext(port(), 0, nullptr, &context), STATUS_SUCCESS);
        context->request.image = image;
        context->request.flags = DHI_MBX_FLAG_POLLED;
        USHORT status = Dhi23AbIssueMbCommand(&context->request, port());
        image = context->request.image;
        DhiCommonFreeMbxContext(port(), context);
        return status;
    }

    // Response entry Index of ring Ring as the adapter wrote it.
    DhiIocb* Response(unsigned ring, unsigned index) {
        return reinterpret_cast<DhiIocb*>(responses_ +
                                          (ring * kRingEntries + index) * kResponseSize);
    }
    // The adapter's response put index of Ring (host word 57 + 2i).
    uint32_t ResponsePut(unsigned ring) {
        return static_cast<volatile uint32_t*>(port()->hostMailbox)[57 + 2 * ring];
    }

    sim::corvane::Dhi23Adapter& model() { return *adapter_; }

  private:
    DhiResourceRequest Allocate(ULONG size) {
        DhiResourceRequest request{};
        request.size = size;
        EXPECT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request));
        std::memset(request.virtualAddress, 0, size);
        return request;
    }
    static uint64_t Physical(const DhiResourceRequest& r) {
        return (uint64_t{r.physicalHigh} << 32) | r.physicalLow;
    }
    static void Put64(void* at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

    std::shared_ptr<sim::corvane::Dhi23Adapter> adapter_;
    std::vector<void*> windows_;
    DhiResourceRequest rings_{};
    uint8_t* responses_ = nullptr;
};

}  // namespace crv::testing
