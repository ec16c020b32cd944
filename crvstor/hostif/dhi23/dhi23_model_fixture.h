// Test support for the DHI-2/3 bring-up and ring tests: the DHI-2/3 Corvane model on the
// simulated host with its two windows mapped (adapter memory, registers), the adapter's
// resource pools as find-adapter makes them, the parameter table parsed from a test's string,
// the configuration record the bridge fills, and the constructor. Upper events the port raises
// are recorded. Host code; it calls the driver's own entry points and reads what they fill.
#pragma once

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
        model_ = sim::corvane::add_dhi23_adapter(host, std::move(config));
        sim::PciFunction& fn = *model_->function();
        fn.config_write(sim::pcicfg::kCommand, 2,
                        sim::pcicfg::kCommandMemory | sim::pcicfg::kCommandBusMaster);
        for (int bar = 0; bar < 2; ++bar) {
            void* window = host.mmio().map(fn, bar, 0, 4096, false, kDriverName);
            EXPECT_NE(window, nullptr);
            windows_.push_back(window);
        }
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

}  // namespace crv::testing
