// Find-adapter on the Tavrin models: identification and family bits, refusals, PCI fix-ups,
// access ranges and register windows, the SPI flash base, the NVRAM region by PCI function,
// invalid NVRAM, the per-adapter UID check and the port configuration.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/event_log.h"
#include "sim/tavrin/image_builder.h"
#include "tvport/core/errorlog.h"
#include "tvport/mgmt/flash.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::storport::Adapter;
using sim::tavrin::Family;
using sim::tavrin::TavrinConfig;

using FindAdapterTest = TvTest;

// One device ID with the bits its family must show. The flag columns hold what is left after
// masking with the family bits, so a 0 means none of those bits may be set and says nothing about
// the other flags in the same word.
struct FamilyCase {
    uint16_t device_id;
    ULONG extended;
    USHORT extra4;
    ULONG extra5;
    ULONG spi_base;
};

// A fresh model is started for each row and its device extension compared with the row. The rows
// fall into groups: no family bit, the 25xx bit alone, both bits, both with the 27xx class, and
// that class with a flash window. A new device ID needs a row in the group whose behaviour it
// shares.
TEST_F(FindAdapterTest, EverySupportedDeviceGetsItsFamilyBits) {
    // From 0x2031 on the devices carry both bits, so a test of the 25xx bit alone is true for them
    // as well and doesn't single out 0x2532 and 0x2533.
    const ULONG both = TV_EF_FAMILY_25XX | TV_EF_FAMILY_26XX;
    const FamilyCase cases[] = {
        {0x2422, 0, 0, 0, 0x7FF00000},
        {0x2432, 0, 0, 0, 0x7FF00000},
        {0x5432, 0, 0, 0, 0x7FF00000},
        {0x2532, TV_EF_FAMILY_25XX, 0, 0, 0x7FF00000},
        {0x2533, TV_EF_FAMILY_25XX, 0, 0, 0x7FF00000},
        {0x2031, both, 0, 0, 0x7F800000},
        {0x2071, both, TV_XF4_CLASS_27XX, 0, 0x7F800000},
        {0x2171, both, TV_XF4_CLASS_27XX, 0, 0x7F800000},
        {0x2261, both, TV_XF4_CLASS_27XX, 0, 0x7F800000},
        {0x2271, both, TV_XF4_CLASS_27XX, 0, 0x7F800000},
        {0x2371, both, TV_XF4_CLASS_27XX, 0, 0x7F800000},
        {0x2081, both, TV_XF4_CLASS_27XX, TV_XF5_FLASH_WINDOW, 0x7F7D0000},
        {0x2089, both, TV_XF4_CLASS_27XX, TV_XF5_FLASH_WINDOW, 0x7F7D0000},
        {0x2281, both, TV_XF4_CLASS_27XX, TV_XF5_FLASH_WINDOW, 0x7F7D0000},
        {0x2289, both, TV_XF4_CLASS_27XX, TV_XF5_FLASH_WINDOW, 0x7F7D0000},
    };
    for (const FamilyCase& c : cases) {
        auto model = AddAdapter(c.device_id);
        Adapter* adapter = Start(*model);
        // The assertion leaves the whole test, because the extension is read through this pointer
        // next. The rows after a failed start are therefore not run.
        ASSERT_NE(adapter, nullptr) << std::hex << c.device_id;
        TvDeviceExtension* a = Ext(adapter);
        EXPECT_EQ(a->DeviceId, c.device_id);
        EXPECT_EQ(a->ExtendedFlags & (TV_EF_FAMILY_25XX | TV_EF_FAMILY_26XX), c.extended)
            << std::hex << c.device_id;
        EXPECT_EQ(a->ExtraFlags4 & TV_XF4_CLASS_27XX, c.extra4) << std::hex << c.device_id;
        EXPECT_EQ(a->ExtraFlags5 & TV_XF5_FLASH_WINDOW, c.extra5) << std::hex << c.device_id;
        EXPECT_EQ(a->SPIFlashDataAddr, c.spi_base) << std::hex << c.device_id;
        EXPECT_NE(a->AdapterFlags & TV_AF_LAYOUT_24XX, 0u);
        EXPECT_EQ(a->AdapterFlags & TV_AF_POLLING, 0u)
            << std::hex << c.device_id;  // the start ends it
        EXPECT_EQ(a->Found, 1);
        EXPECT_NE(a->Regs24, nullptr);
        EXPECT_EQ(a->RegsOld, a->Regs24);
        // The flash window exists just where the flag is expected: 0x2281 must have one, while
        // 0x2261, of the same 27xx class, must have a null pointer.
        EXPECT_EQ(a->FlashWindow != nullptr, c.extra5 != 0);
        // The doorbell window goes with the 25xx bit, which the later families also carry. So
        // 0x2031 must have it and 0x2432 must not.
        EXPECT_EQ(a->DoorbellWindow != nullptr, (c.extended & TV_EF_FAMILY_25XX) != 0);
    }
}

