// Internals of the Tavrin adapter model shared by its implementation files: the RISC memory,
// the interrupt sequencer, the mailbox reply handle, the queue plumbing, the FC port's
// exchange table and the frame and status-entry skeletons. Private to sim/tavrin; tests use
// tavrin.h.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/host/dma.h"
#include "platform/host/host.h"
#include "platform/host/pci.h"
#include "sim/fabric/fabric.h"
#include "sim/tavrin/entries.h"
#include "sim/tavrin/tavrin.h"

namespace sim::tavrin {

using Mailboxes = std::array<uint16_t, 32>;

using fabric::Sequence;
namespace rctl = fabric::rctl;
namespace fctype = fabric::fctype;
namespace fctl = fabric::fctl;
namespace els = fabric::els;

// Link-control answers of the fabric (F_RJT, F_BSY, P_RJT) to a frame it could not deliver.
constexpr uint8_t kFRjt = 0xC3;
constexpr uint8_t kFBsy = 0xC5;
constexpr uint8_t kPRjt = 0xC2;
inline bool is_link_control(uint8_t r_ctl) {
    return r_ctl == kFRjt || r_ctl == kFBsy || r_ctl == kPRjt;
}

// The first sequence of an exchange the firmware originates: R_CTL and TYPE as given, the
// F_CTL of a request, from `s_id` to `d_id`. The caller adds the payload (and the IDs of a BLS).
inline Sequence request_sequence(uint8_t r_ctl, uint8_t type, fabric::PortId d_id,
                                 fabric::PortId s_id) {
    Sequence seq;
    seq.r_ctl = r_ctl;
    seq.type = type;
    seq.f_ctl = fctl::kRequest;
    seq.d_id = d_id;
    seq.s_id = s_id;
    return seq;
}

// A status entry answering request entry `request`: `type`, one entry, the request's system
// defined byte and handle; the rest zero for the caller to fill.
std::vector<uint8_t> status_header(uint8_t type, const uint8_t* request);

// Control-block option bits the firmware acts on.
constexpr uint32_t kOptions2FcSp = 0x00000800;  // firmware options 2 bit 11: FC-SP
constexpr uint32_t kOptions3FlogiAccept =
    0x00000004;  // options 3 bit 2: FLOGI accept to the driver
// Firmware options 3 bit 5: after its fabric login the physical port registers for state
// changes itself (SCR, full registration); the driver registers only its virtual ports.
constexpr uint32_t kOptions3RegisterStateChanges = 0x00000020;
constexpr uint8_t kScrFull = 3;  // SCR registration function: every state change

// Sparse RISC memory: 4096-word pages.
class RiscRam {
  public:
    uint32_t read(uint32_t address) const;
    void write(uint32_t address, uint32_t word);
    bool loaded(uint32_t address) const;
    void clear() { pages_.clear(); }

  private:
    std::map<uint32_t, std::vector<uint32_t>> pages_;
    std::map<uint32_t, std::vector<bool>> present_;
};

// A data segment descriptor of a command: physical address and length.
struct Dsd {
    uint64_t address = 0;
    uint32_t length = 0;
};

// An exchange the firmware originated, by OX_ID.
struct Exchange {
    uint16_t ox_id = 0;
    uint32_t d_id = 0;
    std::function<void(const fabric::Sequence&)> on_sequence;
    std::function<void()> on_timeout;
    EventId timer = 0;
};

// T10 protection information of a command entry of type 0x68 or 0x6A. The host buffer holds the
// data alone; on the wire every protection interval is followed by its 8-byte tuple (guard
// CRC, application tag, reference tag). The firmware inserts the tuples into the data it sends
// and checks and strips them from the data it receives (protection.cpp).
struct Protection {
    uint32_t reference_tag = 0;    // tag of the first interval; +1 for each further one
    uint16_t application_tag = 0;  // inserted on writes
    uint32_t interval = 512;       // data bytes per tuple
    uint32_t host_bytes = 0;       // data length in host memory (without tuples)
    uint32_t options = 0;          // the option word of a 0x68 entry, kept as written
    bool read = false;             // the entry's read flag
    // 0x6A: where the context says the segments are (a list when the entry's control bit 2 is
    // set, else the single segment).
    uint64_t segments = 0;
    uint32_t segments_bytes = 0;
    std::vector<uint8_t> wire;  // the data with tuples: built for a write, collected for a read
    bool wire_built = false;
};

// An FCP command in flight.
struct FcpCommand {
    uint16_t request_queue = 0;
    uint16_t response_queue = 0;
    uint32_t handle = 0;
    uint8_t system = 0;
    uint8_t type = 0;
    uint16_t nport_handle = 0;
    uint16_t vp = 0;
    uint32_t d_id = 0;
    uint16_t ox_id = 0;
    uint16_t rx_id = 0xFFFF;
    bool read = false, write = false;
    uint32_t byte_count = 0;
    uint32_t transferred = 0;
    bool overrun = false;
    std::vector<Dsd> dsds;
    std::vector<uint8_t> fcp_cmnd;
    bool is_task_management = false;
    std::optional<Protection> pi;  // command types 0x68 and 0x6A
};

// Sense data of a failed protection check the firmware made itself: ABORTED COMMAND, ASC 0x10
// with `ascq` (0x01 guard, 0x03 reference tag), fixed format.
std::vector<uint8_t> protection_check_sense(uint8_t ascq);

// Firmware trace records (trace control 0x27): 16 bytes, a magic word first.
constexpr uint32_t kTraceRecordBytes = 16;
constexpr uint32_t kTraceMagicExtended = 0x45575446;  // "FTWE": extended trace enabled
constexpr uint32_t kTraceMagicFce = 0x45434654;       // "FTCE": FC event trace enabled
constexpr uint32_t kTraceMagicMailbox = 0x424D5446;   // "FTMB": a mailbox command answered
constexpr uint32_t kTraceMagicEvent = 0x56455446;     // "FTEV": an asynchronous event posted

struct TavrinAdapter::Impl {
    explicit Impl(TavrinAdapter& adapter);

