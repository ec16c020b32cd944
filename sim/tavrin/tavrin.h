// The simulated Tavrin adapter: one PCI function of a Tavrin card (24xx, 25xx, 2031, 27xx or
// 28xx class) with its register window, doorbell pages, flash and NVRAM, the RISC with its ROM
// and the firmware that the driver loads, and that firmware's FC port on the fabric model.
// The model sees only configuration space, register accesses, interrupt lines and messages,
// and DMA by physical address; it never reads driver records. Its state is inspectable and
// every behaviour a test may want to break has a named fault hook (README.md lists them).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/pci.h"
#include "sim/tavrin/entries.h"
#include "sim/tavrin/families.h"
#include "sim/tavrin/image_builder.h"

namespace sim::fabric {
class HostPort;
struct Sequence;
struct LinkEvent;
}  // namespace sim::fabric

namespace sim::tavrin {

// ---- configuration --------------------------------------------------------------------------

struct TavrinConfig {
    uint16_t device_id = 0x2532;
    uint16_t subsystem_vendor_id = kTavrinVendorId;
    uint16_t subsystem_id = 0x015C;
    uint8_t revision = 0x03;
    unsigned msix_table_size = 0;  // 0: the family's default
    unsigned doorbell_pages = 32;  // doorbell window = pages x 4 KiB (25xx and later)
    // Flash contents: `flash` when given, else build_flash(flash_spec or a default recipe); the
    // recipe's family is always the device ID's.
    std::optional<FlashImage> flash;
    std::optional<FlashSpec> flash_spec;
    std::vector<uint8_t> nvram_part;  // 24xx NVRAM part (built from the flash recipe when empty)

    // What the firmware reports.
    uint16_t retry_count = 8;        // GET_RETRY_COUNT mb1
    uint32_t flash_sector_bytes = 0x10000;  // FLASH_ACCESS sub-command 5 (in KiB in mb1)
    uint16_t default_r_a_tov = 100;  // GET_RETRY_COUNT mb3 (100 ms) before a FLOGI set it
    uint16_t free_exchanges = 2048;  // GET_RESOURCE_COUNTS mb6
    uint8_t max_speed_code = 2;      // 27xx class: EXECUTE FIRMWARE mb2 (2 64G, 1 32G, 0 16G)
    uint16_t attributes_high = 0;    // ABOUT_FIRMWARE mb15 (27xx class)
    uint32_t second_attributes =
        0;  // ABOUT_FIRMWARE mb16/17 (bit 0 MCTP, 1 temperature, 9 MPI dump)
    std::array<uint8_t, 3> serdes_version{1, 4, 2};
    std::array<uint8_t, 3> mpi_version{1, 2, 3};
    std::array<uint8_t, 3> pep_version{4, 5, 6};
    std::array<uint32_t, 4> ram_ranges{0x00100000, 0x001FFFFF, 0x01000000, 0x01FFFFFF};
    // The port's buffer-to-buffer credit: the common service parameters of its FLOGI, FDISC and
    // PLOGI, and the first word of GET_PARAMETERS' buffer-credit parameters (0x0700).
    uint16_t bb_credit = 16;
    bool sfp_present = true;
    // The physical port's virtual fabric identifier on a VSAN-capable fabric: GET_ID sets
    // mailbox 7 bit 12 and reports it in mailbox 8. 0: none.
    uint16_t port_vf_id = 0;
    // 26xx class (2031, 27xx, 28xx): successful SCSI commands completing on response queues 1 and
    // up are posted as 4-byte fast-post entries (the driver's `mq2` mode); their other entries go
    // to response queue 0. Ignored on the other families.
    bool fast_post = false;
    // Successful SCSI commands whose handle names the response queue as the holding queue are
    // reported as handle lists (type 0x22, up to 28 slots per entry) instead of status entries.
    bool handle_lists = false;
    Nanoseconds dport_duration = 5 * kSecond;  // D-Port test: start to result

