// tvport test support (see tv_fixture.h).
#include "tvport/testing/tv_fixture.h"

#include <algorithm>
#include <cstring>

#include "platform/host/dma.h"
#include "platform/host/event_log.h"
#include "platform/host/registry.h"
#include "platform/storport/port_internal.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/queues.h"
#include "tvport/core/recovery.h"

namespace tv::testing {

using sim::storport::Adapter;
using sim::storport::LoadOptions;
using sim::storport::Miniport;
using sim::storport::StartOptions;
using sim::tavrin::Family;
using sim::tavrin::FlashSpec;
using sim::tavrin::TavrinAdapter;
using sim::tavrin::TavrinConfig;

FlashSpec DefaultFlash(Family family) {
    FlashSpec recipe;
    recipe.family = family;
    return recipe;
}

TavrinConfig ConfigFor(uint16_t device_id) {
    TavrinConfig config;
    config.device_id = device_id;
    // A device ID that maps to no family still gets a usable configuration: the ID stays as given
    // and the flash falls back to the k25xx recipe.
    auto family = sim::tavrin::family_of_device(device_id);
    config.flash_spec = DefaultFlash(family.value_or(Family::k25xx));
    return config;
}

// The library's driver-wide values are static to the test program, so they are reset here;
// otherwise settings changed by one test would carry over into the next.
TvTest::TvTest() {
    ResetDriverState();
}

void TvTest::TearDown() {
    // Goes through the port's own list, not miniport_, because crash-dump instances are loaded too
    // and Load does not remember them. A miniport the test has already unloaded is passed over.
    // This must happen before the base class tears the host down.
    for (Miniport* m : port().miniports()) {
        if (m->loaded())
            m->unload();
    }
    sim::testing::HostTest::TearDown();
}

std::shared_ptr<TavrinAdapter> TvTest::AddAdapter(TavrinConfig config) {
    auto adapter = std::make_shared<TavrinAdapter>(std::move(config));
    host.pci().add(adapter);
    return adapter;
}

void TvTest::SetParameters(const std::string& text) {
    host.registry().set_sz(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvport\\Parameters\\Device",
        "DriverParameter", text);
}

Miniport* TvTest::Load(LoadOptions options) {
    std::string error;
    Miniport* m = port().load("tvport", options, &error);
    EXPECT_NE(m, nullptr) << error;
    // Only the normal instance is remembered. If a dump load replaced it, later Start and TryStart
    // calls would start adapters on the dump instance; the test keeps the returned pointer for
    // that one.
    if (!options.crash_dump)
        miniport_ = m;
    return m;
}

Adapter* TvTest::StartDumpInstance(Miniport* dump, uint16_t device_id,
                                   std::vector<uint64_t>& mappings) {
    // The structure is copied into the start options, but it carries only the address of the
    // caller's vector. Resizing `mappings` while the instance lives could therefore move the data
    // away from under it.
    MINIPORT_DUMP_POINTERS pointers{};
    pointers.Version = DUMP_MINIPORT_VERSION_1;
    pointers.Size = sizeof(pointers);
    pointers.MiniportPrivateDumpData = mappings.data();
    StartOptions start;
    start.scan = false;
    start.dump_pointers = pointers;
    auto model = AddAdapter(device_id);
    std::string error;
    Adapter* adapter = dump->start(*model->function(), start, &error);
    EXPECT_NE(adapter, nullptr) << error;
    return adapter;
}

Adapter* TvTest::TryStart(TavrinAdapter& model, std::string* error, StartOptions options) {
    if (miniport_ == nullptr)
        Load();
    // Load reports a failure through EXPECT_NE, which does not leave the function, so a null
    // miniport can still arrive here.
    if (miniport_ == nullptr)
        return nullptr;
    return miniport_->start(*model.function(), options, error);
}

Adapter* TvTest::Start(TavrinAdapter& model, StartOptions options) {
    // Overrides whatever the caller asked for; a test that wants the scan at start uses TryStart,
    // which passes the options through unchanged.
    options.scan = false;
    std::string error;
    Adapter* adapter = TryStart(model, &error, options);
    EXPECT_NE(adapter, nullptr) << error;
    return adapter;
}

// NameServerRetryState: a failed name-server query the timer retries.
constexpr ULONG TV_NS_RETRY_PENDING = 1;

bool TvTest::RunUntilDiscoveryQuiet(TvDeviceExtension* a, sim::Nanoseconds within) {
    const ULONG pending = TV_XF_FABRIC_REREGISTER | TV_XF_FDMI_REQUESTED;
    // All conditions must hold at the same moment. The idle states alone are not enough: between
    // two steps nothing is outstanding, yet a flag in ExtraFlags or a pending retry shows that the
    // timer has still to begin more work. `within` is counted from the host's current time.
    return host.run_until(
        [&] {
            return a->AdapterState == TV_AS_READY && a->SnsState == 0 && a->IoDescUsage == 0 &&
                   a->FdmiState == 0 && (a->ExtraFlags & pending) == 0 &&
                   a->NameServerRetryState != TV_NS_RETRY_PENDING;
        },
        host.now() + within);
}

std::vector<std::string> TvTest::Lines() {
    std::vector<std::string> out;
    for (const sim::DebugLine* line : host.debug().of_driver("tvport")) {
        if (line->channel == sim::DebugChannel::Trace)
            out.push_back(line->text);
    }
    return out;
}

// Counts matching lines, not occurrences: a line that holds the text twice adds one. The match is
// a case-sensitive substring search.
size_t TvTest::CountLines(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : Lines()) {
        if (line.find(text) != std::string::npos)
            ++n;
    }
    return n;
}

