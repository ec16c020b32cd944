// Adapter start as Storport does it for a PnP PCI function: device extension, port
// configuration from the function, HwFindAdapter (with Again), the supported control types,
// interrupts, HwInitialize at DIRQL, the passive-initialisation routine, the SCSI port device
// and the first bus scan. Also the release of everything Storport gave an adapter.
#include <algorithm>
#include <cstring>

#include "dma.h"
#include "mmio.h"
#include "pool.h"
#include "port_internal.h"
#include "registry.h"
#include "topology.h"

namespace sim::storport::detail {

namespace {

// Bounds the retry loop in call_find_adapter: a miniport that keeps returning SP_RETURN_NOT_FOUND
// with Again set gets eight calls, and the eighth result is then the final one.
constexpr unsigned kFindAdapterAgainLimit = 8;

const char* find_result_text(ULONG result) {
    switch (result) {
        case SP_RETURN_NOT_FOUND:
            return "SP_RETURN_NOT_FOUND";
        case SP_RETURN_FOUND:
            return "SP_RETURN_FOUND";
        case SP_RETURN_ERROR:
            return "SP_RETURN_ERROR";
        case SP_RETURN_BAD_CONFIG:
            return "SP_RETURN_BAD_CONFIG";
        default:
            return "an unknown result";
    }
}

// The PCI driver enables decoding of the assigned resources and bus mastering before the
// function's driver starts.
void enable_function(PciFunction& fn) {
    // The command register is read first and bits are only added to it, so whatever was already
    // enabled stays enabled.
    uint16_t command = static_cast<uint16_t>(fn.config_read(pcicfg::kCommand, 2));
    for (int i = 0; i < fn.bar_count(); ++i) {
        if (fn.bar_size(i) == 0)
            continue;
        command |= fn.bar_kind(i) == BarKind::Io ? pcicfg::kCommandIo : pcicfg::kCommandMemory;
    }
    command |= pcicfg::kCommandBusMaster;
    fn.config_write(pcicfg::kCommand, 2, command);
}

// Fills the port configuration from the function and the registration, as Storport hands it
// to HwFindAdapter: Length 224, the BARs as access ranges, the interrupt, the DriverParameter
// string, and SP_UNINITIALIZED_VALUE in the fields the miniport is expected to set.
void fill_config(AdapterRecord& a, const StartOptions& options) {
    PciFunction& fn = *a.function;
    PORT_CONFIGURATION_INFORMATION& c = a.config;
    // Cleared on every attempt, because HwFindAdapter gets a writable pointer to this structure.
    // Without it, values written by a call that found nothing would leak into the next call.
    std::memset(&c, 0, sizeof c);
    c.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
    c.SystemIoBusNumber = fn.address().bus;
    c.AdapterInterfaceType = PCIBus;
    uint8_t line = static_cast<uint8_t>(fn.config_read(pcicfg::kInterruptLine, 1));
    uint8_t pin = static_cast<uint8_t>(fn.config_read(pcicfg::kInterruptPin, 1));
    // By the PCI standard an interrupt pin of 0 means the function uses no INTx line, so the line
    // register is ignored and both fields become 0.
    c.BusInterruptLevel = pin != 0 ? line : 0;
    c.BusInterruptVector = pin != 0 ? line : 0;
    c.InterruptMode = LevelSensitive;
    // apply_config recognises this marker in the two transfer limits and puts Storport's defaults
    // in its place, so a miniport that leaves them alone still ends up with usable limits.
    c.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
    c.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
    c.DmaChannel = SP_UNINITIALIZED_VALUE;
    c.DmaPort = SP_UNINITIALIZED_VALUE;
    c.DmaChannel2 = SP_UNINITIALIZED_VALUE;
    c.DmaPort2 = SP_UNINITIALIZED_VALUE;
    c.DmaWidth = Width32Bits;
    c.DmaSpeed = Compatible;

    // At least one element is allocated even when the registration asks for no ranges, so
    // AccessRanges points at a real element. NumberOfAccessRanges below still reports the
    // registered count, and ranges that no BAR fills stay zero.
    a.access_ranges.assign(std::max<ULONG>(a.hw.NumberOfAccessRanges, 1), ACCESS_RANGE{});
    ULONG used = 0;
    // Ranges are packed, so a range index is not a BAR index. With BAR sizes 0x4000, 0 and 0x100
    // and two registered ranges, range 0 describes BAR 0 and range 1 describes BAR 2.
    for (int i = 0; i < fn.bar_count() && used < a.hw.NumberOfAccessRanges; ++i) {
        if (fn.bar_size(i) == 0)
            continue;
        ACCESS_RANGE& r = a.access_ranges[used++];
        r.RangeStart.QuadPart = static_cast<LONGLONG>(fn.bar_address(i));
        // RangeLength is 32 bits wide. A 4 GiB BAR (0x100000000) would be cut to 0 by the cast
        // alone; the clamp reports 0xFFFFF000 instead.
        r.RangeLength = static_cast<ULONG>(std::min<uint64_t>(fn.bar_size(i), 0xFFFFF000u));
        r.RangeInMemory = fn.bar_kind(i) == BarKind::Io ? FALSE : TRUE;
    }
    c.NumberOfAccessRanges = a.hw.NumberOfAccessRanges;
    c.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(a.access_ranges.data());
    // The miniport can write to access_ranges through the pointer above, so a separate copy keeps
    // what was really handed out. It holds just the filled ranges, without the zero ones at the
    // end.
    a.given_ranges.assign(a.access_ranges.begin(), a.access_ranges.begin() + used);

    c.NumberOfBuses = 1;
    std::memset(c.InitiatorBusId, 0xFF, sizeof c.InitiatorBusId);
    c.ScatterGather = TRUE;
    c.Master = TRUE;
    c.MapBuffers = a.hw.MapBuffers;
    c.NeedPhysicalAddresses = a.hw.NeedPhysicalAddresses;
    c.TaggedQueuing = a.hw.TaggedQueuing;
    c.AutoRequestSense = a.hw.AutoRequestSense;
    c.MultipleRequestPerLu = a.hw.MultipleRequestPerLu;
    c.ReceiveEvent = a.hw.ReceiveEvent;
    c.MaximumNumberOfTargets = SCSI_MAXIMUM_TARGETS_PER_BUS;
    c.SrbType = (a.hw.SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK)
                    ? SRB_TYPE_STORAGE_REQUEST_BLOCK
                    : SRB_TYPE_SCSI_REQUEST_BLOCK;
    c.AddressType = STORAGE_ADDRESS_TYPE_BTL8;
    // Packs the device number into bits 0 to 4 and the function number into bits 5 to 7: device 3,
    // function 2 gives 3 | (2 << 5) = 0x43.
    c.SlotNumber = (fn.address().slot & 0x1F) | ((fn.address().function & 0x7) << 5);
    // The three sizes start at the registered values. apply_config reads back the LU and SRB
    // extension sizes, so a miniport may change those here; the device extension was already
    // allocated by make_adapter, and its size is not read back.
    c.DeviceExtensionSize = a.hw.DeviceExtensionSize;
    c.SpecificLuExtensionSize = a.hw.SpecificLuExtensionSize;
    c.SrbExtensionSize = a.hw.SrbExtensionSize;
    c.Dma64BitAddresses = SCSI_DMA64_SYSTEM_SUPPORTED;
    c.MaximumNumberOfLogicalUnits = SCSI_MAXIMUM_LUNS_PER_TARGET;
    c.SynchronizationModel = StorSynchronizeHalfDuplex;
    c.InterruptSynchronizationMode = InterruptSupportNone;
    if (a.dump_mode) {
        c.DumpMode = DUMP_MODE_CRASH;
        c.MiniportDumpData =
            options.dump_pointers ? options.dump_pointers->MiniportPrivateDumpData : nullptr;
    }
}

// The DriverParameter string of "<service>\Parameters\Device", in ANSI as HwFindAdapter takes it.
void read_argument_string(AdapterRecord& a) {
    Host& host = Host::current();
    const RegValue* v =
        host.registry().get(a.driver->registry_path + "\\Parameters\\Device", "DriverParameter");
    // Reset and read anew for each attempt, since the miniport receives a writable pointer to the
    // text and may have changed it.
    a.has_argument_string = false;
    a.argument_string.clear();
    if (v == nullptr)
        return;
    // A value that cannot be read as a string counts as a missing one: has_argument_string stays
    // false and HwFindAdapter gets a null pointer, which differs from the empty string that an
    // empty value would give.
    std::optional<std::string> text = v->as_string();
    if (!text)
        return;
    a.argument_string = *text;
    a.has_argument_string = true;
}

// Checks what a miniport callback left behind: the level it was entered at, and no lock held
// beyond those Storport held around the call.
void check_callback_return(AdapterRecord& a, const char* what, uint8_t level, size_t locks_before) {
    Host& host = Host::current();
    if (host.irql() != level) {
        host.violation(what, "IRQL",
                       "returned at IRQL " + std::to_string(host.irql()) + ", entered at " +
                           std::to_string(level));
    }
    const auto& held = host.locks().held_locks();
    // locks_before has to include any lock the caller itself holds around the callback.
    // call_initialize therefore passes its count plus one, while the passive-level callers pass
    // the plain count.
    if (held.size() > locks_before) {
        host.violation(what, "spin lock held on return",
                       "returned holding '" + held.back().name + "'");
    }
    (void)a;
}

ULONG call_find_adapter(AdapterRecord& a, const StartOptions& options) {
    Host& host = Host::current();
    ULONG result = SP_RETURN_NOT_FOUND;
    for (unsigned attempt = 0; attempt < kFindAdapterAgainLimit; ++attempt) {
        fill_config(a, options);
        read_argument_string(a);
        BOOLEAN again = FALSE;
        size_t locks = host.locks().held_locks().size();
        a.phase = Phase::FindAdapter;
        {
            MiniportCall call(a);
            // The extension, the context, the bus information and the configuration keep their
            // addresses across attempts, so a retry sees the same buffers. The extension contents
            // are not reset between attempts.
            result = a.hw.HwFindAdapter(a.extension.data(), a.hw_context, a.bus_information.data(),
                                        a.has_argument_string ? a.argument_string.data() : nullptr,
                                        &a.config, &again);
        }
        check_callback_return(a, "HwFindAdapter", kPassiveLevel, locks);
        // A PnP function is one adapter: Again only asks for another call when this one found
        // nothing.
        if (result != SP_RETURN_NOT_FOUND || !again)
            break;
    }
    // Set after the last attempt whatever the result. The phase remains FindAdapter while
    // query_control_types runs, so count_pool_call needs this flag to tell pool calls made inside
    // find-adapter from those made after it.
    a.find_adapter_returned = true;
    return result;
}

// What Storport reads back from the port configuration after find-adapter.
void apply_config(AdapterRecord& a) {
    const PORT_CONFIGURATION_INFORMATION& c = a.config;
    // Both 0 and the uninitialised marker mean that the miniport set no limit. The same rule
    // serves the number of physical breaks below.
    a.max_transfer =
        (c.MaximumTransferLength == SP_UNINITIALIZED_VALUE || c.MaximumTransferLength == 0)
            ? kDefaultMaximumTransferLength
            : c.MaximumTransferLength;
    a.max_elements =
        (c.NumberOfPhysicalBreaks == SP_UNINITIALIZED_VALUE || c.NumberOfPhysicalBreaks == 0)
            ? kDefaultPhysicalBreaks
            : c.NumberOfPhysicalBreaks;
    a.srb_extension_size = c.SrbExtensionSize;
    a.lu_extension_size = c.SpecificLuExtensionSize;
    a.max_outstanding = c.MaxNumberOfIO != 0 ? c.MaxNumberOfIO : kDefaultAdapterQueueDepth;
    // InitialLunQueueDepth wins over MaxIOsPerLun, and the default applies when both are 0. Values
    // 32 and 64 give 32; values 0 and 64 give 64.
    a.initial_lun_depth = c.InitialLunQueueDepth != 0 ? c.InitialLunQueueDepth
                          : c.MaxIOsPerLun != 0       ? c.MaxIOsPerLun
                                                      : kDefaultLunQueueDepth;
}

void query_control_types(AdapterRecord& a) {
    // Sized and cleared before the null test, so a miniport without HwAdapterControl ends up with
    // a full table in which no type is supported.
    a.control_supported.assign(ScsiAdapterControlMax, false);
    if (a.hw.HwAdapterControl == nullptr)
        return;
    Host& host = Host::current();
    // The list structure ends in a variable-length array, so room for one entry per control type
    // is added behind it. The zero fill makes a type that the miniport leaves untouched read as
    // unsupported.
    std::vector<uint8_t> buffer(sizeof(SCSI_SUPPORTED_CONTROL_TYPE_LIST) + ScsiAdapterControlMax,
                                0);
    auto* list = reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(buffer.data());
    list->MaxControlType = ScsiAdapterControlMax;
    size_t locks = host.locks().held_locks().size();
    {
        MiniportCall call(a);
        a.hw.HwAdapterControl(a.extension.data(), ScsiQuerySupportedControlTypes, list);
    }
    check_callback_return(a, "HwAdapterControl", kPassiveLevel, locks);
    for (unsigned t = 0; t < ScsiAdapterControlMax; ++t)
        a.control_supported[t] = list->SupportedTypeList[t] != 0;
}

// HwInitialize runs at DIRQL, synchronised with the interrupt routine.
bool call_initialize(AdapterRecord& a) {
    Host& host = Host::current();
    a.phase = Phase::Initialize;
    size_t locks = host.locks().held_locks().size();
    // A refused acquire skips the callback and returns false, which start_adapter handles just
    // like HwInitialize returning FALSE.
    if (!host.locks().acquire("HwInitialize", &a.interrupt_lock, a.interrupt_lock.name,
                              a.interrupt_lock.rank, kDirql)) {
        return false;
    }
    BOOLEAN ok;
    {
        MiniportCall call(a);
        ok = a.hw.HwInitialize(a.extension.data());
    }
    // The check runs while the interrupt lock is still held, hence DIRQL as the expected level and
    // one lock more than before. After the release below, the lock count would no longer match.
    check_callback_return(a, "HwInitialize", kDirql, locks + 1);
    host.locks().release("HwInitialize", &a.interrupt_lock);
    return ok != FALSE;
}

bool call_passive_routine(AdapterRecord& a) {
    // The routine is optional, so having none counts as success and leaves the phase unchanged.
    if (a.passive_routine == nullptr)
        return true;
    Host& host = Host::current();
    a.phase = Phase::PassiveInit;
    size_t locks = host.locks().held_locks().size();
    BOOLEAN ok;
    {
        MiniportCall call(a);
        ok = a.passive_routine(a.extension.data());
    }
    check_callback_return(a, "HwPassiveInitializeRoutine", kPassiveLevel, locks);
    return ok != FALSE;
}

std::unique_ptr<Adapter> make_adapter(DriverRecord& d, PciFunction& fn, const Registration& reg,
                                      bool dump) {
    auto record = std::make_unique<AdapterRecord>();
    AdapterRecord& a = *record;
    a.driver = &d;
    a.function = &fn;
    a.instance = d.instance;
    a.dump_mode = dump;
    // A raw pointer is stored, so release_adapter has to take it out again. It stays valid when
    // the record is moved into the Adapter, because only the owning pointer moves and not the
    // record.
    if (dump)
        d.port->dump_adapters.push_back(&a);
    a.hw = reg.data;
    a.hw_context = reg.context;
    // The ordinal and port number are taken here but advanced in start_adapter only after a
    // successful start. If port 2 is next and the first registration finds nothing, the second
    // registration also gets port 2.
    a.ordinal = d.next_ordinal;
    a.port_number = d.port->next_port_number;
    // At least one byte is allocated even when the registration asks for none, because the address
    // of the extension is the key under which start_adapter enters the adapter in by_extension.
    a.extension = AlignedBuffer(std::max<ULONG>(a.hw.DeviceExtensionSize, 1), 64);
    // A copy of configuration space taken at this point, so later register writes do not show in
    // what HwFindAdapter receives as bus information.
    a.bus_information.assign(fn.config().begin(), fn.config().end());
    a.timer_dpc.driver = a.instance;
    a.completion_dpc.driver = a.instance;
    a.start_dpc.driver = a.instance;
    a.reset_dpc.driver = a.instance;
    return std::make_unique<Adapter>(std::move(record));
}

}  // namespace

void count_pool_call(AdapterRecord& a) {
    // The phase is tested first because find_adapter_returned is already true during
    // initialisation; the other order would count those calls as later ones.
    if (a.phase == Phase::Initialize || a.phase == Phase::PassiveInit)
        ++a.counters.pool_calls_initialize;
    else if (a.find_adapter_returned)
        ++a.counters.pool_calls_later;
    else
        ++a.counters.pool_calls_find_adapter;
}

void* allocate_adapter_pool(AdapterRecord& a, size_t bytes, uint32_t tag, PoolKind kind,
                            size_t alignment) {
    Host& host = Host::current();
    void* block = host.pool().allocate(bytes, tag, kind, a.instance, alignment);
    // The sequence number is stored next to the address because the pool may hand out the same
    // address again. The pair tells this adapter's block from a later one in the same place.
    if (const PoolBlock* b = host.pool().find(block))
        a.pool_blocks[block] = b->sequence;
    return block;
}

// Maps the whole block even when the address lies inside it: for a block at 0x1000 of size 0x200,
// address 0x1080 maps all 0x200 bytes from 0x1000. It refuses a block that is not nonpaged, not
// owned by this adapter or already mapped, so mappings do not nest and one unmap ends them.
bool map_pool_for_dma(AdapterRecord& a, const void* address) {
    Host& host = Host::current();
    const PoolBlock* b = host.pool().containing(address);
    if (b == nullptr || b->kind != PoolKind::NonPaged)
        return false;
    auto owned = a.pool_blocks.find(b->address);
    if (owned == a.pool_blocks.end() || owned->second != b->sequence ||
        a.dma_pool.count(b->address) != 0)
        return false;
    if (!host.dma().map(b->address, b->size, "pool block '" + PoolTracker::tag_text(b->tag) + "'"))
        return false;
    a.dma_pool[b->address] = b->size;
    return true;
}

// Expects the start of the block, since dma_pool is keyed by it; an address with no mapping is
// ignored. The length comes from the entry made at mapping time.
void unmap_pool_for_dma(AdapterRecord& a, const void* block) {
    auto it = a.dma_pool.find(block);
    if (it == a.dma_pool.end())
        return;
    Host::current().dma().unmap(block, it->second);
    a.dma_pool.erase(it);
}

void report_adapter_leaks(AdapterRecord& a, const char* when) {
    Host& host = Host::current();
    std::vector<PoolBlock> held;
    for (auto& [address, sequence] : a.pool_blocks) {
        const PoolBlock* b = host.pool().find(address);
        // An address whose sequence differs was freed and given out again, so that block is not
        // this adapter's leak. Copies are collected, so their fields stay readable while the
        // blocks are freed further down.
        if (b != nullptr && b->sequence == sequence)
            held.push_back(*b);
    }
    a.pool_blocks.clear();
    if (held.empty())
        return;
    size_t bytes = 0;
    std::string tags;
    // Sums sizes per tag in the order the tags first appear. Blocks of 64 and 16 bytes under one
    // tag and 32 under another give "3 blocks, 112 bytes", followed by 80 bytes for the first tag
    // and 32 for the second.
    std::vector<std::pair<uint32_t, size_t>> by_tag;
    for (const PoolBlock& b : held) {
        bytes += b.size;
        auto it = std::find_if(by_tag.begin(), by_tag.end(),
                               [&b](const auto& t) { return t.first == b.tag; });
        if (it == by_tag.end())
            by_tag.emplace_back(b.tag, b.size);
        else
            it->second += b.size;
    }
    for (const auto& [tag, size] : by_tag) {
        if (!tags.empty())
            tags.append(", ");
        tags.append("'")
            .append(PoolTracker::tag_text(tag))
            .append("' ")
            .append(std::to_string(size))
            .append(" bytes");
    }
    std::string message = std::to_string(held.size());
    message.append(held.size() == 1 ? " block, " : " blocks, ").append(std::to_string(bytes));
    message.append(" bytes still allocated by adapter ")
        .append(std::to_string(a.port_number))
        .append(": ")
        .append(tags);
    {
        DriverScope scope(host, instance_of(a));
        host.violation(when, "pool memory not freed", std::move(message));
    }
    // After the report the blocks are freed on the adapter's behalf. The DMA mapping goes first,
    // because it refers to memory that the free gives back: contiguous blocks are unmapped
    // directly, the others through their dma_pool entry.
    for (const PoolBlock& b : held) {
        if (b.kind == PoolKind::Contiguous)
            host.dma().unmap(b.address, b.size);
        unmap_pool_for_dma(a, b.address);
        host.pool().free(when, b.address, 0, b.kind);
        a.contiguous.erase(b.address);
    }
}

// Tries the PCIBus registrations in order until HwFindAdapter of one reports the function as
// found. From then on that registration is final: a failure in a later step ends the start instead
// of moving to the next one. On failure it returns null and fills error if that is given.
Adapter* start_adapter(DriverRecord& d, PciFunction& fn, const StartOptions& options,
                       std::string* error) {
    Host& host = Host::current();
    auto fail = [&](std::string text) -> Adapter* {
        if (error)
            *error = std::move(text);
        return nullptr;
    };
    if (!d.loaded)
        return fail(d.instance + " is not loaded");
    if (host.irql() != kPassiveLevel)
        return fail("adapters are started at PASSIVE_LEVEL");
    if (std::string problem = topology_problem(host.topology); !problem.empty()) {
        return fail("the processor topology is not a machine Windows runs on: " + problem);
    }
    if (fn.numa_node() >= node_count(host.topology)) {
        return fail(fn.name() + " is on NUMA node " + std::to_string(fn.numa_node()) +
                    ", the machine has " + std::to_string(node_count(host.topology)));
    }
    // These pointers refer to elements of d.registrations, so that container must not move its
    // elements while the loop below runs miniport code.
    std::vector<const Registration*> candidates;
    for (const Registration& r : d.registrations) {
        if (r.data.AdapterInterfaceType == PCIBus)
            candidates.push_back(&r);
    }
    if (candidates.empty())
        return fail(d.instance + " registered no HW_INITIALIZATION_DATA for PCIBus");

    enable_function(fn);
    std::string last_error;
    for (const Registration* reg : candidates) {
        std::unique_ptr<Adapter> face = make_adapter(d, fn, *reg, d.crash_dump);
        AdapterRecord& a = face->record();
        a.alive = std::make_shared<bool>(true);
        a.manufacturer = options.manufacturer;
        // Entered before the first callback, because calls from the miniport name their adapter by
        // its device extension.
        d.port->by_extension[a.extension.data()] = &a;
        d.port->last_extension = nullptr;
        assign_msix(a, options);
        ULONG found = call_find_adapter(a, options);
        if (found != SP_RETURN_FOUND) {
            release_msix(a);
            last_error = "HwFindAdapter of " + d.instance + " returned " + find_result_text(found) +
                         " for " + fn.name();
            a.state = Adapter::State::Failed;
            release_adapter(a, "failed find-adapter");
            // A failed adapter is kept rather than destroyed: by_extension still holds a pointer
            // to its record, and the poisoned extension must stay allocated.
            d.adapters.push_back(std::move(face));
            continue;
        }
        apply_config(a);
        query_control_types(a);
        std::string step_error;
        bool ok = connect_interrupts(a, options, &step_error);
        if (ok && !call_initialize(a)) {
            ok = false;
            step_error = "HwInitialize of " + d.instance + " returned FALSE";
        }
        if (ok && !call_passive_routine(a)) {
            ok = false;
            step_error = "the passive-initialisation routine of " + d.instance + " returned FALSE";
        }
        if (!ok) {
            // The adapter was found: it gets its stop, as at removal, before Storport releases it.
            if (a.control_supported.size() > ScsiStopAdapter &&
                a.control_supported[ScsiStopAdapter]) {
                a.phase = Phase::Stopping;
                size_t locks = host.locks().held_locks().size();
                {
                    MiniportCall call(a);
                    a.hw.HwAdapterControl(a.extension.data(), ScsiStopAdapter, nullptr);
                }
                check_callback_return(a, "HwAdapterControl", kPassiveLevel, locks);
            }
            a.state = Adapter::State::Failed;
            release_adapter(a, "failed adapter start");
            d.adapters.push_back(std::move(face));
            return fail(step_error);
        }
        // Must precede the scan, because scan_buses returns at once in any phase other than
        // Running.
        a.phase = Phase::Running;
        a.state = Adapter::State::Started;
        ++d.next_ordinal;
        ++d.port->next_port_number;
        if (!a.dump_mode)
            register_scsi_device(a);
        // The plain pointer is taken before ownership moves into d.adapters. The reference a also
        // stays valid, since the record itself does not move.
        Adapter* started = face.get();
        d.adapters.push_back(std::move(face));
        host.deliver_pending();
        if (options.scan)
            scan_buses(a);
        if (!a.dump_mode) {
            Port& p = Port::of(host);
            if (p.on_adapter_started)
                p.on_adapter_started(*started);
        }
        return started;
    }
    // Reached when no registration found the function; the text describes the last one tried.
    return fail(last_error);
}

// Releases what Storport gave the adapter. The device extension stays allocated (poisoned) so
// that a late call naming it is recognised as a call for a stopped adapter.
void release_adapter(AdapterRecord& a, const char* when) {
    Host& host = Host::current();
    // The flag is shared, so whoever holds a copy of the pointer can see that the adapter is gone.
    // It is cleared before the teardown steps below start.
    if (a.alive)
        *a.alive = false;
    // Set ahead of the teardown, so a scan that is still waiting for a command sees the stop:
    // scan_command gives up, the loops in scan_buses end and finish_state_change skips its
    // callback.
    a.phase = Phase::Stopped;
    std::vector<AdapterRecord*>& dumps = port().dump_adapters;
    dumps.erase(std::remove(dumps.begin(), dumps.end(), &a), dumps.end());
    cancel_timer(a);
    cancel_holds(a);
    if (a.rescan_event != 0)
        host.cancel(a.rescan_event);
    a.rescan_event = 0;
    disconnect_interrupts(a);
    release_dpcs(a);
    release_requests(a);
    remove_scsi_device(a);
    for (void* base : a.device_bases)
        host.mmio().unmap(base);
    a.device_bases.clear();
    // The DMA mapping starts at uncached_offset, not at the start of the buffer: a 0x3000-byte
    // buffer with offset 0x400 unmaps 0x2C00 bytes. It is unmapped before the buffer is dropped,
    // while the address is still valid.
    if (a.uncached) {
        host.dma().unmap(a.uncached.data() + a.uncached_offset,
                         a.uncached.size() - a.uncached_offset);
        a.uncached = AlignedBuffer();
        a.uncached_offset = 0;
    }
    // Units go after release_requests, because request records point at their unit.
    a.units.clear();
    a.luns.clear();
    report_adapter_leaks(a, when);
    if (a.extension)
        std::memset(a.extension.data(), kPoolFreePoison, a.extension.size());
}

}  // namespace sim::storport::detail