    // Timing (virtual).
    Nanoseconds mailbox_latency = 20 * kMicrosecond;     // doorbell to answer
    Nanoseconds reset_duration = 50 * kMicrosecond;      // soft reset: control bit 0 set
    Nanoseconds rom_boot_duration = 200 * kMicrosecond;  // ROM busy in mailbox 0 after it
    Nanoseconds dma_shutdown_duration = 10 * kMicrosecond;
    Nanoseconds init_duration = 200 * kMicrosecond;    // INITIALIZE_FIRMWARE answer
    Nanoseconds queue_latency = 2 * kMicrosecond;      // doorbell to entry fetch
    Nanoseconds flash_latency = 1 * kMicrosecond;      // flash register access
    Nanoseconds interrupt_latency = 1 * kMicrosecond;  // next interrupt after a clear
};

// ---- inspectable state -----------------------------------------------------------------------

enum class RiscState : uint8_t {
    kReset,    // soft reset running
    kRom,      // ROM running: firmware load, checksum and start are served
    kRunning,  // firmware executing, not yet initialised
    kReady,    // INITIALIZE_FIRMWARE accepted
    kStopped,  // STOP_FW, a system error, or a pause
};

struct MailboxRecord {
    Nanoseconds issued = 0;
    Nanoseconds answered = 0;        // 0 while unanswered
    std::array<uint16_t, 32> in{};   // registers as the host wrote them
    std::array<uint16_t, 32> out{};  // answer
    unsigned out_count = 0;
    bool answered_flag = false;
};

struct IcbVpEntry {
    uint8_t options = 0;
    Name port_name{};
    Name node_name{};
};

// The initialization control block as the firmware decoded it.
struct Icb {
    uint16_t command = 0;             // 0x48 or 0x60
    uint16_t version = 0;             // @0
    uint16_t frame_size = 0;          // @4
    uint16_t execution_throttle = 0;  // @6
    uint16_t word10 = 0;
    Name port_name{}, node_name{};                                          // @12, @20
    uint16_t response_out = 0, request_in = 0;                              // @28, @30
    uint16_t login_retry = 0;                                               // @32
    uint16_t pointer_update_index = 0;                                      // @34
    uint16_t response_entries = 0;                                          // @36
    uint16_t request_depth = 0;                                             // @38
    uint16_t pointer_update_entries = 0;                                    // @42
    uint64_t request_ring = 0, response_ring = 0, pointer_update_ring = 0;  // @44, @52, @60
    uint16_t mqv0 = 0;                                                      // @68
    uint16_t word88 = 0;
    uint16_t login_timeout = 0;                         // @90
    uint32_t options1 = 0, options2 = 0, options3 = 0;  // @92, @96, @100
    uint16_t interrupt_value = 0;                       // @104
    std::vector<IcbVpEntry> vps;                        // @128 count, entries from @132
    std::vector<uint8_t> raw;
};

struct RequestQueue {
    bool active = false;
    uint16_t id = 0;
    uint64_t ring = 0;
    uint16_t depth = 0;
    uint16_t in = 0, out = 0;
    uint16_t response_queue = 0;
    uint16_t vp = 0, qos = 0, options = 0;
    bool shadow = false;  // out index also written behind the last entry
    uint64_t consumed = 0;
};

struct ResponseQueue {
    bool active = false;
    uint16_t id = 0;
    uint64_t ring = 0;
    uint16_t entries = 0;
    uint16_t in = 0, out = 0;
    uint16_t vector = 0, options = 0, qos = 0;
    std::deque<std::vector<uint8_t>> backlog;  // entry sets waiting for room
    uint64_t posted = 0;
    bool fast_post = false;  // 4-byte fast-post entries (TavrinConfig::fast_post)
    unsigned entry_bytes() const { return fast_post ? 4 : 64; }
};

// A remote port in the firmware's port database, by N_Port handle.
struct RemotePort {
    uint16_t handle = 0;
    uint32_t port_id = 0;
    Name port_name{}, node_name{};
    uint8_t login_state = 0;  // 4 PLOGI complete, 6 PRLI complete
    bool fcp_target = false, fcp_initiator = false, retry = false;
    uint16_t vp = 0;
};

// A virtual port the driver configured (control block entry or VP modify entry).
struct VirtualPort {
    uint16_t index = 0;
    Name port_name{}, node_name{};
    uint8_t options = 0;
    bool enabled = false;   // the driver asked for it
    bool acquired = false;  // FDISC accepted
    uint32_t port_id = 0;
    uint16_t vf_id = 0;
};

// Forced completion of the next FCP command (fault hook).
struct ForcedCompletion {
    uint16_t completion_status = entry::kCsComplete;
    uint8_t scsi_status = 0;
    uint16_t status_qualifier = 0;
    uint32_t residual = 0;       // with 0x15: residual-under flag and FCP residual
    std::vector<uint8_t> sense;  // CHECK CONDITION sense bytes
};

struct MailboxFault {
    enum class Kind { kNoAnswer, kStatus, kBusy };
    uint16_t command = 0xFFFF;  // 0xFFFF: any command
    Kind kind = Kind::kNoAnswer;
    uint16_t status = 0x4005;
    uint16_t mb1 = 0;
    unsigned count = 1;
    uint16_t sub_command = 0xFFFF;  // mailbox 1 of the command matched (0xFFFF: any)
};

// Named fault hooks (README.md). Tests set fields directly or through the adapter's helpers.
struct TavrinFaults {
    std::vector<MailboxFault> mailbox;
    unsigned drop_status_entries = 0;       // next response sets are not written
    unsigned duplicate_status_entries = 0;  // next response sets are written twice
    std::optional<uint32_t> stale_handle;   // next status entry carries this handle
    // The next `count` status entries of one entry type (0x52 login/logout/ADISC, 0x29 CT, ...)
    // are dropped (`delay` 0) or written `delay` later; other entries are not held back.
    struct StatusEntryFault {
        uint8_t entry_type = 0;
        unsigned count = 1;
        Nanoseconds delay = 0;
    };
    std::vector<StatusEntryFault> status_entry_faults;
    std::deque<ForcedCompletion> completions;  // next FCP commands complete like this
    std::deque<uint16_t> ct_completions;       // next CT pass-through entries end with this status
    std::deque<uint16_t> vp_modify_statuses;   // next VP modify entries end with this status
    std::deque<uint8_t> queue_full_returns;    // next SCSI commands come back as 0x11 or 0x19
    struct LoginFailure {
        uint16_t completion_status = entry::kCsLoginError;
        uint32_t io_param0 = entry::kLoginErrResource;
        uint32_t io_param1 = 0;
    };
    std::deque<LoginFailure> login_failures;  // next login entries fail like this
    bool request_ring_stalled = false;        // firmware stops consuming request entries
    bool reset_hangs = false;                 // soft reset never finishes (control bit 0 stays)
    bool rom_never_ready = false;             // mailbox 0 never leaves its busy value
    bool wrong_product_id = false;            // mailboxes 1/2 are not "RCP "
    bool checksum_fails = false;              // Verify Checksum answers 0x4005
    bool flash_never_ready = false;           // flash address bit 31 never sets
    bool window_never_opens = false;          // status-block window control bit 0 stays clear
    bool ram_parity = false;                  // window status bit 3 set
    Nanoseconds semaphore_other_until = 0;    // another function holds the semaphore until then
    Nanoseconds semaphore_force_until = 0;    // another function holds the force flag until then
    std::deque<bool>
        semaphore_force_reads;  // the force flag the next semaphore reads show, one each
    bool dma_stuck = false;     // control bit 17 never clears
    std::optional<uint16_t> dport_failure;  // the next D-Port tests fail (0x8080 mb1 2, mb2 this)
    // Once the host has cleared the interrupt of the answer to mailbox `after_command`, the
    // interrupt status register reads `value` whatever is pending, until the next chip reset (a
    // status that never clears, or all ones for an adapter gone from the bus).
    struct StuckInterruptStatus {
        uint16_t after_command = 0;
        uint32_t value = 0;
    };
    std::optional<StuckInterruptStatus> interrupt_status_stuck;
    // Register-window reads that return all ones while the adapter itself keeps running (reads
    // lost on the bus): the next `count` reads, or every read while `always`; with `offset`
    // only reads of that register.
    struct AllOnesReads {
        unsigned count = 0;
        bool always = false;
        std::optional<uint32_t> offset;
    };
    AllOnesReads all_ones_reads;