// Capability depends on device and revision together. For 0x2432 the step lies between revision 2
// and 3, yet 0x2422 stays without it at revision 5, and 0x2532 and 0x2261 have it at revision 1.
TEST_F(FindAdapterTest, MsiCapabilityFollowsFamilyAndRevision) {
    struct Case {
        uint16_t device_id;
        uint8_t revision;
        bool capable;
    } cases[] = {{0x2422, 5, false},
                 {0x2432, 2, false},
                 {0x2432, 3, true},
                 {0x2532, 1, true},
                 {0x2261, 1, true}};
    for (const auto& c : cases) {
        TavrinConfig config = ConfigFor(c.device_id);
        // The revision has to be in the configuration before the model is built from it, since the
        // start reads it from there.
        config.revision = c.revision;
        auto model = AddAdapter(config);
        Adapter* adapter = Start(*model);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ((Ext(adapter)->ExtraFlags & TV_XF_MSI_CAPABLE) != 0, c.capable)
            << std::hex << c.device_id;
        EXPECT_EQ(Ext(adapter)->Revision, c.revision);
    }
}

// One adapter is started under a supported ID, then its PCI identity is rewritten and find-adapter
// run again for each row. The accepted row stands last, so the test ends with a found record, as
// the other tests that call Refind also arrange.
TEST_F(FindAdapterTest, RefusedDevicesEndWithAnError) {
    auto model = AddAdapter(0x2432);
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    ShareTracing();
    // A reference, not a copy: the writes in the loop change the configuration space that the next
    // find-adapter pass reads.
    auto& config = model->function()->config();
    struct Case {
        uint16_t device;
        uint16_t subvendor;
        uint16_t subsystem;
        ULONG result;
    } cases[] = {
        {0x8031, 0x1077, 0x015C, SP_RETURN_ERROR},
        {0x8432, 0x1077, 0x015C, SP_RETURN_ERROR},
        {0x8001, 0x1077, 0x015C, SP_RETURN_ERROR},
        {0x1234, 0x1077, 0x015C, SP_RETURN_ERROR},
        {0x2432, 0x1137, 0x004A, SP_RETURN_ERROR},
        {0x2432, 0x1137, 0x004B, SP_RETURN_FOUND},  // any other subsystem is accepted
    };
    for (const auto& c : cases) {
        // Offset 2 of the PCI header is the device ID, 0x2C the subsystem vendor ID and 0x2E the
        // subsystem ID, all little-endian 16-bit words. The vendor ID at offset 0 keeps its value.
        FcWriteLe16(&config[2], c.device);
        FcWriteLe16(&config[0x2C], c.subvendor);
        FcWriteLe16(&config[0x2E], c.subsystem);
        // The last two rows share device 0x2432, so they look for the same text. Without the
        // clearing, the line logged for the refused subsystem 0x004A would still be there when
        // 0x004B is expected to log none.
        host.debug().clear();
        // Starts as TRUE so that a refusal passes only if the call itself sets it to FALSE.
        BOOLEAN again = TRUE;
        EXPECT_EQ(Refind(adapter, "", &again), c.result)
            << std::hex << c.device << " " << c.subsystem;
        EXPECT_EQ(again, c.result == SP_RETURN_FOUND);
        char text[80];
        std::snprintf(text, sizeof(text),
                      "TvFindAdapter: DeviceID %x not supported, return with error now", c.device);
        EXPECT_EQ(HasLine(text), c.result == SP_RETURN_ERROR) << std::hex << c.device;
    }
}

// Device 0xF001 takes another path than the Tavrin models: the log line comes from
// TvKWFindAdapter, and the register pointer stays null. The adapter is started as 0x2532 first,
// because the ID is changed only for the repeated passes.
TEST_F(FindAdapterTest, CachingFamilyGoesToItsTwinWithAgainFromDump) {
    auto model = AddAdapter(0x2532);
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    ShareTracing();
    FcWriteLe16(&model->function()->config()[2], 0xF001);
    // The dump string comes first, so the pass with an empty string also shows that DumpParameter
    // goes back from 1 to 0.
    for (const char* parameters : {"dump=1", ""}) {
        BOOLEAN again = 2;
        host.debug().clear();
        Refind(adapter, parameters, &again);
        EXPECT_TRUE(HasLine("TvKWFindAdapter: mc ")) << parameters;
        EXPECT_TRUE(Ext(adapter)->CachingFamily & 1) << parameters;
        EXPECT_EQ(Ext(adapter)->Regs24, nullptr);  // nothing of the main family ran
        // The first character tells the two strings apart: 'd' gives an expected 1, the terminator
        // of the empty string an expected 0.
        EXPECT_EQ(Ext(adapter)->DumpParameter, parameters[0] != 0 ? 1 : 0) << parameters;
    }
    // A record Storport's stop can work on again (a found adapter always has its window).
    FcWriteLe16(&model->function()->config()[2], 0x2532);
    BOOLEAN again = FALSE;
    EXPECT_EQ(Refind(adapter, "", &again), (ULONG)SP_RETURN_FOUND);
}

