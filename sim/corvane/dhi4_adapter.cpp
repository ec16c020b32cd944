// Register plumbing of the simulated DHI-4 adapter: PCI identity, BAR decode, the semaphore and
// port-status protocol, port initialise and firmware reset, the bootstrap mailbox register and
// interrupt signalling. Command execution is in dhi4_mailbox.cpp and dhi4_subsystem.cpp, queue
// engines in dhi4_queues.cpp and dhi4_work.cpp; this file never interprets an MQE itself.
#include "sim/corvane/dhi4_adapter.h"

#include <cstdio>
#include <cstring>

#include "platform/host/dma.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane {

using namespace dhi4;

namespace {

constexpr uint64_t kBarSize = 16 * 1024;

// Register map by interface type: (logical BAR, offset) -> register.
struct RegEntry {
    int bar;
    uint32_t offset;
    Reg reg;
};

constexpr RegEntry kIfType2[] = {
    {0, 0x400, Reg::Semaphore},  {0, 0x160, Reg::Bmbx},           {0, 0x120, Reg::CqDoorbell},
    {0, 0x140, Reg::MqDoorbell}, {0, 0x040, Reg::WqDoorbell},     {0, 0x0A0, Reg::RqDoorbell},
    {0, 0x404, Reg::PortStatus}, {0, 0x408, Reg::PortControl},    {0, 0x40C, Reg::Error1},
    {0, 0x410, Reg::Error2},     {0, 0x414, Reg::PhysDevControl},
};
constexpr RegEntry kIfType6[] = {
    {0, 0x400, Reg::Semaphore},
    {0, 0x160, Reg::Bmbx},
    {1, 0x0C0, Reg::CqDoorbell},
    {1, 0x120, Reg::EqDoorbell},
    {1, 0x160, Reg::MqDoorbell},
    {1, 0x040, Reg::WqDoorbell},
    {1, 0x080, Reg::RqDoorbell},
    {0, 0x404, Reg::PortStatus},
    {0, 0x408, Reg::PortControl},
    {0, 0x40C, Reg::Error1},
    {0, 0x410, Reg::Error2},
    {0, 0x414, Reg::PhysDevControl},
    {1, kDppDoorbellOffset, Reg::DppDoorbell},
};
constexpr RegEntry kIfType0[] = {
    {1, 0x0AC, Reg::Semaphore},   {2, 0x160, Reg::Bmbx},         {2, 0x120, Reg::CqDoorbell},
    {2, 0x140, Reg::MqDoorbell},  {2, 0x040, Reg::WqDoorbell},   {2, 0x0A0, Reg::RqDoorbell},
    {0, 0x0A0, Reg::UeStatusLow}, {0, 0x0A4, Reg::UeStatusHigh}, {0, 0x0A8, Reg::UeMaskLow},
    {0, 0x0AC, Reg::UeMaskHigh},
};

}  // namespace

Dhi4Adapter::Dhi4Adapter(Dhi4Config config) : config_(std::move(config)) {}

Dhi4Adapter::~Dhi4Adapter() = default;

std::shared_ptr<Dhi4Adapter> add_dhi4_adapter(Host& host, Dhi4Config config) {
    auto adapter = std::make_shared<Dhi4Adapter>(std::move(config));
    host.pci().add(adapter);
    return adapter;
}

// PCI identity, BARs, MSI-X and the scratch-pad dword that find-adapter reads. The firmware
// then runs its power-on self test and becomes ready after power_on_time.
void Dhi4Adapter::attached(PciFunction& fn) {
    fn_ = &fn;
    interrupts_.bind(&fn);
    fn.set_ids(config_.vendor_id, config_.device_id, config_.subsystem_vendor_id,
               config_.subsystem_id, config_.revision, 0x0C0400);
    // Logical BAR n sits in configuration slot 2n (64-bit BARs).
    int bars = config_.if_type == 2 ? 1 : 3;
    for (int i = 0; i < bars; ++i)
        fn.add_bar(2 * i, kBarSize, BarKind::Memory64);
    if (config_.msix_vectors)
        fn.add_msix_capability(config_.msix_vectors);
    uint32_t scratch = kScratchPadSignature | (uint32_t(config_.if_type & 0xF) << 12) |
                       (uint32_t(config_.chip_type & 0xF) << 8) |
                       (uint32_t(config_.dhi_level & 0xF) << 4);
    put_le32(fn.config().data(), kScratchPadOffset, scratch);
    state_.next_eq_id = config_.eq_id_base;
    state_.next_cq_id = config_.cq_id_base;
    state_.next_wq_id = config_.wq_id_base;
    state_.next_rq_id = config_.rq_id_base;
    power_on();
}

