// The inspectable state of a simulated Corvane DHI-2/3 adapter: its configuration and switches,
// the PCB, rings, receive-buffer queues and registrations the driver set up, the exchanges in
// flight and the fault plan. Plain records; the behaviour lives in the dhi23_*.cpp files.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "sim/corvane/shared.h"
#include "sim/fabric/sequence.h"

namespace sim::corvane {

// What the adapter and its firmware are. Every field has the value of an ordinary DHI-3 capable
// FC adapter; a test changes only what it is about.
struct Dhi23Config {
    // PCI identity; scratch-pad DHI level 3.
    uint16_t vendor_id = 0x10DF;
    uint16_t device_id = 0xFA00;
    uint16_t subsystem_vendor_id = 0x10DF;
    uint16_t subsystem_id = 0xFA00;
    uint8_t revision = 0x01;
    uint8_t dhi_level = 3;
    unsigned msix_vectors = 8;

    NvramNames names{{0x10, 0x00, 0x00, 0x00, 0x5D, 0x23, 0x00, 0x01},
                     {0x20, 0x00, 0x00, 0x00, 0x5D, 0x23, 0x00, 0x01}};

    // READ_REV.
    uint8_t feature_level = 9;          // 9 or above: the DHI-3 overlay
    uint32_t family_code = 0x00700000;  // word 7: family bits 20-23, sub code 16-19
    uint32_t rev_word2 = 0x00000000;
    uint32_t firmware_id = 0x02820A00;
    std::string firmware_name = "DHI3 2.82A0";
    uint32_t init_factor = 0x5A5A0001;  // word 31

    // CONFIG_PORT: the features the firmware can grant, and the DHI-3 refusal switch.
    uint32_t supported_features = 0xEEC;  // base, INB, CRP, ERBM, NPIV, VSAN, redirection
    enum class Dhi3Refusal { Never, Once, Always };
    Dhi3Refusal refuse_dhi3 = Dhi3Refusal::Never;

    // READ_CONFIG.
    uint32_t link_capability = 0x000000E8;  // bits 3, 5, 6, 7: up to 8 Gb/s
    uint16_t max_xri = 2048, available_xri = 2000, max_rpi = 512, max_vpi = 64;

    // DUMP regions: 4 (the option-ROM block; its version word at bytes 12-15, byte 15 is 3
    // when valid), 14 (VPD) and 22 ("RG22" first); empty: no data.
    std::vector<uint8_t> option_rom;
    // READ_EVENT_LOG: the bytes of the firmware's event log.
    std::vector<uint8_t> event_log;
    std::vector<uint8_t> vpd;
    std::vector<uint8_t> region22;

    // The BIOS block at dword 768 (all zero: no BIOS).
    std::array<uint32_t, 8> bios{};

    // CONFIG_MSI: the auto-clear masks granted in DHI-3 mode (DHI-2 mode: none).
    uint32_t msi_auto_clear = 0;

    // ERBM: buffers the firmware takes from an HBQ ahead of need (handed back at a pause).
    unsigned hbq_prefetch = 2;

    // The control-register interface: HS bit 5 with ready. Such a firmware has no KILL_BOARD.
    bool use_cr = false;

    // Link.
    uint8_t link_speed_gbps = 8;
    uint8_t max_link_speed_gbps = 8;

    // Timing (virtual).
    Nanoseconds reset_time = 2 * kMillisecond;  // selective reset to HS ready
    Nanoseconds mailbox_latency = 20 * kMicrosecond;
    Nanoseconds iocb_latency = 2 * kMicrosecond;
    Nanoseconds heartbeat_period = 1 * kSecond;  // word 41 moves
    Nanoseconds crp_poll = 10 * kMicrosecond;    // CRP: the adapter looks at the put indexes
};

// One command/response ring pair as CONFIG_PORT described it.
struct Dhi23Ring {
    uint32_t command_entries = 0, response_entries = 0;
    uint64_t command_address = 0, response_address = 0;
    uint32_t command_get = 0;   // adapter's next command
    uint32_t command_put = 0;   // host's put as last published
    uint32_t response_put = 0;  // adapter's next response slot
    uint32_t response_get = 0;  // host's get as last published
    bool configured = false;    // CONFIG_RING done
    std::vector<uint32_t> masks;
    bool room_requested = false;
    uint64_t room_requests = 0;             // CA writes asking for room on this ring
    std::deque<std::vector<uint8_t>> held;  // responses waiting for room in the response ring
    uint64_t commands = 0, responses = 0;
};

// A receive buffer lent to the adapter (0xC6 post or HBQ entry).
struct Dhi23Buffer {
    uint64_t address = 0;
    uint32_t size = 0;
    uint16_t tag = 0;    // post: the IoTag; HBQ: word 3 bits 0-12
    uint32_t word3 = 0;  // as posted
};

struct Dhi23Hbq {
    bool configured = false;
    bool paused = false;
    uint32_t entries = 0;
    uint64_t address = 0;
    uint32_t profile = 0;
    uint32_t put = 0;              // host's put as last published
    uint32_t get = 0;              // adapter's get
    std::deque<Dhi23Buffer> held;  // taken from the queue, not yet filled or returned
};

struct Dhi23Rpi {
    uint16_t rpi = 0;
    uint32_t did = 0;
    uint16_t vpi = 0;
    std::array<uint8_t, 112> service_parameters{};
};

struct Dhi23Vpi {
    uint16_t vpi = 0;
    uint32_t nport_id = 0;
    std::array<uint8_t, 8> wwpn{};
};

enum class Dhi23ExchangeKind { Fcp, Els, Ct };

// An exchange the adapter has open for an IOCB.
struct Dhi23Exchange : FcExchange {
    Dhi23ExchangeKind kind = Dhi23ExchangeKind::Fcp;
    unsigned ring = 0;
    std::vector<uint8_t> command;  // the IOCB as read (32 or 128 bytes)
    uint8_t code = 0;
    EventId timer = 0;
};

// The fault plan. See README.md for every hook.
struct Dhi23Faults {
    std::vector<MailboxFault> mailbox;        // by mailbox command code
    unsigned drop_responses = 0;              // next N IOCB responses are never posted
    Nanoseconds response_delay = 0;           // every IOCB response is posted this much later
    unsigned bad_iotag_next = 0;              // next N responses carry an IoTag beyond any pool
    unsigned bad_echo_next = 0;               // next N DHI-3 responses echo a wrong address (32-39)
    bool heartbeat_stalled = false;           // word 41 stops moving
    bool kill_board_not_interlocked = false;  // KILL_BOARD leaves word 0 / word 1 as written
    unsigned split_next_response = 0;         // next N responses come as a two-entry chain

