// The crash-dump instance of crvcna on the simulated host: a second load of the module from a
// copy, called without a driver object, started as the crash-dump stack starts it, with the dump
// pointers of the normal instance. Here on a scripted Corvane function whose registers answer
// what a test sets, so that find-adapter's choices (generation, interface type, boot source,
// uncached area) show in what the instance does next.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/host/event_log.h"
#include "platform/host/pci.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"

namespace {

using sim::storport::Miniport;

// A Corvane function whose register reads answer from a table (0 elsewhere) and whose
// configuration dword 0x58 is the host-interface register under test.
class ScriptedCorvane : public sim::PciDevice {
  public:
    uint64_t bar_read(int bar, uint64_t offset, unsigned) override {
        ++reads;
        auto it = regs.find({bar, offset});
        return it == regs.end() ? 0 : it->second;
    }
    void bar_write(int, uint64_t, unsigned, uint64_t) override { ++writes; }
    std::map<std::pair<int, uint64_t>, uint32_t> regs;
    unsigned reads = 0;
    unsigned writes = 0;
};

class CrvcnaCrashDumpFind : public sim::testing::HostTest {
  protected:
    sim::PciFunction& AddFunction(uint32_t interfaceRegister) {
        device_ = std::make_shared<ScriptedCorvane>();
        sim::PciFunction& fn = host.pci().add(device_);
        fn.set_ids(0x10DF, 0xE200, 0x10DF, 0xE200);
        fn.add_bar(0, 16384, sim::BarKind::Memory64);
        fn.add_bar(2, 16384, sim::BarKind::Memory64);
        fn.add_bar(4, 16384, sim::BarKind::Memory64);
        for (int i = 0; i < 4; ++i)
            fn.config()[0x58 + i] = uint8_t(interfaceRegister >> (8 * i));
        return fn;
    }

    // Loads the dump instance and starts it on `fn` with `dumpData` as the normal instance's
    // private dump data (none when null); returns the start's error.
    std::string StartDump(sim::PciFunction& fn, const uint8_t* dumpData) {
        sim::storport::LoadOptions load;
        load.crash_dump = true;
        std::string error;
        dump_ = sim::storport::Port::of(host).load("crvcna", load, &error);
        EXPECT_NE(dump_, nullptr) << error;
        if (dump_ == nullptr)
            return error;
        sim::storport::StartOptions options;
        MINIPORT_DUMP_POINTERS pointers = {};
        pointers.Version = 0x100;
        pointers.Size = sizeof(pointers);
        if (dumpData != nullptr) {
            std::memcpy(dumpData_, dumpData, 8);
            pointers.MiniportPrivateDumpData = dumpData_;
        }
        options.dump_pointers = pointers;
        options.scan = false;
        EXPECT_EQ(dump_->start(fn, options, &error), nullptr);
        return error;
    }

    size_t Lines(const std::string& text) {
        return host.debug().count_containing(dump_->name(), text);
    }
    // Lines holding both texts (a routine's name and what it printed after the address).
    size_t Lines(const std::string& first, const std::string& second) {
        size_t n = 0;
        for (const sim::DebugLine* l : host.debug().of_driver(dump_->name()))
            n += l->text.find(first) != std::string::npos &&
                 l->text.find(second) != std::string::npos;
        return n;
    }