void TvTest::ShareTracing() {
    STOR_TRACE_NOTIFICATION notification{};
    notification.Size = sizeof(notification);
    notification.Operation = StorTraceRegister;
    {
        // The registration has to be made under tvport's name, so the scope surrounds the call.
        // The resulting handle is then stored in the library's globals, where ResetDriverState
        // drops it again; each test that wants library lines calls this itself.
        sim::DriverScope scope(host, "tvport");
        StorPortNotification(TraceNotification, nullptr, &notification);
    }
    TvDriver.TraceRegistration = notification.Registration;
}

// The previous IRQL is restored before the driver scope ends. A fatal gtest assertion inside `fn`
// returns from `fn` only, so the IRQL is still lowered.
void TvTest::AsDriver(uint8_t irql, const std::function<void()>& fn) {
    sim::DriverScope scope(host, "tvport");
    uint8_t previous = host.raise_irql(irql);
    fn();
    host.lower_irql(previous);
}

ULONG TvTest::Refind(Adapter* adapter, const std::string& parameters, BOOLEAN* again,
                     PORT_CONFIGURATION_INFORMATION* config_out,
                     const std::vector<ACCESS_RANGE>* ranges, UCHAR dma64) {
    // Works on a copy of the started configuration. The access ranges go into the local vector
    // `own`, which must stay alive across the call because the configuration only points at them.
    PORT_CONFIGURATION_INFORMATION config = adapter->config();
    std::vector<ACCESS_RANGE> own;
    if (ranges != nullptr) {
        own = *ranges;
    } else {
        own.assign(&(*config.AccessRanges)[0],
                   &(*config.AccessRanges)[0] + config.NumberOfAccessRanges);
    }
    config.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(own.data());
    config.NumberOfAccessRanges = static_cast<ULONG>(own.size());
    config.Dma64BitAddresses = dma64;
    config.Dma32BitAddresses = FALSE;
    config.NumberOfBuses = 1;
    // Find-adapter takes a writable argument string, hence the copy. An empty string is passed as
    // a null pointer, meaning no parameters at all.
    std::string text = parameters;
    ULONG result = SP_RETURN_ERROR;
    // A second find-adapter on a started record: what the first one acquired is given back first
    // (the record is cleared), and Storport's find-adapter phase is re-entered for the call so
    // that the uncached extension can be acquired again.
    sim::storport::detail::AdapterRecord& record = adapter->record();
    AsDriver(sim::kPassiveLevel, [&] { TvReleaseFindBlocks(Ext(adapter)); });
    // Unmapped while the buffer still supplies its address and size, then replaced by an empty one
    // so that the new call can acquire its own.
    if (record.uncached) {
        host.dma().unmap(record.uncached.data(), record.uncached.size());
        record.uncached = sim::storport::detail::AlignedBuffer();
    }
    const auto phase = record.phase;
    const PORT_CONFIGURATION_INFORMATION original = record.config;
    record.phase = sim::storport::detail::Phase::FindAdapter;
    record.config = config;  // Storport hands its own record to find-adapter
    AsDriver(sim::kPassiveLevel, [&] {
        result = TvFindAdapter(Ext(adapter), nullptr, nullptr, text.empty() ? nullptr : text.data(),
                               &record.config, again);
    });
    // What find-adapter wrote is taken out first; only then do the original configuration and
    // phase go back, so the started adapter carries on with the record it had before the call.
    config = record.config;
    record.config = original;
    record.phase = phase;
    if (config_out != nullptr) {
        *config_out = config;
        config_out->AccessRanges = nullptr;  // the ranges lived here
    }
    return result;
}