// Discovery reports bus changes after every pass (mode 2); the crash-dump instance ("dump=1")
// never does (mode 0).
TEST_F(FindAdapterTest, BusChangeModeIsEveryPassOrNeverWithDump) {
    auto model = AddAdapter(0x2532);
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(Ext(adapter)->BusChangeMode, 2u) << "as started";
    const struct {
        const char* parameters;
        ULONG mode;
    } cases[] = {{"dump=1", 0}, {"", 2}};
    // The order matters: the pass without a string follows the dump pass, so it proves that mode 0
    // isn't kept from the pass before.
    for (const auto& c : cases) {
        BOOLEAN again = FALSE;
        EXPECT_EQ(Refind(adapter, c.parameters, &again), (ULONG)SP_RETURN_FOUND) << c.parameters;
        EXPECT_EQ(Ext(adapter)->BusChangeMode, c.mode) << c.parameters;
    }
}

// Find-adapter is run again with hand-made range lists in place of those the adapter was started
// with. The rows show which windows are required: the register range must be present, while the
// second and doorbell ranges may be missing without a refusal.
TEST_F(FindAdapterTest, AccessRangesPickRegisterSecondAndDoorbellWindows) {
    auto model = AddAdapter(0x2532);
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    const ACCESS_RANGE* given = &(*adapter->config().AccessRanges)[0];
    // The three ranges are copied by value, so the variants made from them below leave the
    // adapter's own configuration as it was.
    const ACCESS_RANGE registers = given[0];
    const ACCESS_RANGE second = given[1];
    const ACCESS_RANGE doorbell = given[2];
    // Keeps the register address but has no length. In the row that puts it first, the register
    // window must come from the second entry and the doorbell from the third.
    ACCESS_RANGE empty = registers;
    empty.RangeLength = 0;
    // The same address again, but marked as an I/O port range. On its own it leaves no memory
    // range to map, and the result is not found rather than an error.
    ACCESS_RANGE io = registers;
    io.RangeInMemory = FALSE;

    struct Case {
        const char* name;
        std::vector<ACCESS_RANGE> ranges;
        ULONG result;
        bool doorbell_mapped;
        ULONG register_start;
    } cases[] = {
        {"register range alone", {registers}, SP_RETURN_FOUND, false, registers.RangeStart.LowPart},
        {"register and second window",
         {registers, second},
         SP_RETURN_FOUND,
         false,
         registers.RangeStart.LowPart},
        {"all three",
         {registers, second, doorbell},
         SP_RETURN_FOUND,
         true,
         registers.RangeStart.LowPart},
        {"a zero-length first range",
         {empty, registers, doorbell},
         SP_RETURN_FOUND,
         true,
         registers.RangeStart.LowPart},
        {"no memory range", {io}, SP_RETURN_NOT_FOUND, false, 0},
        {"nothing at all", {}, SP_RETURN_NOT_FOUND, false, 0},
    };
    for (const auto& c : cases) {
        BOOLEAN again = TRUE;
        // A non-zero value planted before each pass. The check for 0 below then holds only if that
        // pass clears the field, and it is made for the passes that find nothing too.
        Ext(adapter)->NameServerRetryState = 5;
        EXPECT_EQ(Refind(adapter, "", &again, nullptr, &c.ranges), c.result) << c.name;
        TvDeviceExtension* a = Ext(adapter);
        EXPECT_EQ(a->DoorbellWindow != nullptr, c.doorbell_mapped) << c.name;
        // The rows without a usable range expect 0 here, although the row before them found the
        // registers. An address from an earlier pass must not survive a failed one.
        EXPECT_EQ(a->RegisterRangeStart, c.register_start) << c.name;
        EXPECT_EQ(a->NameServerRetryState, 0u) << c.name;
        if (c.result == SP_RETURN_NOT_FOUND) {
            EXPECT_EQ(a->ExtraFlags & TV_XF_REGISTRY_LOADED, 0u)
                << c.name;  // no tables, no registry work
        }
    }
    BOOLEAN again = FALSE;  // leave a record Storport's stop can work on
    EXPECT_EQ(Refind(adapter, "", &again), (ULONG)SP_RETURN_FOUND);
}

TEST_F(FindAdapterTest, ARegisterWindowThatCannotBeMappedIsAnError) {
    auto model = AddAdapter(0x2532);
    // The fault is armed before the start, because the mapping is done during it. The default
    // arguments hit the first mapping call, which is the one for the registers.
    host.faults().arm("StorPortGetDeviceBase");
    std::string error;
    EXPECT_EQ(TryStart(*model, &error), nullptr);
    EXPECT_NE(error.find("SP_RETURN_ERROR"), std::string::npos) << error;
    auto records = host.event_log().of_driver("tvport");
    // Exactly one record is expected, so a failed mapping must not be reported twice. The
    // assertion also guards the index used below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->error_code, 0u);  // the event-log work-around is on by default
    EXPECT_EQ(records[0]->unique_id, TV_ERR_MAP_FAILED);
}