    void fail_mailbox(uint8_t code, uint16_t status, unsigned count = 1, unsigned skip = 0);
    void hang_mailbox(uint8_t code, unsigned count = 1, unsigned skip = 0);
    void delay_mailbox(uint8_t code, Nanoseconds delay, unsigned count = 1);
};

struct Dhi23Stats {
    uint64_t mailbox_commands = 0;
    uint64_t iocbs = 0;
    uint64_t responses = 0;
    uint64_t frames_received = 0;
    uint64_t frames_dropped = 0;
    uint64_t sequences_sent = 0;
    uint64_t interrupts = 0;
    uint64_t resets = 0;
    uint64_t writes_after_removal = 0;  // writes that reached a removed function
};

// Everything the adapter holds. Tests read it through Dhi23Adapter::state().
struct Dhi23State {
    // Control registers and adapter memory.
    uint32_t ha = 0, hs = 0, hc = 0;
    std::array<uint32_t, 1024> memory{};
    bool halted = false;            // trapped, killed or in fatal error: nothing answers
    bool surprise_removed = false;  // off the bus: reads all ones, no writes, no DMA, no interrupt
    bool mailbox_busy = false;
    uint32_t heartbeat = 0;

    // CONFIG_PORT.
    bool port_configured = false;  // the mailbox lives in host memory
    bool dhi3 = false;
    bool dhi3_refused_once = false;
    uint32_t features_requested = 0, features_granted = 0;
    uint32_t hba_init_parm = 0;
    uint64_t pcb_address = 0;
    uint64_t host_mailbox = 0;
    uint64_t port_group = 0;  // host memory: INB words (with INB), then ring indexes
    unsigned host_group = 0;  // adapter memory word of ring 0's command put
    uint32_t inb_counter = 0;
    std::array<Dhi23Ring, 4> rings{};
    std::array<std::array<Dhi23Hbq, 2>, 4> hbqs{};
    std::array<std::deque<Dhi23Buffer>, 4> posted_buffers{};  // 0xC6 posts per ring
    bool async_enabled = false;
    uint32_t pci_max_read_code = 0xFFFFFFFF;

    // CONFIG_MSI.
    bool msi_configured = false;
    std::map<unsigned, uint8_t> msi_map;  // HA bit -> message
    uint32_t msi_auto_clear = 0;
    std::set<unsigned> messages_signalled;  // HA bits whose message is out (edge)

    // Registrations.
    std::map<uint16_t, Dhi23Rpi> rpis;
    std::set<uint16_t> reserved_rpis;  // logins ended with the keep flag, not yet released
    std::map<uint16_t, Dhi23Vpi> vpis;
    uint16_t next_rpi = 1;

    // Last command of each kind, as the driver wrote it.
    std::map<uint8_t, std::array<uint8_t, 256>> last_mailbox;  // by mailbox code
    std::map<uint8_t, std::vector<uint8_t>> last_iocb;         // by IOCB command code

    // Link.
    bool link_enabled = false;
    bool link_up = false;
    bool traffic_held = false;  // after a link attention, until CLEAR_LA
    uint32_t event_tag = 0;
    uint32_t clear_la_tag = 0;
    uint16_t init_link_flags = 0;
    uint32_t init_link_speed = 0;
    uint8_t topology = 1;
    uint8_t al_pa = 0;
    uint8_t speed_gbps = 0;
    std::vector<uint8_t> loop_map;
    uint32_t nport_id = 0;
    std::array<uint32_t, 6> link_error_counters{};
    uint32_t config_link_e_d_tov = 0, config_link_r_a_tov = 0;

    // Exchanges by OX_ID (the adapter's exchange id), received exchanges (OX_ID -> S_ID).
    std::map<uint16_t, Dhi23Exchange> exchanges;
    uint16_t next_xid = 0x100;
    std::map<uint16_t, uint32_t> received_exchanges;
    std::vector<fabric::Sequence> held_sequences;  // FCP commands waiting for CLEAR_LA

    Dhi23Faults faults;
    Dhi23Stats stats;
    std::vector<std::string> protocol_errors;
};

}  // namespace sim::corvane