void IoTest::TearDown() {
    // The driver is unloaded while the adapter is still cabled, and the cable is pulled
    // afterwards. model_ is null when the test never called Boot.
    TvTest::TearDown();
    if (model_)
        model_->disconnect();
}

// The order matters: the adapter is cabled, and parameters and registry values are in place,
// before Start, because the driver reads them while starting. Tests may adjust switch_config_
// beforehand, but its name is overwritten here.
TvDeviceExtension* IoTest::Boot(TavrinConfig config, const std::string& parameters) {
    fabric_ = std::make_unique<sim::fabric::Fabric>(host);
    switch_config_.name = "sw1";
    switch_ = &fabric_->add_switch(switch_config_);
    sim::fabric::HostPortConfig hp;
    hp.name = "hba0";
    hp.wwpn = 0x210000005E2532A0ull;  // the default NVRAM port name
    hp.wwnn = 0x200000005E2532A0ull;
    auto port = fabric_->add_host_port(hp);
    fabric_->attach(*port, *switch_);
    model_ = AddAdapter(std::move(config));
    model_->connect(port);
    if (!parameters.empty())
        SetParameters(parameters);
    // Runs after the parameter string is written, so the hook sees it and can still change it.
    if (before_start_)
        before_start_();
    adapter_ = Start(*model_);
    a_ = adapter_ != nullptr ? Ext(adapter_) : nullptr;
    return a_;
}

sim::fabric::Target& IoTest::AddTarget(uint32_t n, std::vector<sim::fabric::LunConfig> luns) {
    sim::fabric::TargetConfig config;
    config.name = "tgt" + std::to_string(n);
    config.wwpn = sim::fabric::make_wwpn(n);
    config.wwnn = sim::fabric::make_wwnn(n);
    config.luns = std::move(luns);
    sim::fabric::Target& target = fabric_->add_target(config);
    fabric_->attach(target, *switch_);
    // A port ID of 0 means the fabric has not assigned one yet. Present copies the ID into the
    // device entry, so the target needs it before it is handed over.
    host.run_until([&] { return target.port_id() != 0; }, host.now() + sim::kSecond);
    return target;
}

// Needs Boot and AddTarget first. The loop ID is marked in a bitmap of 32-bit words: loop ID 129
// sets bit 1 of word 4.
TvDeviceDataEntry* IoTest::Present(sim::fabric::Target& target, UCHAR path, UCHAR id,
                                   USHORT loop_id, ULONG device_flags) {
    const uint32_t port_id = target.port_id();
    model_->hold_login(loop_id, port_id);
    const bool logged_in = host.run_until(
        [&] {
            // Looked up afresh on each poll, since the model may not have an entry for this loop
            // ID until the login begins.
            auto it = model_->state().ports.find(loop_id);
            return it != model_->state().ports.end() && it->second.login_state == 6;
        },
        host.now() + 5 * sim::kSecond);
    EXPECT_TRUE(logged_in) << "the firmware logged in to " << target.config().name << " under "
                           << loop_id;
    const ULONG index = (ULONG)path * TV_SCSI_IDS_PER_BUS + id;
    // Taken in the map as a login of discovery's own, so its later reservations pass it by.
    a_->LoopIdTable[loop_id / 32] |= 1u << (loop_id % 32);
    TvDeviceDataEntry* entry = &a_->DeviceDatabase[index];
    *entry = {};
    entry->DeviceFlags = TV_DF_IN_USE | device_flags;
    entry->LoopId = loop_id;
    // Port ID 0x010200 is stored as 01, 02, 00.
    entry->PortId[0] = uint8_t(port_id >> 16);  // domain, area, AL_PA
    entry->PortId[1] = uint8_t(port_id >> 8);
    entry->PortId[2] = uint8_t(port_id);
    for (int i = 0; i < 8; i++) {  // names in wire order
        // The most significant byte goes first: 0x210000005E2532A0 becomes 21 00 00 00 5E 25 32
        // A0.
        entry->PortName[i] = uint8_t(target.config().wwpn >> (56 - 8 * i));
        entry->NodeName[i] = uint8_t(target.config().wwnn >> (56 - 8 * i));
    }
    entry->DeviceState = TV_DS_ONLINE;
    // The slot mark is only ever raised: with the mark at 3, writing index 5 moves it to 6, and
    // writing index 2 later leaves it at 6.
    if (a_->VpTable != nullptr && a_->VpTable[0].NextDeviceSlot <= index)
        a_->VpTable[0].NextDeviceSlot = USHORT(index + 1);
    return entry;
}