// The 0x2281 needs its flash window as well as its registers, so losing the second mapping ends
// the start with the same event as losing the first.
TEST_F(FindAdapterTest, TheFlashWindowOfA28xxPartMustBeMapped) {
    auto model = AddAdapter(0x2281);
    host.faults().arm("StorPortGetDeviceBase", 1,
                      1);  // the register window maps, the second does not
    std::string error;
    EXPECT_EQ(TryStart(*model, &error), nullptr);
    auto records = host.event_log().of_driver("tvport");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->unique_id, TV_ERR_MAP_FAILED);
}

// On the 25xx just the parity of the function counts, so functions 0 and 2 share region 0x15, and
// 1 and 3 share 0x17. The 0x2261 has a region of its own for each of the four functions.
TEST_F(FindAdapterTest, NvramRegionFollowsThePciFunction) {
    struct Case {
        uint16_t device_id;
        unsigned function;
        uint16_t region;
    } cases[] = {
        {0x2532, 0, 0x15}, {0x2532, 1, 0x17}, {0x2532, 2, 0x15}, {0x2532, 3, 0x17},
        {0x2261, 0, 0x15}, {0x2261, 1, 0x17}, {0x2261, 2, 0xD5}, {0x2261, 3, 0xD7},
    };
    // Raised for each row, so no two models are put at the same PCI address on bus 0.
    unsigned slot = 4;
    for (const auto& c : cases) {
        TavrinConfig config = ConfigFor(c.device_id);
        auto model = std::make_shared<sim::tavrin::TavrinAdapter>(config);
        host.pci().add_at({0, slot++, c.function}, model);
        Adapter* adapter = Start(*model);
        ASSERT_NE(adapter, nullptr);
        auto family = *sim::tavrin::family_of_device(c.device_id);
        EXPECT_EQ(Ext(adapter)->FunctionNumber, c.function);
        // The expected offset is looked up in the simulator's layout for the family, so the table
        // above names region codes and needs no flash addresses.
        EXPECT_EQ(Ext(adapter)->NvramFlashOffset,
                  sim::tavrin::find_layout_region(family, c.region)->begin)
            << std::hex << c.device_id << " function " << c.function;
        // The block of that region: the 25xx flash holds one per port, shared by functions 0/2,
        // 1/3.
        const unsigned owner = family == Family::k25xx ? c.function % 2 : c.function;
        // The last byte of the port name identifies the block that was really read, not just the
        // offset chosen. Function 3 gives 0xA1 on the 0x2532, as 3 % 2 is 1, and 0xA3 on the
        // 0x2261.
        EXPECT_EQ(Ext(adapter)->PortName[7], 0xA0 + owner);
    }
}

// Builds a configuration whose flash layout table lacks one region code. The complete image is
// built first and its table then overwritten with the shortened list, since the table's address is
// taken from the finished image. The device must belong to a family the simulator knows, as the
// lookup is dereferenced unchecked. A code that isn't in the layout removes nothing.
TavrinConfig WithLayout(uint16_t device_id, uint16_t without) {
    TavrinConfig config = ConfigFor(device_id);
    Family family = *sim::tavrin::family_of_device(device_id);
    sim::tavrin::FlashImage flash = sim::tavrin::build_flash(*config.flash_spec);
    std::vector<FltEntry> layout;
    for (const FltEntry& e : LayoutOf(family)) {
        if (e.code != without)
            layout.push_back(e);
    }
    WriteFlt(flash, sim::tavrin::flt_address(flash, family), layout);
    // The patched image has to be stored here. The changes were made to a local copy, and the
    // flash specification still describes a complete layout.
    config.flash = flash;
    return config;
}

// Region 0x15 is the one the 25xx reads for its even functions, as the test by PCI function shows.
// Without it there is no NVRAM to load, and the start fails.
TEST_F(FindAdapterTest, ALayoutWithoutTheNvramRegionIsAnError) {
    auto model = AddAdapter(WithLayout(0x2532, 0x15));
    std::string error;
    EXPECT_EQ(TryStart(*model, &error), nullptr);
    auto records = host.event_log().of_driver("tvport");
    // Other records may come before the one looked for, so the last is checked. Calling back() on
    // an empty list is undefined, hence the assertion.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()->unique_id, TV_ERR_NO_NVRAM_REGION);
}

TEST_F(FindAdapterTest, FlashFirmwareWithoutItsRegionIsAnErrorOn25xx) {
    auto model = AddAdapter(WithLayout(0x2532, 0x12));
    // By default the 0x2532 runs the firmware that comes with the driver and wouldn't need region
    // 0x12. This parameter selects the flash copy, which makes the missing region an error.
    SetParameters("fwload=1");
    std::string error;
    EXPECT_EQ(TryStart(*model, &error), nullptr);
    auto records = host.event_log().of_driver("tvport");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()->unique_id, TV_ERR_NO_FW_REGION);
}