    TavrinAdapter& a;
    TavrinState& s;
    TavrinFaults& f;
    const TavrinConfig& c;
    const FamilyInfo& fam;
    RiscRam ram;

    Host& host() const;
    DmaSpace& dma() const;
    bool dma_read(uint64_t address, void* out, size_t length);
    bool dma_write(uint64_t address, const void* data, size_t length);

    // ---- adapter.cpp: interrupts, reset, registers --------------------------------------
    struct Interrupt {
        uint32_t r2h = 0;  // with bit 15
        Mailboxes mailboxes{};
        unsigned count = 0;          // mailboxes 0..count-1 are loaded when it becomes current
        uint32_t message = 0;        // MSI-X message
        bool response0 = false;      // the coalesced queue-0 response notification
        bool sticks_status = false;  // its clear arms faults().interrupt_status_stuck
    };
    std::deque<Interrupt> pending;
    bool current = false;
    Interrupt current_irq;
    bool message_sent = false;
    bool response0_queued = false;
    std::vector<uint32_t> queue_messages;  // per-queue messages held while interrupts are off
    EventId reset_event = 0, rom_event = 0, dma_event = 0, next_irq_event = 0;
    uint64_t epoch = 0;  // soft resets so far: deferred work of an older firmware run is dropped

    void raise(Interrupt irq);
    void load_next_interrupt();
    void clear_risc_interrupt();
    void update_interrupt();
    void signal_queue_message(uint32_t message);
    bool interrupts_enabled() const;
    void soft_reset();
    void stop_firmware(RiscState to);
    uint32_t read_register(uint32_t offset, unsigned width);
    void write_register(uint32_t offset, unsigned width, uint32_t value);
    void write_semaphore(uint32_t value);
    uint32_t read_semaphore() const;
    void post_async(const std::array<uint16_t, 8>& mb);

    // ---- flash_port.cpp: flash and NVRAM registers -----------------------------------------
    uint32_t flash_address = 0;
    uint32_t flash_data = 0;
    uint8_t flash_status = 0x9C;           // flash part status register (protected)
    bool flash_write_enabled = false;      // write-enable command latched
    std::vector<uint32_t> flash_commands;  // configuration commands seen
    EventId flash_event = 0;
    void flash_address_written(uint32_t value);
    uint32_t flash_space_read(uint32_t address);
    void flash_space_write(uint32_t address, uint32_t value);
    uint32_t flash_dword(uint32_t dword_address) const;  // as the chip delivers it
    void flash_write_dword(uint32_t dword_address, uint32_t value);
    bool is_flash_address(uint32_t risc_address) const;