void IoTest::ReadyAndRescan() {
    // Boot starts without a scan, so the state is forced to ready before Storport's scan sends its
    // first requests. Device entries should be written by then, or the scan will not find them.
    a_->AdapterState = TV_AS_READY;
    adapter_->rescan();
}

// The extension is held in 64-bit words for alignment and starts zeroed. srb.SrbExtension points
// into this object's own vector, so a copied TestRequest would still refer to the original's
// extension.
TestRequest::TestRequest(TvQueueDescriptor* queue, UCHAR path, UCHAR target, UCHAR lun,
                         VOID (*completion)(PVOID))
    : extension(TV_SRB_EXTENSION_SIZE / 8 + 1) {
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = path;
    srb.TargetId = target;
    srb.Lun = lun;
    // The CDB itself stays zeroed, which is a TEST UNIT READY, until the test writes another
    // command.
    srb.CdbLength = 6;
    srb.TimeOutValue = 30;
    srb.SrbExtension = extension.data();
    TvSrbExtension* x = ext();
    x->Queue = queue;
    x->Flags = SRBX_OWN_COMPLETION;
    x->SrbCompletion = completion;
    x->HandleSlot = TV_HANDLE_NONE;
}

void IoTest::GiveUpOutstanding() {
    // Recovery of a disabled adapter ends every request NO_HBA and starts nothing again.
    a_->AdapterFlags |= TV_AF_DISABLED;
    AsDriver(sim::kDispatchLevel, [&] { TvProcessSystemError(a_); });
    host.run_for(10 * sim::kMillisecond);
}

TvDeviceExtension* FlashTest::StartModel(TavrinConfig config, StartOptions options) {
    model_ = AddAdapter(std::move(config));
    adapter_ = Start(*model_, options);
    a_ = adapter_ != nullptr ? Ext(adapter_) : nullptr;
    return a_;
}

std::vector<uint8_t> FlashTest::FlashBytes(uint32_t at, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    // Reads the model's image directly, as PutPattern writes it, so a test can check the library's
    // flash routines against something that does not pass through them.
    flash().read(at, out.data(), bytes);
    return out;
}

std::vector<uint8_t> FlashTest::PutPattern(uint32_t at, size_t bytes, uint8_t seed) {
    const std::vector<uint8_t> data = TestPattern(bytes, seed);
    flash().write(at, data.data(), data.size());
    return data;
}