// Two adapters cover both sources: the 0x2532 reports the attributes of the driver's own image
// with FwLoad 2, the 0x2261 those of its flash image with FwLoad 1.
TEST_F(FindAdapterTest, FirmwareAttributesComeFromTheSourceInUse) {
    auto fromDriver = AddAdapter(0x2532);
    Adapter* a1 = Start(*fromDriver);
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(Ext(a1)->FwLoad, 2);
    EXPECT_EQ(Ext(a1)->AdditionalFlags & TV_ADF_FW_FROM_FLASH, 0);
    EXPECT_EQ(Ext(a1)->FwAttributes, sim::tavrin::firmware_spec_25xx().attributes);

    TavrinConfig config = ConfigFor(0x2261);
    config.flash_spec->firmware->attributes = 0x44;  // the 27xx class always loads from flash
    auto fromFlash = AddAdapter(config);
    Adapter* a2 = Start(*fromFlash);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(Ext(a2)->FwLoad, 1);
    EXPECT_NE(Ext(a2)->AdditionalFlags & TV_ADF_FW_FROM_FLASH, 0);
    EXPECT_EQ(Ext(a2)->FwAttributes, 0x44u);
}

// A bad checksum doesn't stop a 24xx from starting. The adapter is found but marked disabled, and
// it takes a name built from its PCI address in place of the one in the NVRAM.
TEST_F(FindAdapterTest, A24xxAdapterWithInvalidNvramTakesALocalName) {
    TavrinConfig config = ConfigFor(0x2432);
    // Replaces the list with a single block, so that index 0 exists and the next line spoils the
    // block that is read.
    config.flash_spec->nvram = {sim::tavrin::NvramSpec{}};
    config.flash_spec->nvram[0].valid_checksum = false;
    auto model = AddAdapter(config);
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    TvDeviceExtension* a = Ext(adapter);
    EXPECT_NE(a->AdditionalFlags & TV_ADF_NVRAM_INVALID, 0);
    const sim::PciAddress pci = model->function()->address();
    // The bus takes two bytes, high byte first, followed by slot and function. Bus 0, slot 4,
    // function 0 would give 30 00 00 00 00 00 04 00.
    const UCHAR expected[8] = {
        0x30, 0, 0, 0, (UCHAR)(pci.bus >> 8), (UCHAR)pci.bus, (UCHAR)pci.slot, (UCHAR)pci.function};
    EXPECT_EQ(std::memcmp(a->PortName, expected, 8), 0);
    EXPECT_EQ(std::memcmp(a->NodeName, expected, 8), 0);
    // The eight raw bytes of the record's own address must not turn up as the name. The name has
    // to follow the PCI position, not wherever the extension was allocated.
    const uint64_t address = reinterpret_cast<uintptr_t>(a);
    EXPECT_NE(std::memcmp(a->PortName, &address, 8), 0);
    EXPECT_NE(a->AdapterFlags & TV_AF_DISABLED, 0u);
    auto records = host.event_log().of_driver("tvport");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0]->unique_id, TV_ERR_NO_NVRAM_REGION);
}

