// The simulated caching adapter (PCI device 0xF001): a function with a control window (BAR0) and a
// shared window (BAR1) whose firmware already runs when the driver arrives. It waits to be told to
// initialise, logs in to the fabric itself, numbers its targets by index, and executes SCSI command
// entries and firmware IOCTL requests from a request ring in BAR1, answering on a response ring
// beside it. Register plumbing lives in caching_adapter.cpp, the fabric work in caching_fabric.cpp,
// the ring entries and firmware functions in caching_entries.cpp. Never reads driver records.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/pci.h"
#include "sim/fabric/fabric.h"

namespace sim::tavrin {

struct CachingConfig {
    uint16_t vendor_id = 0x1077;
    uint16_t subsystem_vendor_id = 0x1077;
    uint16_t subsystem_id = 0x0001;
    uint8_t revision = 0x01;
    // Expansion-ROM base register (configuration offset 0x30); bit 0 is the ROM enable.
    uint32_t rom_base = 0x00000001;
    // Ring geometry the firmware reports (AsyncEvent5/6). Depths that do not fit the shared
    // window are reported as they are; the window keeps `bar1_size` bytes.
    uint16_t request_depth = 128;
    uint16_t response_depth = 128;
    uint64_t bar1_size = 0;  // 0: the smallest power of two that holds registers and both rings
    uint32_t request_ring_card_address = 0x00100000;  // the card's own addresses (AsyncEvent1-4)
    uint32_t response_ring_card_address = 0x00104000;
    uint16_t ring_doorbell = 0x0001;     // AsyncEvent7 bits 0-15
    uint16_t mailbox_doorbell = 0x0002;  // AsyncEvent7 bits 16-31 and BAR1 0xCC bits 16-31
    // Power-on: "starting" (0x8051) this long before "started" (0x8060); 0 = started already.
    Nanoseconds start_time = 0;
    // After a controller warm reset: "not started" for `reset_quiet_time`, then "starting" until
    // `restart_time` after the reset.
    Nanoseconds reset_quiet_time = 500 * kMillisecond;
    Nanoseconds restart_time = 15 * kSecond;
    Nanoseconds heartbeat_period = kSecond;  // one step of the counter at BAR1 0xD0
    Nanoseconds mailbox_time = 20 * kMicrosecond;
    Nanoseconds entry_time = 5 * kMicrosecond;  // from the ring doorbell to consumption
    std::string version = "2.1.04.3";           // About Firmware text (16 bytes at most)
    std::string model_name = "KW-8000";         // Get Cfg Info bytes 0-15
    uint32_t capabilities = 0x20;               // Get Cfg Info bytes 492-495 (bit 5 ext. I/O)
    fabric::Wwn port_name[2] = {0x2100001B32CC0001ull, 0x2100001B32CC0002ull};
    fabric::Wwn node_name = 0x2000001B32CC0001ull;
    uint8_t link_rate = 4;  // Get Port Info byte 71
    // The index the firmware gives the first target it finds; later ones follow it (below 1,024).
    uint16_t first_target_index = 0;
};

// Fault switches (README.md, "Caching adapter faults").
struct CachingFaults {
    bool stuck_starting = false;         // start-up never leaves 0x8051
    bool deregistration_needed = false;  // start-up shows 0x8050 with BAR1 0xD4 = 1 until 0x6A
    bool init_failure = false;  // start-up ends in 0x8401 (AsyncEvent1 = init_failure_code)
    uint16_t init_failure_code = 0x0003;
    bool heartbeat_frozen = false;  // the counter at 0xD0 stops (set through freeze_heartbeat)
    // How a warm-reset recovery ends: 0x8060 (started), 0x85FD (NAND failure) or any 0x86xx phase
    // the firmware then stays in.
    uint16_t recovery_outcome = 0x8060;
    bool ring_stalled = false;  // the firmware stops consuming request entries (ring full)
    // Mailbox answers: command `command`, at attempt `attempt` (1 = first; 0 = every attempt),
    // answered with `status` (e.g. 0x4005, 0x4008, 0x0004 busy), or not answered at all.
    struct MailboxFault {
        uint16_t command = 0;
        unsigned attempt = 0;
        uint16_t status = 0x4005;
        bool no_completion = false;
    };
    std::vector<MailboxFault> mailbox;
    // The next SCSI command completes with this completion status (0x01 status entry), whatever
    // the target answered; the residual is the whole transfer.
    std::optional<uint16_t> next_completion_status;
    // The next SCSI command ends in CHECK CONDITION with these sense bytes (any length: more
    // than 32 need 0x04 continuation entries).
    std::optional<std::vector<uint8_t>> next_sense;
    std::optional<uint8_t> next_entry_status;  // the next status entry carries this entry status
    bool next_handle_foreign = false;          // the next reply names handle + 0x400 (never sent)
    bool next_handle_stale = false;            // the next reply repeats the last handle completed
    bool split_sense_continuations = false;  // a status entry's 0x04 entries follow in a later pass
    // The next this many reads of the interrupt status register return all ones (a transient
    // PCIe read failure); every other register reads normally.
    unsigned status_all_ones_reads = 0;
    Nanoseconds ioctl_reply_delay = 0;          // firmware IOCTL replies come this much later
    std::map<uint16_t, uint32_t> ioctl_status;  // firmware function -> IoctlStatus of its replies
};

struct CachingTargetView {
    uint16_t index = 0;
    fabric::Wwn port_name = 0, node_name = 0;
    fabric::PortId port_id = 0;
    bool logged_in = false;
};

struct CachingState {
    uint32_t status = 0;  // Vallor2HostStsReg bits 0-2
    uint32_t mask = 0;
    std::array<uint32_t, 8> async_event{};
    bool started = false, initialised = false, gone = false, registered = false;
    bool mailbox_running = false;
    uint16_t request_in = 0, request_out = 0, response_in = 0, response_out = 0;
    uint32_t heartbeat = 0;
    unsigned warm_resets = 0;
    std::vector<std::pair<uint32_t, uint32_t>> warm_reset_writes;  // BAR0 offset, value, in order
    std::vector<uint16_t> mailbox_commands;                        // MB0 of every command latched
    std::vector<std::array<uint32_t, 8>> events;                   // every event posted (AE0-7)
    std::map<uint8_t, std::array<uint8_t, 64>> last_request;       // by entry type
    std::map<uint8_t, std::array<uint8_t, 64>> last_response;      // by entry type
    std::vector<uint8_t> last_command_set;  // every entry of the last command (type 0x07) taken
    std::vector<uint8_t> host_info;  // the last TvKWHostInfo registered (1,036 bytes)
    std::vector<CachingTargetView> targets;
    fabric::PortId port_id = 0;
    uint64_t interrupts_raised = 0;
    uint64_t scsi_commands = 0;
    std::vector<std::string> protocol_errors;
};

class CachingAdapter : public PciDevice, public std::enable_shared_from_this<CachingAdapter> {
  public:
    static constexpr uint16_t kDeviceId = 0xF001;
    static constexpr int kControlBar = 0;  // BAR0
    static constexpr int kSharedBar = 1;   // BAR1 (a 32-bit BAR after BAR0's 32-bit one)
    static constexpr uint64_t kControlSize = 0x80000;