    // ---- mailbox.cpp: firmware mailbox commands ------------------------------------------------
    // Answer of one command; `count` mailboxes from 0 are written.
    struct Reply {
        Impl* impl = nullptr;
        size_t record = 0;
        uint16_t command = 0;
        void operator()(const Mailboxes& out, unsigned count) const;
        void status(uint16_t mb0) const;
    };
    bool mailbox_busy = false;
    // Firmware trace buffers the driver registered with trace control 0x27 (0: none).
    struct TraceBuffer {
        uint64_t address = 0;
        uint32_t bytes = 0;
        uint32_t next = 0;  // byte offset of the next record (wraps)
        uint32_t sequence = 0;
    };
    TraceBuffer extended_trace, fce_trace;
    std::optional<uint32_t> stuck_interrupt_status;  // faults().interrupt_status_stuck, once armed
    void trace_record(TraceBuffer& t, uint32_t magic, uint32_t a, uint32_t b);
    EventId mailbox_event = 0;
    void host_interrupt();
    void take_mailbox();
    void execute_mailbox(const Mailboxes& in, const Reply& reply);
    void finish_mailbox(size_t record, uint16_t command, const Mailboxes& out, unsigned count);
    static uint64_t mailbox_address(const Mailboxes& in);  // mb2/3/6/7
    // One handler per command; the ROM serves only the first group.
    void mbx_register_test(const Mailboxes& in, const Reply& reply);
    void mbx_load_ram_extended(const Mailboxes& in, const Reply& reply);
    void mbx_dump_ram_extended(const Mailboxes& in, const Reply& reply);
    void mbx_verify_checksum(const Mailboxes& in, const Reply& reply);
    void mbx_load_flash_firmware(const Reply& reply);
    void mbx_execute_firmware(const Mailboxes& in, const Reply& reply);
    void mbx_flash_access(const Mailboxes& in, const Reply& reply);
    void mbx_about_firmware(const Reply& reply);
    void mbx_stop_firmware(const Reply& reply);
    void mbx_get_id(const Mailboxes& in, const Reply& reply);
    void mbx_get_retry_count(const Reply& reply);
    void mbx_trace_control(const Mailboxes& in, const Reply& reply);
    void mbx_generate_system_error();
    void mbx_set_additional_options(const Mailboxes& in, const Reply& reply);
    void mbx_get_firmware_options(const Reply& reply);
    void mbx_set_get_fc_led_config(const Mailboxes& in, const Reply& reply);
    void mbx_remote_register(const Mailboxes& in, const Reply& reply);
    void mbx_get_resource_counts(const Reply& reply);
    void mbx_set_parameters(const Mailboxes& in, const Reply& reply);
    void mbx_get_parameters(const Mailboxes& in, const Reply& reply);
    void mbx_get_port_database(const Mailboxes& in, const Reply& reply);
    void mbx_get_firmware_state(const Reply& reply);
    void mbx_get_port_name(const Mailboxes& in, const Reply& reply);
    void mbx_get_link_status(const Mailboxes& in, const Reply& reply);
    void mbx_read_sfp(const Mailboxes& in, const Reply& reply);
    void mbx_scr(const Mailboxes& in, const Reply& reply);
    void mbx_lip_reset(const Mailboxes& in, const Reply& reply);
    void mbx_get_port_list(const Mailboxes& in, const Reply& reply);
    void mbx_get_vp_database(const Mailboxes& in, const Reply& reply);
    void mbx_initialize_firmware(const Mailboxes& in, const Reply& reply);
    void mbx_execute_iocb(const Mailboxes& in, const Reply& reply);
    void mbx_multi_queue_init(const Mailboxes& in, const Reply& reply);
    bool verify_image(uint32_t start);

    // ---- diag.cpp: D-Port diagnostics, NIC firmware restart -------------------------------------
    uint64_t dport_run = 0;  // tests started so far: events of an older test are dropped
    void mbx_dport(const Mailboxes& in, const Reply& reply);
    void start_dport(uint16_t option, bool by_switch);
    void mbx_restart_nic(const Reply& reply);