void WriteFlt(sim::tavrin::FlashImage& flash, uint32_t at, const std::vector<FltEntry>& entries,
              uint16_t version, int checksum_delta, uint16_t length) {
    // Room for the 8-byte header and the entries, or for the overridden length if that is larger:
    // two entries take 40 bytes, but with `length` 64 the table is 72 bytes and the rest is zero.
    std::vector<uint8_t> t(std::max<size_t>(8 + 16 * entries.size(), 8 + size_t(length)), 0);
    auto put16 = [&](size_t o, uint16_t v) {
        t[o] = uint8_t(v);
        t[o + 1] = uint8_t(v >> 8);
    };
    auto put32 = [&](size_t o, uint32_t v) {
        put16(o, uint16_t(v));
        put16(o + 2, uint16_t(v >> 16));
    };
    put16(0, version);
    // The length field leaves out the 8-byte header, so two entries give 32.
    put16(2, length != 0 ? length : uint16_t(16 * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t e = 8 + 16 * i;
        put16(e, entries[i].code);
        t[e + 2] = entries[i].attributes;
        put32(e + 4, entries[i].size);
        put32(e + 8, entries[i].begin);
        // The end address is inclusive: begin 0x1000 with size 0x200 ends at 0x11FF.
        put32(e + 12, entries[i].begin + entries[i].size - 1);
    }
    uint16_t sum = 0;
    for (size_t w = 0; w < t.size() / 2; ++w) {
        // Word 2 is the checksum field itself.
        if (w != 2)
            sum = uint16_t(sum + (t[2 * w] | (t[2 * w + 1] << 8)));
    }
    // Stores the two's complement, so that all 16-bit words add up to zero: a sum of 0x1234 gives
    // 0xEDCC. A `checksum_delta` of 1 makes the total 1 instead.
    put16(4, uint16_t(0u - sum + checksum_delta));
    flash.write(at, t.data(), t.size());
}

std::vector<FltEntry> LayoutOf(Family family) {
    std::vector<FltEntry> out;
    for (const auto& r : sim::tavrin::flash_layout(family))
        out.push_back({r.code, r.attributes, r.size, r.begin});
    return out;
}

void ResetFlashState(TvDeviceExtension* a) {
    a->FltCached = 0;
    a->UseBuiltInTable = 0;
    a->FltErrorLogged = 0;
    a->FdtRead = 0;
    a->FdtValid = 0;
    a->FdtDwordAddress = 0;
}

StagingRing::StagingRing(sim::Host& host, TvDeviceExtension* a, USHORT depth) : host_(host), a_(a) {
    // Saved before either path is taken, since both change the record and Restore relies on these
    // values.
    saved_depth_ = a->RequestRingDepth;
    saved_count_ = a->NumQueueDescriptors;
    saved_descriptors_ = a->QueueDescriptors;
    saved_qom_ = a->Qom;
    TvQueueDescriptor* queue = TvGetQueueDescriptor(a, 0);
    // An existing ring that is deep enough is used in place and only the depth is lowered.
    // Anything else, including a shallower ring, takes the lent path below.
    if (queue != nullptr && queue->RequestRing != nullptr && a->RequestRingDepth >= depth) {
        a->RequestRingDepth = depth;
        physical_ = queue->RequestRingPhysical;
        return;
    }
    lent_ = true;
    descriptor_.assign((sizeof(TvQueueDescriptor) + 7) / 8, 0);
    ring_.assign(size_t(depth) * TV_RING_ENTRY_BYTES / 8, 0);
    uint32_t contiguous = 0;
    uint64_t physical = 0;
    const size_t bytes = ring_.size() * 8;
    // The descriptor holds a single physical base address, so the whole ring must translate to one
    // contiguous run, not just its first bytes.
    if (!host.dma().map(ring_.data(), bytes, "test staging ring", true) ||
        !host.dma().translate(ring_.data(), &physical, &contiguous, bytes) || contiguous < bytes) {
        ADD_FAILURE() << "the staging ring could not be mapped";
    }
    physical_ = physical;
    auto* descriptor = reinterpret_cast<TvQueueDescriptor*>(descriptor_.data());
    descriptor->RequestRing = reinterpret_cast<PUCHAR>(ring_.data());
    descriptor->RequestRingPhysical = physical_;
    a->QueueDescriptors = descriptor;
    a->NumQueueDescriptors = 1;
    a->Qom &= ~TV_QOM_NUMA_PERF;
    a->RequestRingDepth = depth;
}

void StagingRing::Restore() {
    // The destructor calls this too, so a second call must do nothing; it could otherwise
    // overwrite later changes to the record. The object has to be restored or destroyed while the
    // adapter's record still exists.
    if (restored_)
        return;
    restored_ = true;
    a_->RequestRingDepth = saved_depth_;
    if (!lent_)
        return;
    // The record gets its own descriptors back before the lent ring is unmapped, so it never
    // points at unmapped memory.
    a_->QueueDescriptors = saved_descriptors_;
    a_->NumQueueDescriptors = saved_count_;
    a_->Qom = saved_qom_;
    host_.dma().unmap(ring_.data(), ring_.size() * 8);
}

BareRecord::BareRecord() : memory_((sizeof(TvDeviceExtension) + 7) / 8, 0) {}

std::vector<std::vector<uint32_t>> RingRecords(const TvTraceBuffer& header, const ULONG* data,
                                               ULONG size) {
    std::vector<uint32_t> dwords;
    // Next is exclusive, and First equal to Next means an empty ring. With size 8, First 6 and
    // Next 2, the indices are 6, 7, 0, 1. Next must be below `size`, or the loop never meets it.
    for (ULONG i = header.First; i != header.Next; i = (i + 1) % size)
        dwords.push_back(data[i]);
    std::vector<std::vector<uint32_t>> records;
    for (uint32_t d : dwords) {
        // The marker stays as dword 0 of its record, which is why RecordText finds the flags in
        // dword 1. Dwords ahead of the first marker belong to no record and are skipped.
        if (d == TV_TRACE_RECORD_MARKER)
            records.emplace_back();
        if (!records.empty())
            records.back().push_back(d);
    }
    return records;
}

std::string RecordText(const std::vector<uint32_t>& record) {
    if (record.size() < 5)
        return {};
    // The time flag means two more header dwords. A record that ends within its header yields an
    // empty string.
    size_t header = (record[1] & TV_TRACE_FLAG_TIME) ? 7 : 5;
    std::string text;
    for (size_t i = header; i < record.size(); ++i) {
        // Characters are packed low byte first: 0x00636261 reads as "abc" and the zero byte ends
        // the text. Without a zero byte the text runs to the end of the record.
        for (int b = 0; b < 4; ++b) {
            char c = static_cast<char>((record[i] >> (8 * b)) & 0xFF);
            if (c == 0)
                return text;
            text.push_back(c);
        }
    }
    return text;
}

void ResetDriverState() {
    TvDriver = TvDriverGlobals{};
    TvDriver.DebugLevel = TV_DBG_ERROR;
    TvDriver.FabricDeviceCount = 130;
}

sim::fabric::TargetConfig ArrayConfig(uint32_t n, unsigned luns) {
    sim::fabric::TargetConfig c;
    c.name = "array" + std::to_string(n);
    // The 0x100 offset keeps these names apart from those AddTarget makes from small numbers.
    c.wwpn = sim::fabric::make_wwpn(0x100 + n);
    c.wwnn = sim::fabric::make_wwnn(0x100 + n);
    for (uint64_t lun = 0; lun < luns; lun++) {
        sim::fabric::LunConfig l;
        l.lun = lun;
        l.blocks = 65536;
        c.luns.push_back(l);
    }
    return c;
}

std::vector<uint8_t> QosTargetBlock(const std::vector<uint32_t>& targets) {
    std::vector<sim::tavrin::QosTargetSpec> records(targets.size());
    for (size_t r = 0; r < targets.size(); ++r) {
        const sim::fabric::Wwn wwpn = sim::fabric::make_wwpn(targets[r]);
        for (int i = 0; i < 8; i++)
            records[r].port_name[i] = uint8_t(wwpn >> (56 - 8 * i));
        // Target 3, LUN 6 gets 3 x 16 + 2 = 50. The value is cut to a byte, so target 16 gets the
        // same priorities as target 0.
        for (int lun = 0; lun < 256; lun++)
            records[r].lun_priority[lun] = uint8_t(targets[r] * 16 + lun % 4);
    }
    return sim::tavrin::qos_target_block(records);
}

std::vector<uint8_t> TestPattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : out) {
        // A linear congruential generator whose low bits repeat quickly, so the byte is taken from
        // bits 16 to 23. The same seed gives the same bytes, and a shorter pattern is the
        // beginning of a longer one.
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

std::vector<ULONG> AsDwords(const std::vector<uint8_t>& bytes) {
    // Only whole dwords are kept: 10 bytes give 2 dwords and the last 2 bytes are dropped.
    std::vector<ULONG> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

std::vector<sim::tavrin::MailboxRecord> MailboxCommands(const TavrinAdapter& model, size_t first,
                                                        uint16_t code) {
    std::vector<sim::tavrin::MailboxRecord> out;
    const auto& history = model.state().mailbox_history;
    // `first` indexes the whole history, not just commands with this code. A test can note the
    // history's size before an action and pass it here to see only what followed.
    for (size_t i = first; i < history.size(); ++i) {
        if (history[i].in[0] == code)
            out.push_back(history[i]);
    }
    return out;
}

}  // namespace tv::testing