    explicit CachingAdapter(CachingConfig config = {});
    ~CachingAdapter() override;

    uint64_t bar_read(int bar, uint64_t offset, unsigned width) override;
    void bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) override;
    void config_written(unsigned offset, unsigned width) override;
    void attached(PciFunction& fn) override;

    void connect(std::shared_ptr<fabric::HostPort> port);
    void disconnect();

    const CachingConfig& config() const { return config_; }
    const CachingState& state() const { return state_; }
    CachingFaults& faults() { return faults_; }
    PciFunction* function() const { return fn_; }
    uint64_t bar1_size() const { return bar1_size_; }
    uint32_t heartbeat() const;

    // ---- injected events and faults (README.md) ----
    // Raises `code` with AsyncEvent1-7 = `params` after `delay` (queued behind any event the
    // driver has not acknowledged yet).
    void post_event(uint16_t code, std::array<uint32_t, 7> params = {}, Nanoseconds delay = 0);
    void freeze_heartbeat(bool frozen);
    // Posts `entries` (whole 64-byte entries) on the response ring as they are, behind any answer
    // still waiting for room: entries the firmware sends of its own accord, or malformed ones.
    void inject_response(std::vector<uint8_t> entries);
    void remove();  // surprise removal: every read returns 0xFFFFFFFF
    void link_down();
    void link_up();

    struct Exchange;  // an FC exchange the firmware originated (caching_fabric.cpp)
    struct Command;   // a SCSI command in progress (caching_fabric.cpp)