    // ---- queues.cpp: rings, doorbells, response posting ----------------------------------------
    std::map<uint16_t, EventId> fetch_events;
    EventId pointer_update_event = 0;
    void request_in_written(uint16_t queue, uint16_t value);
    void response_out_written(uint16_t queue, uint16_t value);
    void schedule_fetch(uint16_t queue);
    void fetch(uint16_t queue);
    void publish_request_out(RequestQueue& q);
    void pointer_update_written(uint16_t producer);
    void process_pointer_updates();
    uint32_t doorbell_read(uint32_t offset);
    void doorbell_write(uint32_t offset, uint32_t value);
    // Writes one response set (entries of 64 bytes) on a response queue, now or when room
    // appears; the stamp protocol is kept (last entry written last). Fault hooks for dropped,
    // duplicated and stale-handle status entries apply to entries with `faultable`.
    void post_response(uint16_t queue, std::vector<uint8_t> set, bool faultable = false);
    bool write_response_set(ResponseQueue& q, const std::vector<uint8_t>& set);
    // A successful command's completion as a 4-byte fast-post entry (handle slot in bits 0-10,
    // holding queue in bits 11-15); false when the handle does not fit that form.
    bool post_fast(uint16_t queue, uint32_t handle);
    void notify_response(uint16_t queue);
    // The response queue a request entry names in byte 3 when that queue exists, else the
    // request queue's own.
    uint16_t response_queue_of(uint16_t request_queue, const uint8_t* e);
    // Handle lists waiting to be written, per response queue, and the event that writes them.
    std::map<uint16_t, std::vector<uint16_t>> handle_lists;
    EventId handle_list_event = 0;
    bool post_handle_list(uint16_t queue, uint32_t handle);
    void flush_handle_lists();
    void post_raw(uint16_t queue, std::vector<uint8_t> set, unsigned first, Nanoseconds rest_after);
    void reset_queues();

    // ---- iocb.cpp: request entries --------------------------------------------------------------
    void execute_entry(uint16_t request_queue, const std::vector<uint8_t>& set);
    void execute_command(uint16_t request_queue, const std::vector<uint8_t>& set);
    void refuse_entry(uint16_t response_queue, const uint8_t* e);
    // ---- checks.cpp: the fields of a request entry; the first wrong one, or empty -------------
    std::string check_entry(const std::vector<uint8_t>& set) const;
    // The registers of a mailbox command the firmware reads; the first wrong one, or empty.
    std::string check_mailbox(const Mailboxes& in) const;
    std::string check_marker(const uint8_t* e) const;
    void execute_marker(const uint8_t* e);
    void execute_task_management(uint16_t request_queue, const uint8_t* e,
                                 std::function<void(std::vector<uint8_t>)> done);
    void execute_abort(uint16_t request_queue, const uint8_t* e);
    void execute_mailbox_iocb(uint16_t request_queue, const uint8_t* e,
                              std::function<void(std::vector<uint8_t>)> done);
    // Writes the status entry (and sense continuations) of a finished command.
    void complete_fcp(FcpCommand& cmd, uint16_t cs, uint8_t scsi_status, uint8_t flags,
                      uint32_t fcp_residual, const std::vector<uint8_t>& rsp_info,
                      const std::vector<uint8_t>& sense, uint16_t qualifier);
    bool gather_dsds(uint16_t request_queue, const std::vector<uint8_t>& set, FcpCommand& cmd);
    // Walks a segment list in host memory from its first piece (chained pieces, all-zero
    // terminator) until `count` segments are gathered.
    bool gather_list(uint64_t piece, uint32_t bytes, uint16_t count, FcpCommand& cmd);
    bool dsd_transfer(FcpCommand& cmd, uint32_t offset, uint8_t* data, uint32_t length,
                      bool to_host);

    // ---- protection.cpp: T10 protection information (0x68, 0x6A) -------------------------------
    // Reads the protection fields of a 0x68 entry or of the 0x6A context into cmd.pi; false when
    // they cannot be read or do not describe whole intervals of the command's byte count.
    bool read_protection(const std::vector<uint8_t>& set, FcpCommand& cmd);
    // Builds the wire data of a protected write from host memory (once per command).
    bool build_protected_data(FcpCommand& cmd);
    // Checks the tuples of the protected read data received and moves the data of every interval
    // before the first failed check to host memory. Returns 0 when every interval passed, else
    // the ASCQ (under ASC 0x10) of the failed check: 0x01 guard, 0x03 reference tag; 0xFF when
    // the host segments could not be written.
    uint8_t strip_protected_data(FcpCommand& cmd);