// Unlike the 24xx, a 25xx with a bad NVRAM signature gets a default block and isn't flagged as
// invalid. The parameters are applied on top of those defaults.
TEST_F(FindAdapterTest, A25xxAdapterWithInvalidNvramLoadsTheDefaults) {
    TavrinConfig config = ConfigFor(0x2532);
    config.flash_spec->nvram = {sim::tavrin::NvramSpec{}};
    config.flash_spec->nvram[0].valid_signature = false;
    auto model = AddAdapter(config);
    SetParameters("framesize=1;pn0=0x50");
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    TvDeviceExtension* a = Ext(adapter);
    // framesize=1 arrives in the record's NVRAM copy as a size of 1024 bytes.
    EXPECT_EQ(FcReadLe16(a->Nvram + TV_NVR_FRAME_SIZE), 1024);
    EXPECT_EQ(FcReadLe32(a->Nvram + TV_NVR_VERSION), 1u);
    // The first byte matches pn0=0x50.
    const UCHAR port[8] = {0x50, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
    EXPECT_EQ(std::memcmp(a->PortName, port, 8), 0);
    EXPECT_EQ(a->AdditionalFlags & TV_ADF_NVRAM_INVALID, 0);
}

// The UID an adapter builds with no host name: 28 zero bytes, then slot and bus.
std::vector<uint8_t> UidOf(const sim::PciAddress& pci) {
    std::vector<uint8_t> uid(32, 0);
    // Slot in the low five bits, function in the three above: slot 9, function 1 gives 9 | (1 <<
    // 5) = 0x29. The largest value is 0xFF, so byte 29 is always 0. Slot and bus are both stored
    // low byte first.
    const uint32_t slot = (pci.slot & 0x1F) | ((pci.function & 7) << 5);
    uid[28] = uint8_t(slot);
    uid[29] = uint8_t(slot >> 8);
    uid[30] = uint8_t(pci.bus);
    uid[31] = uint8_t(pci.bus >> 8);
    return uid;
}

// One combination of stored UID, payload size in configuration space and payload size in NVRAM,
// with the outcome expected from the start.
struct PayloadCase {
    const char* name;
    // True when the NVRAM is prepared with the UID of the slot the adapter is put in, as if it had
    // been there before.
    bool same_uid;
    uint8_t config_mps;  // maximum-payload bits 5-7 of configuration byte 0x54
    // A little-endian word with the payload size in the same bits 5-7, so 0x2040 holds payload
    // code 2. Its upper byte carries other settings.
    uint16_t nvram_devctl;
    bool nvram_written;
    // The low two bits of the state byte: 3 for a new slot, 2 after restoring from NVRAM, 1 after
    // saving to it, 0 when nothing was done.
    uint8_t state_bits;
};

TEST_F(FindAdapterTest, UidCheckRewritesTheNvramOnlyWhenSomethingChanged) {
    const PayloadCase cases[] = {
        {"new slot: UID saved, PCI words cleared", false, 0x00, 0x0040, true, 3},
        {"payload zero in config: restored from NVRAM", true, 0x00, 0x2040, true, 2},
        {"payload zero in NVRAM: saved from config", true, 0x40, 0x0000, true, 1},
        {"both non-zero: nothing to write", true, 0x20, 0x0040, false, 0},
        {"both zero: nothing to write", true, 0x00, 0x0000, false, 0},
    };
    unsigned slot = 8;
    for (const PayloadCase& c : cases) {
        // A new slot for each case also means a new UID, so the UID patch below has to be built
        // from this address.
        const sim::PciAddress pci{0, slot++, 0};
        TavrinConfig config = ConfigFor(0x2432);
        sim::tavrin::NvramSpec nvram;
        // Without the patch the block keeps the UID of the specification, which doesn't match the
        // slot. The driver then treats the adapter as moved.
        if (c.same_uid)
            nvram.patches.push_back({TV_NVR_UID, UidOf(pci)});
        nvram.patches.push_back(
            {TV_NVR_PCIE_DEVCTL, {uint8_t(c.nvram_devctl), uint8_t(c.nvram_devctl >> 8)}});
        config.flash_spec->nvram = {nvram};
        auto model = std::make_shared<sim::tavrin::TavrinAdapter>(config);
        host.pci().add_at(pci, model);
        // Only bits 5-7 are replaced and the low five bits kept. This comes before the start,
        // which compares these bits with the NVRAM word.
        model->function()->config()[0x54] =
            (model->function()->config()[0x54] & 0x1F) | c.config_mps;
        // A copy taken before the start. Comparing the whole part with it afterwards also catches
        // a write outside the block of function 0.
        const std::vector<uint8_t> before = model->nvram_part();
        Adapter* adapter = Start(*model);
        ASSERT_NE(adapter, nullptr) << c.name;
        const uint8_t* stored = model->nvram_part().data() + 0x80 * 4;  // function 0's NVRAM
        EXPECT_EQ(model->nvram_part() != before, c.nvram_written) << c.name;
        EXPECT_EQ(Ext(adapter)->Nvram[TV_NVR_UID_STATE] & 3, c.state_bits) << c.name;
        if (c.nvram_written) {
            EXPECT_TRUE(TvNvramBlockValid(stored)) << c.name;  // written with its checksum
            EXPECT_EQ(std::vector<uint8_t>(stored + TV_NVR_UID, stored + TV_NVR_UID + 32),
                      UidOf(pci))
                << c.name;
        }
        // The stored word was 0x0040. It must be cleared because it was saved for another slot.
        if (!c.same_uid) {
            EXPECT_EQ(FcReadLe16(stored + TV_NVR_PCIE_DEVCTL), 0) << c.name;
        }
        // The mask keeps the payload bits 5-7 and bit 2, which the driver sets in any case. NVRAM
        // word 0x2040 must therefore show up as 0x44. The read request size in the upper byte
        // isn't compared.
        if (c.same_uid && c.config_mps == 0 && c.nvram_devctl != 0) {
            EXPECT_EQ(FcReadLe16(&model->function()->config()[0x54]) & 0x00E4,
                      (c.nvram_devctl | 0x04) & 0x00E4)
                << c.name;
        }
        // The opposite direction: 0x40 in configuration space is payload code 2, and code 2 must
        // now be in the stored word.
        if (c.same_uid && c.config_mps != 0 && c.nvram_devctl == 0) {
            EXPECT_EQ((FcReadLe16(stored + TV_NVR_PCIE_DEVCTL) >> 5) & 7, c.config_mps >> 5)
                << c.name;
        }
    }
}

TEST_F(FindAdapterTest, PciFixUpsOfTheFamilies) {
    auto pcix = AddAdapter(0x2422);
    // Makes the byte writable for the driver, so that its change can be seen. The field in bits
    // 2-3 must go from 01 to 10, that is from 0x04 to 0x08.
    pcix->function()->set_config_writable(0x4E, 0xFF);  // the model keeps no PCI-X capability
    pcix->function()->config()[0x4E] = 0x04;
    ASSERT_NE(Start(*pcix), nullptr);
    EXPECT_EQ(pcix->function()->config()[0x4E], 0x08);

    auto pcie = AddAdapter(0x2532);
    // The read request size in bits 12-14 must rise from 2 (512 bytes) to 5 (4096 bytes) and bit 2
    // be set. The rest stays, so 0x23 becomes 0x27 in the low byte.
    FcWriteLe16(&pcie->function()->config()[0x54], 0x2023);
    Adapter* adapter = Start(*pcie);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(FcReadLe16(&pcie->function()->config()[0x54]),
              0x5027);  // read request 0x5000, AER bit 2
    // The saved byte is the one found before the fix-up, hence 0x23 and not 0x27.
    EXPECT_EQ(Ext(adapter)->SavedDevCtlLow, 0x23);

    TavrinConfig oem = ConfigFor(0x2031);
    oem.subsystem_vendor_id = 0x103C;
    oem.subsystem_id = 0x1939;
    auto cto = AddAdapter(oem);
    cto->function()->set_config_writable(0x74, 0xFF);
    // All ones show which bits are replaced: 0xF6 means that the low four, the completion timeout
    // in PCI Express Device Control 2, became 6 while the upper four were kept.
    cto->function()->config()[0x74] = 0xFF;
    SetParameters("pcicto=1");
    Adapter* oemAdapter = Start(*cto);
    ASSERT_NE(oemAdapter, nullptr);
    EXPECT_NE(Ext(oemAdapter)->ExtraFlags5 & TV_XF5_PCI_CTO, 0u);
    EXPECT_EQ(cto->function()->config()[0x74], 0xF6);
}

// The parameter string and the 64-bit DMA support offered by the port driver go in. The other
// fields are the values expected in the port configuration afterwards.
struct PortConfigCase {
    const char* parameters;
    UCHAR dma64_offered;
    ULONG transfer;
    ULONG breaks;
    ULONG srb_extension;
    ULONG extension;
    UCHAR dma64;
    BOOLEAN dma32;
};

TEST_F(FindAdapterTest, PortConfigurationFollowsTheParameters) {
    host.topology.processors_per_group = 1;  // one processor: one queue pair
    host.topology.threads_per_core = 1;
    auto model = AddAdapter(0x2532);
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    // The break count is the transfer length in 4 KB pages plus one, for a buffer that doesn't
    // start on a page boundary: 0x80000 / 4096 + 1 = 129 = 0x81, and 0x200000 gives 513. When no
    // 64-bit support is offered, the answer is 0 and 32-bit addressing is set instead.
    const PortConfigCase cases[] = {
        {"", SCSI_DMA64_SYSTEM_SUPPORTED, 0x80000, 0x81, 6820, 0xFC00,
         SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED, FALSE},
        {"supports64bitaddressing=0", SCSI_DMA64_SYSTEM_SUPPORTED, 0x80000, 0x81, 6820, 0xFC00,
         SCSI_DMA64_MINIPORT_SUPPORTED, FALSE},
        {"", 0, 0x80000, 0x81, 6820, 0xFC00, 0, TRUE},
        {"ts=6;bs=11", SCSI_DMA64_SYSTEM_SUPPORTED, 0x200000, 513, 6748, 0xFC00,
         SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED, FALSE},
        {"ts=6;bs=20;dump=1", SCSI_DMA64_SYSTEM_SUPPORTED, 0x100000, 257, 6384, 0x7C00,
         SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED, FALSE},
    };
    for (const PortConfigCase& c : cases) {
        BOOLEAN again = FALSE;
        // Zeroed for each case, so no value can be left over from the pass before.
        PORT_CONFIGURATION_INFORMATION config{};
        ASSERT_EQ(Refind(adapter, c.parameters, &again, &config, nullptr, c.dma64_offered),
                  (ULONG)SP_RETURN_FOUND);
        EXPECT_TRUE(again);
        EXPECT_EQ(config.MaximumTransferLength, c.transfer) << c.parameters;
        EXPECT_EQ(config.NumberOfPhysicalBreaks, c.breaks) << c.parameters;
        EXPECT_EQ(config.SrbExtensionSize, c.srb_extension) << c.parameters;
        EXPECT_EQ(config.DeviceExtensionSize, c.extension) << c.parameters;
        EXPECT_EQ(config.Dma64BitAddresses, c.dma64) << c.parameters;
        EXPECT_EQ(config.Dma32BitAddresses, c.dma32) << c.parameters;
        // The flag is expected for both 64-bit answers, full or plain, and must be clear in the
        // row where none was offered.
        EXPECT_EQ((Ext(adapter)->AdapterFlags & TV_AF_DMA64) != 0, c.dma64 != 0) << c.parameters;
        EXPECT_EQ(config.MapBuffers, STOR_MAP_NON_READ_WRITE_BUFFERS);
        EXPECT_EQ(config.SynchronizationModel, StorSynchronizeFullDuplex);
        EXPECT_EQ(config.DmaWidth, Width32Bits);
        // With 8 buses of 128 targets this gives 1024 addresses, the same as 64 ports of 16
        // targets.
        EXPECT_EQ(config.MaximumNumberOfTargets, 128);
        EXPECT_EQ(config.MaximumNumberOfLogicalUnits, 255);
        EXPECT_TRUE(config.ScatterGather && config.Master && config.ResetTargetSupported &&
                    config.WmiDataProvider);
        EXPECT_TRUE(config.BufferAccessScsiPortControlled);
        EXPECT_FALSE(config.CachesData);
        // The device-database pool gives 8 buses (64 ports of 16 targets); `dump` keeps one.
        const UCHAR buses = config.DeviceExtensionSize == 0x7C00 ? 1 : 8;
        EXPECT_EQ(config.NumberOfBuses, buses) << c.parameters;
        for (UCHAR b = 0; b < buses; b++) {
            // The bus IDs are signed characters, so without the cast 0x80 would compare as -128
            // and never equal 128.
            EXPECT_EQ((UCHAR)config.InitiatorBusId[b], 0x80);
        }
    }
}

// One long string sets many options at once, and a second pass without a string shows that they
// don't stick to the adapter.
TEST_F(FindAdapterTest, ParameterDrivenOptionsReachTheRecord) {
    auto model = AddAdapter(0x2532);
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    BOOLEAN again = FALSE;
    PORT_CONFIGURATION_INFORMATION config{};
    ASSERT_EQ(
        Refind(adapter,
               "maxnumio=300;maxiolun=40;snsget=4;qd=300;mapddb=2;fcsp=2;fcdmp=0;lunmappage=2;"
               "fabricdevicecount=512;vsa=1;resetdisable=1;dbglevel=2;timestamplog=1;msgfile=1",
               &again, &config),
        (ULONG)SP_RETURN_FOUND);
    TvDeviceExtension* a = Ext(adapter);
    EXPECT_EQ(config.MaxNumberOfIO, 300u);
    EXPECT_EQ(config.MaxIOsPerLun, 40u);
    EXPECT_EQ(a->SnsMethod, 4);
    EXPECT_NE(a->ExtendedFlags & TV_EF_SNSGET_EXT, 0u);
    // The requested 300 is limited to 254.
    EXPECT_EQ(a->LunQueueDepth, 254);
    // Mode 2 sets its own flag in addition to the general one, so both bits are compared.
    EXPECT_EQ(a->AdapterFlags & (TV_AF_MAPDDB | TV_AF_MAPDDB_MODE2),
              TV_AF_MAPDDB | TV_AF_MAPDDB_MODE2);
    EXPECT_EQ(FcReadLe16(a->Nvram + TV_NVR_PORT_DOWN_RETRY), 3);
    EXPECT_EQ(a->FcspWord, TV_FCSP_ENABLED | TV_FCSP_IGNORE_MISCOMPARE);
    EXPECT_NE(a->FwDumpFlag & TV_FWD_DISABLED, 0);
    // These values live in the driver-wide TvDriver and not in the adapter's record, so a pass for
    // one adapter changes them for all.
    EXPECT_EQ(TvDriver.BaseLunNumber, 512u);
    EXPECT_EQ(TvDriver.FabricDeviceCount, 512);
    EXPECT_EQ(TvDriver.DebugLevel, 2);
    EXPECT_EQ(TvDriver.TimeStampLog, 1);
    EXPECT_NE(a->ExtendedFlags & TV_EF_VSA, 0u);
    EXPECT_NE(a->AdapterFlags & TV_AF_VSA, 0u);
    EXPECT_NE(a->ExtraFlags2 & TV_XF2_RESETS_DISABLED, 0u);
    EXPECT_EQ(a->ExtraFlags & TV_XF_TEXT_MODE, 0u);  // msgfile=1: packed records
    EXPECT_NE(a->ExtraFlags & TV_XF_TGLS, 0u);
    EXPECT_NE(a->ExtraFlags & TV_XF_REGISTRY_LOADED, 0u);

    ASSERT_EQ(Refind(adapter, "", &again, &config), (ULONG)SP_RETURN_FOUND);  // no string at all
    EXPECT_EQ(Ext(adapter)->LunQueueDepth, 16);  // the NVRAM execution throttle
    EXPECT_EQ(Ext(adapter)->ExtraFlags & TV_XF_TGLS, 0u);
    EXPECT_EQ(Ext(adapter)->ExtraFlags & TV_XF_TEXT_MODE, 0u);
    EXPECT_EQ(TvDriver.BaseLunNumber, 0u);  // the last adapter's string wins
}

}  // namespace
}  // namespace tv::testing