    // GET_PORT_LIST: 40-byte entries (as given) appended to every list the firmware writes,
    // and a byte count answered in mailbox 1 instead of the one written.
    std::vector<std::array<uint8_t, 40>> port_list_extra;
    std::optional<uint16_t> port_list_count;
    std::optional<uint16_t> get_id_topology;  // GET_ID answers this topology in mailbox 6
};

// The D-Port diagnostic test (mailbox 0x47, events 0x8080).
struct DPortState {
    bool running = false;
    bool by_switch = false;     // started by the switch, not by mailbox 0x47
    uint16_t option = 0;        // mailbox 1 of the start (1 link down, 2 link ready)
    bool result_ready = false;  // a finished test's result can be fetched
    uint16_t result = 0;        // 0x8080 mailbox 1: 1 passed, 2 failed
    uint16_t detail = 0;        // 0x8080 mailbox 2
    uint64_t tests = 0;         // tests started
};

struct TavrinState {
    RiscState risc = RiscState::kReset;
    bool gone = false;    // adapter reads all ones
    bool paused = false;  // RISC paused (R2H bit 8)
    uint32_t control_status = 0;
    uint32_t interrupt_control = 0;
    uint32_t gpio = 0;
    std::vector<uint32_t> gpio_writes;
    uint32_t window_base = 0;
    uint32_t window_control = 0;
    uint32_t semaphore = 0;                  // bit 0 held by this function, bit 15 force
    uint32_t host_semaphore = 0;             // 0x58
    uint32_t hccr_pending = 0;               // host interrupt (mailbox) not yet taken
    uint32_t r2h = 0;                        // RISC-to-host status as read
    std::array<uint16_t, 32> mailbox_in{};   // host-written mailboxes
    std::array<uint16_t, 32> mailbox_out{};  // firmware-written mailboxes (what reads return)
    std::vector<MailboxRecord> mailbox_history;
    uint64_t resets = 0;