  private:
    // caching_adapter.cpp
    Host& host() const;
    void protocol_error(const std::string& what);
    bool dma_read(uint64_t address, void* out, uint64_t length);
    bool dma_write(uint64_t address, const void* data, uint64_t length);
    uint32_t read_control(uint32_t offset);
    void write_control(uint32_t offset, uint32_t value);
    uint32_t read_shared(uint32_t offset);
    void write_shared(uint32_t offset, uint32_t value, unsigned width, uint64_t raw);
    void raise_status(uint32_t bits);
    void update_interrupt();
    void set_firmware_state(uint32_t code, bool with_geometry);
    void power_on();
    void warm_reset();
    void run_heartbeat(bool running);
    void deliver_next_event();
    void mailbox_doorbell();
    void complete_mailbox(std::array<uint32_t, 8> out, uint64_t generation);
    std::optional<uint16_t> injected_mailbox_status(uint16_t command, bool* no_completion);
    void execute_iocb(uint64_t address, uint64_t generation);

    // caching_entries.cpp
    void ring_doorbell();
    void consume_requests();
    void post_response(std::vector<uint8_t> entries);
    void flush_responses();
    void flush_good_handles();
    void execute_entry(const std::vector<uint8_t>& set,
                       std::function<void(std::vector<uint8_t>)> done);
    void execute_ioctl(const uint8_t* e, std::function<void(std::vector<uint8_t>)> done);
    uint32_t run_function(uint16_t function, const uint8_t* e, const std::vector<uint8_t>& request,
                          std::vector<uint8_t>& data, uint32_t* result);
    std::string check_command(const std::vector<uint8_t>& set) const;
    void complete_command(Command& c);
    std::vector<uint8_t> status_entry(const Command& c) const;
    void apply_handle_faults(std::vector<uint8_t>& entry);

    // caching_fabric.cpp
    void start_fabric();
    void stop_fabric();
    void on_link(const fabric::LinkEvent& e);
    void on_receive(const fabric::Sequence& s);
    uint16_t send_request(fabric::Sequence s, std::function<void(const fabric::Sequence*)> done,
                          Nanoseconds timeout);
    void discover();
    void login_target(fabric::PortId id, fabric::Wwn wwpn, fabric::Wwn wwnn,
                      std::function<void()> then);
    void target_logged_out(fabric::PortId id);
    CachingTargetView* target_by_index(uint16_t index);
    CachingTargetView* target_by_name(fabric::Wwn port_name);
    void start_scsi(std::shared_ptr<Command> c);
    void scsi_sequence(std::shared_ptr<Command> c, const fabric::Sequence& s);
    bool move_data(Command& c, uint64_t offset, uint8_t* bytes, uint64_t length, bool to_host);
    void send_ct(std::vector<uint8_t> request, std::function<void(const fabric::Sequence*)> done);

    CachingConfig config_;
    CachingState state_;
    CachingFaults faults_;
    PciFunction* fn_ = nullptr;
    uint64_t bar1_size_ = 0;
    std::shared_ptr<fabric::HostPort> port_;

    std::array<uint32_t, 16> mailbox_in_{};
    std::array<uint32_t, 8> mailbox_out_{};
    std::map<uint32_t, uint32_t> control_regs_;  // BAR0 words written (warm-reset block and others)
    bool line_pending_ = false;
    int last_mailbox_written_ = -1;
    std::map<uint16_t, unsigned> mailbox_attempts_;
    uint64_t generation_ = 0;    // raised by a warm reset and a removal: older callbacks end
    std::vector<uint8_t> ring_;  // BAR1 from 0x100: request ring then response ring
    bool consume_scheduled_ = false;
    std::deque<std::vector<uint8_t>> response_backlog_;
    std::vector<uint32_t> good_handles_;
    bool good_flush_scheduled_ = false;
    uint32_t last_handle_completed_ = 0;
    bool have_last_handle_ = false;
    std::deque<std::array<uint32_t, 8>> event_queue_;
    bool deregister_pending_ = false;
    uint32_t seq_number_ = 0;
    uint32_t heartbeat_base_ = 0;
    Nanoseconds heartbeat_since_ = 0;
    bool heartbeat_running_ = false;

    // Fabric side.
    std::map<uint16_t, std::function<void(const fabric::Sequence*)>> exchanges_;
    std::map<uint16_t, std::shared_ptr<Command>> commands_;  // by OX_ID
    uint16_t next_ox_ = 0x0100;
    bool fabric_wanted_ = false, discovering_ = false, rediscover_ = false;
    bool initial_discovery_ = false;  // the first discovery after INIT ends in a full update
};

}  // namespace sim::tavrin