    // ---- fc_port.cpp: link, logins, CT, unsolicited frames --------------------------------------
    std::map<uint16_t, Exchange> exchanges;  // exchanges this port originated, by OX_ID
    uint16_t next_ox_id = 0x0100;
    bool link_up = false;
    bool enabled = false;  // transmitter on (INITIALIZE_FIRMWARE seen since the reset)
    bool cable = true;     // link_down()/link_up() fault hooks
    fabric::LinkInfo link;
    void initialise_link();
    void on_link_event(const fabric::LinkEvent& event);
    void on_sequence(const fabric::Sequence& sequence);
    void link_lost(uint16_t reason);
    void fabric_login();
    void name_server_login();
    void loop_logins();  // private loop: PLOGI and PRLI to every other AL_PA of the loop map
    void loop_reset(uint16_t primitive);                  // LIP reset (mailbox 0x72)
    void held_login(uint16_t loop_id, uint32_t port_id);  // hold_login: PLOGI and PRLI
    void port_ready();  // ready: GET_FW_STATE 3, link-up and port-update events, VP logins
    // Sends the first sequence of a new exchange; `on_reply` sees every later sequence of it,
    // `on_timeout` runs once when it neither ended nor could be sent.
    uint16_t originate(fabric::Sequence seq, std::function<void(const fabric::Sequence&)> on_reply,
                       Nanoseconds timeout, std::function<void()> on_timeout);
    void end_exchange(uint16_t ox_id);
    uint32_t own_id(uint16_t vp) const;  // N_Port ID of the physical port (0) or a VP
    static uint32_t port_key(uint16_t handle, uint16_t vp) {
        return handle >= 0x7F0 && vp ? (uint32_t(vp) << 16) | handle : handle;
    }
    RemotePort* port_by_handle(uint16_t handle, uint16_t vp = 0);
    uint16_t port_params(const Mailboxes& in);  // PORT_PARAMS from a mailbox entry: its status
    RemotePort* port_by_id(uint32_t port_id);
    void login(uint16_t handle, uint32_t port_id, uint16_t control, uint16_t vp,
               std::function<void(uint16_t cs, uint32_t p0, uint32_t p1, uint32_t p2)> done);
    void logout(uint16_t handle, uint16_t vp, std::function<void(uint16_t cs, uint32_t p0)> done);
    void adisc(uint16_t handle, uint16_t vp, std::function<void(uint16_t cs, uint32_t p0)> done);
    void send_ct(uint16_t handle, uint16_t vp, std::vector<uint8_t> payload, Nanoseconds timeout,
                 std::function<void(uint16_t cs, std::vector<uint8_t> reply)> done);
    void send_scr(uint16_t vp, uint8_t function, std::function<void(bool ok)> done);
    void answer_els(const fabric::Sequence& request, bool accept,
                    std::vector<uint8_t> payload = {});
    std::vector<uint8_t> service_parameters(uint8_t command, uint16_t vp) const;

    // ---- fcp.cpp: FCP exchanges
    // -------------------------------------------------------------------
    std::map<uint32_t, std::unique_ptr<FcpCommand>> fcp_by_handle;  // by entry handle
    void start_fcp(std::unique_ptr<FcpCommand> cmd, Nanoseconds timeout);
    void fcp_sequence(uint32_t handle, const fabric::Sequence& seq);
    void fail_outstanding(uint16_t cs);     // completes every FCP command with `cs`
    void abandon_exchanges();               // reset or halt: forgets them, completes nothing
    void send_abts(const FcpCommand& cmd);  // ABTS for the command's exchange while the link is up

    // ---- els.cpp: pass-through entries, received ELS --------------------------------------------
    // The entry kinds EXECUTE_COMMAND_IOCB and the ring share: `done` receives the status
    // entry (64 bytes).
    void execute_passthrough(const uint8_t* e, std::function<void(std::vector<uint8_t>)> done);
    // Received ELS the firmware does not answer itself: PURE entry (and continuation entries)
    // on response queue 0, the exchange kept under a receive exchange address until the
    // driver answers it with an ELS pass-through entry.
    std::map<uint32_t, fabric::Sequence> received_exchanges;
    uint32_t next_exchange_address = 0x00001000;
    void pass_up_els(const fabric::Sequence& request);
    void abts_received(const fabric::Sequence& abts);
    void execute_els_passthrough(const uint8_t* e, std::function<void(std::vector<uint8_t>)> done);
    void execute_abts_response(const uint8_t* e, std::function<void(std::vector<uint8_t>)> done);
    void execute_evfp(const uint8_t* e, std::function<void(std::vector<uint8_t>)> done);
    void report_flogi_accept(const std::vector<uint8_t>& payload);
    uint16_t handle_of(uint32_t port_id);

    // ---- npiv.cpp: virtual ports
    // ------------------------------------------------------------------
    void acquire_vp(uint16_t index);
    void report_id(uint16_t index, uint8_t status, uint8_t format);
    void execute_vp_control(const uint8_t* e, std::function<void(std::vector<uint8_t>)> done);
    void execute_vp_modify(const uint8_t* e, std::function<void(std::vector<uint8_t>)> done);
};

}  // namespace sim::tavrin