DmaSpace& Dhi4Adapter::dma() {
    return fn_->dma();
}

// A removed function is off the bus: what it still had scheduled never reaches memory.
bool Dhi4Adapter::dma_read(uint64_t address, void* buffer, size_t length) {
    if (state_.surprise_removed)
        return false;
    if (!fn_->bus_master_enabled()) {
        protocol_error("DMA read with bus mastering disabled");
        return false;
    }
    return dma().read(address, buffer, length);
}

bool Dhi4Adapter::dma_write(uint64_t address, const void* buffer, size_t length) {
    if (state_.surprise_removed)
        return false;
    if (!fn_->bus_master_enabled()) {
        protocol_error("DMA write with bus mastering disabled");
        return false;
    }
    return dma().write(address, buffer, length);
}

void Dhi4Adapter::protocol_error(std::string text) {
    state_.protocol_errors.push_back(text);
    if (fn_)
        fn_->host().warn("Corvane DHI-4 " + fn_->name(), std::move(text));
}

// ---- BAR decode -------------------------------------------------------------------------------

Reg Dhi4Adapter::decode(int bar, uint64_t offset) const {
    int logical = bar / 2;
    const RegEntry* table = kIfType2;
    size_t n = std::size(kIfType2);
    if (config_.if_type == 6) {
        table = kIfType6;
        n = std::size(kIfType6);
    } else if (config_.if_type == 0) {
        table = kIfType0;
        n = std::size(kIfType0);
    }
    for (size_t i = 0; i < n; ++i)
        if (table[i].bar == logical && table[i].offset == offset)
            return table[i].reg;
    return Reg::None;
}

uint64_t Dhi4Adapter::bar_read(int bar, uint64_t offset, unsigned width) {
    if (state_.surprise_removed)
        return width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
    Reg reg = decode(bar, offset);
    if (reg == Reg::None || width != 4)
        return 0;
    return read_register(reg);
}

void Dhi4Adapter::bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) {
    if (state_.surprise_removed) {
        ++state_.stats.writes_after_removal;  // lost on the bus; counted for the tests
        return;
    }
    if (bar / 2 == 2 && config_.if_type != 2 && offset >= kChuteWqDoorbells && width == 4) {
        // Dual-chute doorbells: the id in the value names the queue, as in the standard form.
        if (offset < kChuteRqDoorbells)
            wq_doorbell(uint32_t(value), false);
        else
            rq_doorbell(uint32_t(value));
        return;
    }
    if (config_.if_type == 6 && bar / 2 == 2) {
        dpp_window_write(offset, width, value);
        return;
    }
    Reg reg = decode(bar, offset);
    if (reg == Reg::None)
        return;
    if (width != 4) {
        protocol_error("register write of width " + std::to_string(width));
        return;
    }
    write_register(reg, uint32_t(value));
}

uint32_t Dhi4Adapter::read_register(Reg reg) {
    switch (reg) {
        case Reg::Semaphore:
            return state_.semaphore;
        case Reg::Bmbx:
            return state_.bmbx_ready ? kBmbxReady : 0;
        case Reg::PortStatus:
            return config_.if_type == 0 ? 0 : state_.port_status;
        case Reg::Error1:
            return state_.error1;
        case Reg::Error2:
            return state_.error2;
        case Reg::UeStatusLow:
            return state_.ue_status_low;
        case Reg::UeStatusHigh:
            return state_.ue_status_high;
        case Reg::UeMaskLow:
            return state_.ue_mask_low;
        case Reg::UeMaskHigh:
            return state_.ue_mask_high;
        default:
            return 0;  // doorbells and control registers read as zero
    }
}