    // Firmware load.
    std::map<uint32_t, uint32_t> risc_words_loaded;  // RISC address -> words, per load chunk
    uint32_t firmware_start = 0;
    bool checksum_verified = false;
    std::array<uint32_t, 4> firmware_version{};  // major, minor, subminor, attributes
    uint16_t execute_options = 0, execute_min_speed = 0;

    // Configuration the driver gave the firmware.
    std::optional<Icb> icb;
    std::vector<uint8_t> parameters_rdp;                   // SET_PARAMETERS 0x0500 block
    std::vector<uint8_t> driver_version;                   // SET_PARAMETERS 0x0907 block
    std::vector<std::array<uint16_t, 32>> set_parameters;  // every SET_PARAMETERS command
    // PORT_PARAMS "set speed" from a mailbox entry: (VP index << 16 | loop ID) -> speed code.
    std::map<uint32_t, uint16_t> target_speeds;
    uint16_t additional_options[12]{};  // SET_ADDITIONAL_FW_OPTIONS; GET_FW_OPTIONS answers 1-3
    std::vector<std::array<uint16_t, 32>> led_config_commands;  // every SET_GET_FC_LED_CONFIG
    // Quenna remote registers: current values, and every write in order (address, value).
    std::map<uint32_t, uint32_t> remote_registers;
    std::vector<std::pair<uint32_t, uint32_t>> remote_writes;
    std::vector<std::array<uint16_t, 32>> trace_commands;

    // Queues.
    std::map<uint16_t, RequestQueue> request_queues;
    std::map<uint16_t, ResponseQueue> response_queues;
    uint16_t pointer_update_out = 0, pointer_update_in = 0;

    // FC port.
    uint8_t fw_state = 0;     // GET_FW_STATE mb1
    uint8_t topology = 0xFF;  // GET_ID mb6 (0 loop, 1 FL, 2 P2P, 3 fabric, 4 P2P FLOGI failed)
    uint32_t port_id = 0;
    uint16_t own_handle = 0;
    uint8_t speed_code = 0;
    uint16_t r_a_tov = 0;  // 100 ms units, from the FLOGI accept
    bool fabric_npiv = false;
    Name fabric_port_name{}, fabric_name{};
    // By N_Port handle; the well-known handles (0x7F0 and up) of a virtual port n > 0 are
    // kept under handle | n << 16.
    std::map<uint32_t, RemotePort> ports;
    std::map<uint16_t, uint32_t> held_logins;  // test control: loop ID -> port ID kept logged in
    std::map<uint16_t, VirtualPort> vps;       // by VP index (1 and up)
    std::vector<uint16_t> markers;             // marker modifiers seen
    std::vector<std::array<uint16_t, 8>> async_events;  // every async event posted (mb0-7)
    std::vector<std::array<uint8_t, 64>> unhandled_entries;
    std::vector<std::string> protocol_errors;  // why entries were refused for a wrong field

    // Diagnostics.
    DPortState dport;
    uint64_t nic_restarts = 0;           // RESTART_NIC_FW (0x3D) served
    std::vector<uint16_t> lip_commands;  // mailbox 2 of every LIP reset (0x72) served

    // Counters.
    uint64_t fcp_commands = 0, fcp_completed = 0;
    uint64_t interrupts_raised = 0;
};

// ---- the adapter ----------------------------------------------------------------------------

class TavrinAdapter : public PciDevice, public std::enable_shared_from_this<TavrinAdapter> {
  public:
    explicit TavrinAdapter(TavrinConfig config = {});
    ~TavrinAdapter() override;