    std::shared_ptr<ScriptedCorvane> device_;
    Miniport* dump_ = nullptr;
    uint8_t dumpData_[8] = {};
};

// The port-status register of interface types 2 and 6 (range 0 + 0x404) reporting an error
// without "reset needed": the reset gives up at once, so the generation's path shows.
constexpr uint32_t kPortStatusError = 0x80000000;

TEST_F(CrvcnaCrashDumpFind, InterfaceRegisterChoosesTheGenerationsRoutines) {
    struct Case {
        const char* name;
        uint32_t reg;
        const char* routine;  // what the chosen path prints
        const char* text;
    } kCases[] = {
        {"DHI-4 type 0", 0xC0000040, "QzResetHBA: ", " flag 0..."},
        {"DHI-4 type 2", 0xC0002040, "IF2ResetHBA: ", " flag 0..."},
        {"DHI-4 type 6", 0xC0006040, "IF2ResetHBA: ", " flag 0..."},
        {"DHI-4 type 3", 0xC0003040, "CrvCdpFindAdapter: ", "interface type 3 not supported"},
        {"DHI level 3", 0xC0002030, "KtNotYetBuilt: ", "DHI-2/3"},
        {"no signature", 0x40002040, "KtNotYetBuilt: ", "DHI-2/3"},
        {"all ones", 0xFFFFFFFF, "KtNotYetBuilt: ", "DHI-2/3"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        host.debug().clear();
        sim::PciFunction& fn = AddFunction(c.reg);
        device_->regs[{0, 0x404}] = kPortStatusError;
        device_->regs[{2, 0xAC}] = 0xF000;  // type 0 semaphore: unrecoverable
        std::string error = StartDump(fn, nullptr);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(Lines(c.routine, c.text), 1u);
        for (const char* other : {"QzResetHBA: ", "IF2ResetHBA: ", "KtNotYetBuilt: "}) {
            if (std::string(other) != c.routine) {
                EXPECT_EQ(Lines(other), 0u) << other;
            }
        }
        EXPECT_EQ(Lines("WWPN"), 0u);
    }
}

TEST_F(CrvcnaCrashDumpFind, DumpDataOfTwoZeroDwordsLeavesTheBiosBlockInCharge) {
    // A DHI-2/3 function whose adapter memory holds a BIOS boot block naming a port name.
    const uint8_t zero[8] = {};
    const uint8_t wwpn[8] = {0x50, 0x06, 0x0E, 0x80, 0x00, 0xC0, 0xFF, 0xEE};
    struct Case {
        const char* name;
        const uint8_t* dumpData;
        bool biosRead;
    } kCases[] = {
        {"no dump data", nullptr, true},
        {"zero dump data", zero, true},
        {"dump data with a port name", wwpn, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        host.debug().clear();
        sim::PciFunction& fn = AddFunction(0x00000000);
        device_->regs[{0, 0xC00}] = 0x42;
        device_->regs[{0, 0xC04}] = 0x00010100;
        device_->regs[{0, 0xC10}] = 0x5000C0FF;
        device_->regs[{0, 0xC14}] = 0xEE0102AA;
        StartDump(fn, c.dumpData);
        EXPECT_EQ(Lines("MiniPortDumpData"), c.dumpData != nullptr ? 1u : 0u);
        EXPECT_EQ(Lines("BIOS0 00000042 00010100"), c.biosRead ? 1u : 0u);
        EXPECT_EQ(Lines("Valid BIOS Topology 0 BootDevice 2"), c.biosRead ? 1u : 0u);
        EXPECT_EQ(Lines("no Boot Device found"), 0u);
    }
    host.debug().clear();
    sim::PciFunction& fn = AddFunction(0x00000000);
    device_->regs[{0, 0xC00}] = 0x41;  // not a boot block
    StartDump(fn, zero);
    EXPECT_EQ(Lines("no Boot Device found. Use the first found"), 1u);
}

TEST_F(CrvcnaCrashDumpFind, MissingUncachedExtensionFailsWithLogEntryOne) {
    sim::PciFunction& fn = AddFunction(0xC0002040);
    host.faults().arm("StorPortGetUncachedExtension");
    std::string error = StartDump(fn, nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Lines("Failed to allocate uncached extension: size: 47304..."), 1u);
    bool logged = false;
    for (const sim::EventRecord* r : host.event_log().of_driver(dump_->name()))
        logged = logged || (r->error_code == SP_INTERNAL_ADAPTER_ERROR && r->unique_id == 1);
    EXPECT_TRUE(logged);
    EXPECT_EQ(Lines("IF2ResetHBA"), 0u);  // HwInitialize never ran
}

TEST_F(CrvcnaCrashDumpFind, DhiFourFindAdapterAnswersConfigInfoForDumpMode) {
    sim::PciFunction& fn = AddFunction(0xC0002040);
    device_->regs[{0, 0x404}] = kPortStatusError;
    StartDump(fn, nullptr);
    EXPECT_EQ(Lines("ConfigInfo MSIInterrupt .."), 1u);
    EXPECT_EQ(Lines("SrbExt size: 1544 UnCachedExt size: 51400."), 1u);
    EXPECT_EQ(Lines("IF2ResetHBA: ", " flag 0..."), 1u);
    EXPECT_EQ(Lines("IF2ResetHBA: ", "RDY failure 80000000"), 2u);  // HwInitialize and Stop
    EXPECT_EQ(Lines("QzInitHBA: ", "Failed to reset..."), 1u);
    EXPECT_EQ(Lines("IF2ResetHBA: ", " flag 3..."), 1u);  // Stop after the failed start
}

}  // namespace