void Dhi4Adapter::write_register(Reg reg, uint32_t value) {
    switch (reg) {
        case Reg::Bmbx:
            write_bmbx(value);
            break;
        case Reg::PortControl:
            if (value & kPortControlInitialize)
                reset_firmware("port initialise");
            break;
        case Reg::PhysDevControl:
            if (value == kPhysDevRestart) {
                reset_firmware("firmware restart");
            } else if (value == kPhysDevDump) {
                // A dump: the port reports dump in progress and error 2/2 until the dump is
                // written, then asks for a reset and is ready again.
                state_.port_status = kPortStatusError | kPortStatusDumpInProgress;
                state_.error1 = 2;
                state_.error2 = 2;
                fn_->host().schedule(
                    config_.reset_time,
                    [this] {
                        state_.port_status =
                            kPortStatusError | kPortStatusResetNeeded | kPortStatusReady;
                    },
                    "dhi4 dump done");
            }
            break;
        case Reg::CqDoorbell:
            if (config_.if_type == 6) {
                cq_doorbell(uint16_t(value & 0xFFFF), (value >> 16) & 0x1FFF, value & kDoorbellArm);
            } else if (value & kEqDoorbellIsEq) {
                uint16_t id = uint16_t((value & 0x1FF) | ((value >> 2) & 0x3E00));
                eq_doorbell(id, (value >> 16) & 0x1FFF, value & kDoorbellArm,
                            value & kEqDoorbellClearInterrupt);
            } else {
                uint16_t id = uint16_t((value & 0x3FF) | ((value >> 1) & 0x7C00));
                cq_doorbell(id, (value >> 16) & 0x1FFF, value & kDoorbellArm);
            }
            break;
        case Reg::EqDoorbell:
            eq_doorbell(uint16_t(value & 0xFFF), (value >> 16) & 0x1FFF, value & kDoorbellArm,
                        true);
            break;
        case Reg::MqDoorbell:
            mq_doorbell(value);
            break;
        case Reg::WqDoorbell:
            wq_doorbell(value, false);
            break;
        case Reg::DppDoorbell:
            wq_doorbell(value, true);
            break;
        case Reg::RqDoorbell:
            rq_doorbell(value);
            break;
        case Reg::UeMaskLow:
            state_.ue_mask_low = value;
            break;
        case Reg::UeMaskHigh:
            state_.ue_mask_high = value;
            break;
        default:
            break;
    }
}

// ---- reset and readiness ----------------------------------------------------------------------

void Dhi4Adapter::power_on() {
    state_.semaphore = kSemaphoreResetting;
    state_.port_status = 0;
    state_.bmbx_ready = false;
    state_.ready_event = fn_->host().schedule(
        config_.power_on_time, [this] { become_ready(); }, "dhi4 power-on");
}

// Everything the function knew about the driver is forgotten: queues, registrations, open
// exchanges, the link. The queues go first, so no event of the old life reaches the driver.
void Dhi4Adapter::clear_function_state() {
    Host& host = fn_->host();
    for (auto& [xri, x] : state_.exchanges)
        if (x.timer)
            host.cancel(x.timer);
    state_.exchanges.clear();
    state_.busy_xris.clear();
    state_.received_exchanges.clear();
    state_.received_order.clear();
    destroy_queues();
    state_.sgl_pages.clear();
    state_.fcfis.clear();
    state_.vfis.clear();
    state_.vpis.clear();
    state_.rpis.clear();
    state_.header_template_pages.clear();
    state_.added_fcfs.clear();
    for (auto& e : state_.extent_bases)
        e.clear();
    state_.features_requested = state_.features_enabled = 0;
    state_.beacon_on = false;
    if (state_.link_up)
        ++state_.event_tag;
    state_.link_up = false;
    state_.link_enabled = false;
    state_.nport_id = 0;
    fabric_.disable();  // the transmitter stays off until the next INIT_LINK
}

// SOFT_RESET: the function's state goes, the firmware stays ready for the next command.
void Dhi4Adapter::soft_reset() {
    ++state_.stats.resets;
    clear_function_state();
}

// Port initialise or firmware restart: the port is not ready until reset_time has passed.
void Dhi4Adapter::reset_firmware(const char* why) {
    (void)why;
    ++state_.stats.resets;
    Host& host = fn_->host();
    if (state_.ready_event)
        host.cancel(state_.ready_event);
    clear_function_state();
    state_.firmware_initialised = false;
    state_.error1 = state_.error2 = 0;
    state_.semaphore = kSemaphoreResetting;
    state_.port_status = 0;
    state_.bmbx_ready = false;
    state_.bmbx_high_written = false;
    state_.hung = false;
    state_.ready_event = host.schedule(
        config_.reset_time, [this] { become_ready(); }, "dhi4 reset");
}

void Dhi4Adapter::become_ready() {
    state_.ready_event = 0;
    state_.semaphore = kSemaphoreReady;
    state_.port_status = kPortStatusReady;
    state_.bmbx_ready = true;
}