    // PciDevice.
    uint64_t bar_read(int bar, uint64_t offset, unsigned width) override;
    void bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) override;
    void config_written(unsigned offset, unsigned width) override;
    void attached(PciFunction& fn) override;

    // The FC port of the firmware. Without one the link never comes up (no cable).
    void connect(std::shared_ptr<fabric::HostPort> port);
    void disconnect();  // releases the port (tests call it before the fabric goes away)
    fabric::HostPort* port() const { return port_.get(); }

    const TavrinConfig& config() const { return config_; }
    const FamilyInfo& family() const { return *family_; }
    const TavrinState& state() const { return state_; }
    TavrinFaults& faults() { return faults_; }
    PciFunction* function() const { return fn_; }
    FlashImage& flash() { return flash_; }
    std::vector<uint8_t>& nvram_part() { return nvram_part_; }
    uint32_t risc_word(uint32_t address) const;

    // BAR indexes as declared.
    static constexpr int kRegisterBar = 0;
    static constexpr int kSecondBar = 2;
    static constexpr int kDoorbellBar = 4;

    // ---- fault hooks and injected events (README.md) ----
    void fail_mailbox(uint16_t command, uint16_t status, uint16_t mb1 = 0, unsigned count = 1);
    // As fail_mailbox, only for commands whose mailbox 1 is `sub_command`.
    void fail_sub_command(uint16_t command, uint16_t sub_command, uint16_t status);
    void drop_mailbox(uint16_t command, unsigned count = 1);
    void busy_mailbox(uint16_t command, unsigned count);
    // The next `count` status entries of one entry type (0x52 login, 0x29 CT pass-through,
    // 0x39 mailbox entry, ...) are dropped, or written `delay` later; other types pass.
    void drop_status_of(uint8_t entry_type, unsigned count = 1);
    void delay_status_of(uint8_t entry_type, Nanoseconds delay, unsigned count = 1);
    void force_completion(ForcedCompletion completion);
    void system_error(uint16_t code = 0x8002, uint16_t mb1 = 0, uint16_t mb2 = 0, uint16_t mb3 = 0,
                      uint16_t mb7 = 0);
    void pause_risc();  // the RISC halts and raises an interrupt with R2H bit 8
    void vanish();      // surprise removal: every read returns all ones
    void link_down();   // pulls the cable (through the fabric port when attached)
    void link_up();
    void post_async(std::array<uint16_t, 8> mailboxes);  // any asynchronous event
    void port_update(uint16_t mb1, uint16_t mb2, uint16_t mb3);
    void rscn(uint32_t word, uint16_t vp = 0);
    void dport_by_switch();  // the switch starts a D-Port test (0x8080 started, then done)
    // Test control: the firmware logs in to `port_id` under loop ID (handle) `loop_id` (PLOGI and
    // PRLI) now when its port is up, and again every time its port becomes ready, as if the
    // driver's discovery had asked for it.
    void hold_login(uint16_t loop_id, uint32_t port_id);
    // Writes `set` (64-byte entries, given as they are: any type, count or handle) on response
    // queue `queue` and announces it. With `first` between 1 and the set's entries, only the
    // first `first` entries are written now and announced; the rest follow after `rest_after`.
    void post_raw(uint16_t queue, std::vector<uint8_t> set, unsigned first = 0,
                  Nanoseconds rest_after = 0);

    struct Impl;

  private:
    friend struct Impl;
    TavrinConfig config_;
    const FamilyInfo* family_;
    TavrinState state_;
    TavrinFaults faults_;
    FlashImage flash_;
    std::vector<uint8_t> nvram_part_;
    PciFunction* fn_ = nullptr;
    std::shared_ptr<fabric::HostPort> port_;
    std::unique_ptr<Impl> impl_;
};

// Firmware states reported by GET_FW_STATE.
namespace fw_state {
constexpr uint8_t kConfigWait = 0;
constexpr uint8_t kWaitAlpa = 1;
constexpr uint8_t kWaitLogin = 2;
constexpr uint8_t kReady = 3;
constexpr uint8_t kLossOfSync = 4;
}  // namespace fw_state

// Topology codes of GET_ID mailbox 6.
namespace topology {
constexpr uint8_t kPrivateLoop = 0;
constexpr uint8_t kPublicLoop = 1;
constexpr uint8_t kPointToPoint = 2;
constexpr uint8_t kFabric = 3;
constexpr uint8_t kPointToPointNoFabric = 4;
}  // namespace topology

}  // namespace sim::tavrin
