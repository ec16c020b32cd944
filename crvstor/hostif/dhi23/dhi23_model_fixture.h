// Test support for the DHI-2/3 family on the DHI-2/3 Corvane model (sim/corvane), mapped on the
// simulated host as find-adapter maps it (BAR 0 the adapter memory window, BAR 1 the
// host-attention registers, memory and bus mastering on). Two ways in:
// - Dhi23ModelTest: the adapter's resource pools as find-adapter makes them, the parameter
//   table parsed from a test's string, the configuration record the bridge fills, and the
//   family's own constructor and interrupt enable; upper events the port raises are recorded.
// - Dhi23ModelPortTest: the port object of port_fixture.h brought up by hand with the mailbox
//   engine (CONFIG_PORT with a PCB and rings from the uncached pool, CONFIG_RING for the four
//   rings), for the receive-queue and error tests that need no bring-up of their own.
// Host code; it calls the driver's own entry points and reads what they fill.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crvstor/bridge/parameters.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/port_fixture.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/mmio.h"
#include "platform/host/pci.h"
#include "sim/corvane/dhi23_adapter.h"

namespace crv::testing {

// Puts a DHI-2/3 model on the bus, enabled for memory and bus mastering, and maps its two
// windows into Windows (adapter memory, registers).
inline std::shared_ptr<sim::corvane::Dhi23Adapter> AttachDhi23Model(
    sim::Host& host, sim::corvane::Dhi23Config config, std::vector<void*>& windows) {
    auto model = sim::corvane::add_dhi23_adapter(host, std::move(config));
    sim::PciFunction& fn = *model->function();
    fn.config_write(sim::pcicfg::kCommand, 2,
                    sim::pcicfg::kCommandMemory | sim::pcicfg::kCommandBusMaster);
    for (int bar = 0; bar < 2; ++bar) {
        void* window = host.mmio().map(fn, bar, 0, 4096, false, kDriverName);
        EXPECT_NE(window, nullptr);
        windows.push_back(window);
    }
    return model;
}

struct Dhi23UpperEvent {
    UCHAR severity;
    UCHAR code;
    ULONG data;
};

class Dhi23ModelTest : public CrvAdapterTest {
  protected:
    void SetUp() override {
        events().clear();
        ResetDriverState();
        CommonRing();
        portMemory_ = AllocatePortMemory(&portStorage_, sizeof(Dhi23PortObject));
    }

    void TearDown() override {
        if (model_ != nullptr) {
            for (const std::string& e : model_->state().protocol_errors)
                ADD_FAILURE() << "protocol error: " << e;
        }
        for (void* window : windows_)
            host.mmio().unmap(window);
        windows_.clear();
        CrvDeviceExtension* a = adapter();
        if (a != nullptr) {
            if (regions_.mainPool != nullptr)
                DhiCommonReleaseDynRes(reinterpret_cast<PortObject*>(portMemory_));
            a->portObject = nullptr;
            ReleaseAdapterRegions(a, &regions_);
        }
        ResetDriverState();
        CrvAdapterTest::TearDown();
    }

    // The model, enabled for memory and bus mastering, with both windows mapped.
    sim::corvane::Dhi23Adapter& AttachModel(sim::corvane::Dhi23Config config = {}) {
        model_ = AttachDhi23Model(host, std::move(config), windows_);
        return *model_;
    }

    // Pools, parameters ("Name=value;...") and the configuration record.
    void Prepare(const std::string& parameters = "", ULONG uncachedSize = 4 * 1024 * 1024) {
        CrvDeviceExtension* a = adapter();
        ASSERT_NE(a, nullptr);
        ASSERT_NO_FATAL_FAILURE(ObtainAdapterRegions(a, 670000, uncachedSize, &regions_));
        CrvStorUtilInitParamSlots(a);
        CrvStorUtilInitParamTable(a->parameterValues);
        CrvStorUtilParseParameters(a, parameters.c_str(), FALSE);
        std::memset(&resources_, 0, sizeof(resources_));
        resources_.familyCode = 2;
        resources_.accessRanges[0].start = model_->function()->bar_address(0);
        resources_.accessRanges[0].length = 4096;
        resources_.accessRanges[0].inMemory = 1;
        resources_.adapterMemory = static_cast<PULONG>(windows_[0]);
        resources_.registers = static_cast<PULONG>(windows_[1]);
    }

    NTSTATUS Construct(USHORT DeviceId = 0xFA00) {
        CrvDeviceExtension* a = adapter();
        PortObject* out = nullptr;
        sim::DriverScope scope(host, kDriverName);
        NTSTATUS status = Dhi23AbPortConstructor(portMemory_, &resources_, nullptr, a,
                                                 a->parameterValues, Record, DeviceId, &out);
        port_ = out;
        a->portObject = reinterpret_cast<PortObject*>(portMemory_);
        return status;
    }

    // Brings the port up as find-adapter and HwInitialize do, the link included.
    USHORT Enable(USHORT Messages = 0) {
        sim::DriverScope scope(host, kDriverName);
        return Dhi23AbEnableInterrupt(port_, Messages);
    }

    bool HasEvent(UCHAR Code) const {
        for (const Dhi23UpperEvent& e : events())
            if (e.code == Code)
                return true;
        return false;
    }

    static std::vector<Dhi23UpperEvent>& events() {
        static std::vector<Dhi23UpperEvent> recorded;
        return recorded;
    }
    static void Record(PortObject*, UCHAR Severity, UCHAR Code, ULONG Data) {
        events().push_back({Severity, Code, Data});
    }

    // The port memory whether or not construction finished.
    PortObject* port() { return reinterpret_cast<PortObject*>(portMemory_); }
    Dhi23PortObject* port23() { return reinterpret_cast<Dhi23PortObject*>(portMemory_); }
    PortObject* constructed() { return port_; }
    sim::corvane::Dhi23Adapter& model() { return *model_; }
    Dhi23AdapterResources& resources() { return resources_; }
    // A mailbox command as the driver last wrote it (the model's copy), word `Word`.
    uint32_t LastMailboxWord(uint8_t Code, unsigned Word) {
        const auto& m = model_->state().last_mailbox.at(Code);
        uint32_t v;
        std::memcpy(&v, m.data() + 4 * Word, 4);
        return v;
    }

  private:
    std::shared_ptr<sim::corvane::Dhi23Adapter> model_;
    std::vector<void*> windows_;
    AdapterRegions regions_;
    std::unique_ptr<uint8_t[]> portStorage_;
    uint8_t* portMemory_ = nullptr;
    Dhi23AdapterResources resources_ = {};
    PortObject* port_ = nullptr;
};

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
        adapter_ = AttachDhi23Model(host, std::move(config), windows_);
        void* memory = windows_[0];
        void* registers = windows_[1];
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
        port23()->erbmEnable = erbm;
        port23()->erbmActive = erbm;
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