void Dhi4Adapter::raise_port_error(uint32_t error1, uint32_t error2, bool reset_needed,
                                   bool ready) {
    state_.error1 = error1;
    state_.error2 = error2;
    state_.port_status = kPortStatusError | (reset_needed ? kPortStatusResetNeeded : 0) |
                         (ready ? kPortStatusReady : 0);
}

void Dhi4Adapter::clear_port_error() {
    state_.error1 = state_.error2 = 0;
    state_.port_status = kPortStatusReady;
}

void Dhi4Adapter::raise_unrecoverable_error(uint32_t ue_low, uint32_t ue_high) {
    state_.semaphore = (state_.semaphore & ~kSemaphoreStageMask & 0xFFFF) | kSemaphoreUnrecoverable;
    if (config_.if_type == 0) {
        state_.ue_status_low = ue_low;
        state_.ue_status_high = ue_high;
    }
    state_.hung = true;
}

void Dhi4Adapter::begin_recovery() {
    state_.semaphore = (state_.semaphore & ~kSemaphoreStageMask & 0xFFFF) | kSemaphoreRecovering;
    state_.ue_status_low = state_.ue_status_high = 0;
    fn_->host().schedule(
        config_.recovery_time, [this] { reset_firmware("recovery"); }, "dhi4 recovery");
}

void Dhi4Adapter::surprise_remove() {
    state_.surprise_removed = true;
}

// ---- bootstrap mailbox ------------------------------------------------------------------------

// Two writes make one command: the high half (bit 1 set) with address bits 63-34, then the low
// half with address bits 33-4 in bits 31-2. The second write starts execution of the MQE at that
// address; the ready bit is clear until the MQE and its MCQE are written back.
void Dhi4Adapter::write_bmbx(uint32_t value) {
    Host& host = fn_->host();
    if (!state_.bmbx_ready) {
        protocol_error("bootstrap mailbox written while not ready");
        return;
    }
    state_.bmbx_ready = false;
    if (value & kBmbxHighHalf) {
        state_.bmbx_high = value & kBmbxAddressMask;
        state_.bmbx_high_written = true;
        host.schedule(
            config_.bmbx_latency,
            [this] {
                if (!state_.hung)
                    state_.bmbx_ready = true;
            },
            "dhi4 bmbx high");
        return;
    }
    if (!state_.bmbx_high_written)
        protocol_error("bootstrap mailbox low half without a high half");
    uint64_t address = (uint64_t(state_.bmbx_high) << 32) | (uint64_t(value >> 30) << 32) |
                       (uint64_t(value & 0x3FFFFFFC) << 2);
    state_.bmbx_high_written = false;
    host.schedule(
        config_.bmbx_latency, [this, address] { execute_bmbx(address); }, "dhi4 bmbx");
}

void Dhi4Adapter::execute_bmbx(uint64_t region) {
    if (state_.hung)
        return;
    uint8_t mqe[kMqeSize];
    if (!dma_read(region, mqe, sizeof mqe))
        return;  // the host reported the stray access
    ++state_.stats.bmbx_commands;
    MailboxResult result = execute_mqe(mqe, true);
    if (result.hang)
        return;  // the ready bit never comes back
    auto finish = [this, region, result, image = std::vector<uint8_t>(mqe, mqe + kMqeSize)] {
        uint8_t mcqe[kMcqeSize] = {};
        put_le32(mcqe, 0, result.status);
        put_le32(mcqe, 12, kMcqeValid | (result.consume_only ? kMcqeConsumed : kMcqeCompleted));
        if (!result.consume_only)
            dma_write(region, image.data(), image.size());
        dma_write(region + kMqeSize, mcqe, sizeof mcqe);
        state_.bmbx_ready = true;
    };
    if (result.delay)
        fn_->host().schedule(result.delay, finish, "dhi4 bmbx delayed");
    else
        finish();
}

// ---- interrupts -------------------------------------------------------------------------------

// Signals an EQ's interrupt: an MSI-X message when MSI-X is enabled, else the INTx line, which
// stays asserted until every EQ's interrupt has been cleared by its doorbell.
void Dhi4Adapter::signal_vector(unsigned vector) {
    ++state_.stats.interrupts;
    if (!interrupts_.message(vector))
        update_line();
}

void Dhi4Adapter::update_line() {
    bool pending = false;
    for (const Dhi4Eq& eq : state_.eqs)
        pending = pending || eq.interrupt_pending;
    interrupts_.line(pending);
}

}  // namespace sim::corvane
