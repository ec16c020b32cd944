// The inspectable state of a simulated DHI-4 adapter: its configuration, the queues the driver
// created, the resources it registered, the exchanges in flight and the fault plan. Plain
// records only; the behaviour that changes them lives in the dhi4_*.cpp files.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "sim/corvane/shared.h"

namespace sim::corvane {

// What the adapter and its firmware are. Every field has the value of an ordinary FC adapter
// on interface type 2; a test changes only what it is about.
struct Dhi4Config {
    // PCI identity.
    uint16_t vendor_id = 0x10DF;
    uint16_t device_id = 0xE200;
    uint16_t subsystem_vendor_id = 0x10DF;
    uint16_t subsystem_id = 0xE200;
    uint8_t revision = 0x10;
    uint8_t if_type = 2;    // 0, 2 or 6
    uint8_t dhi_level = 4;  // scratch-pad DHI level
    uint8_t chip_type = 0;
    unsigned msix_vectors = 32;

    // Identity of the port (wire order).
    std::array<uint8_t, 8> wwpn{0x10, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
    std::array<uint8_t, 8> wwnn{0x20, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01};

    // READ_REV.
    bool fcoe = false;
    uint8_t dcbx_mode = 0;
    uint32_t hw_revision1 = 0x00000002;
    uint32_t hw_revision2 = 0x00000000;
    std::string firmware_name = "DHI4 12.0.193.1";

    // READ_CONFIG.
    bool resource_extents = false;
    uint8_t link_number = 0;
    bool link_number_valid = true;
    uint8_t trunk_config = 0;
    uint16_t configured_link_speed = 0;       // 0 none, 0xFFFF suppressed
    uint32_t bb_credit = 0x00000000;          // BBSCN bits 0-3, max 4-7, min 8-11
    uint32_t link_capabilities = 0x00000780;  // up to 32 Gb/s (bit 10)
    uint16_t xri_base = 0, xri_count = 512;
    uint16_t rpi_base = 0, rpi_count = 512;
    uint16_t vpi_base = 0, vpi_count = 64;
    uint16_t vfi_base = 0, vfi_count = 16;
    uint16_t fcfi_count = 16, rq_count = 16, eq_count = 32, wq_count = 64, cq_count = 64;
    // Extent geometry per resource type (XRI, RPI, VPI, VFI) when resource_extents is on.
    uint16_t extent_size = 64;
    uint16_t extent_count = 8;

    // REQUEST_FEATURES: bits the firmware grants (1 NPIV, 2 protection information, 4, 8,
    // 11 performance hints, 14).
    uint32_t supported_features = 0x00004916;

    // GET_DHI4_PARAMETERS.
    uint8_t dhi_revision = 1;
    uint8_t cq_version = 0, mq_version = 1, wq_version = 1, rq_version = 1;
    bool eq_auto_valid = false, cq_auto_valid = false;
    bool phoff = false, phon = false, phwq = false, vfa = false;
    bool xecb = false, mdsd = false, nvme = false, xib = false;
    uint16_t phys_xri_max = 0, phys_rpi_max = 0, phys_vpi_max = 0, phys_vfi_max = 0;

    // QUERY_FW_CONFIG.
    uint32_t config_number = 1, asic_revision = 0x0B, physical_port = 0;
    uint32_t function_mode = 0, chute0_mode = 0, chute1_mode = 0;

    // Non-volatile regions returned by DUMP type 2 (empty: length 0).
    std::vector<uint8_t> vpd;  // region 14
    std::vector<uint8_t> region22;
    std::vector<uint8_t> region23;
    std::vector<uint8_t> region32;     // non-volatile WWPN, 8 bytes
    std::vector<uint8_t> vendor_data;  // READ_VENDOR_DATA; empty: the command fails
    // Named objects for COMMON_READ_OBJECT ("/driver/auth.cfg"); absent: not found.
    std::map<std::string, std::vector<uint8_t>> objects;
    // SFP pages for DUMP type 3 (256 bytes each; empty: zeroes).
    std::vector<uint8_t> sfp_a0, sfp_a2;
    bool set_feature_mdsd = false;  // COMMON_SET_FEATURE 18 accepted
    bool set_feature_uer = false;   // COMMON_SET_FEATURE 16 accepted
    uint16_t ue_to_ready_poll_ms = 30000, ue_to_soft_reset_ms = 10000;

    // Queue identifiers handed out by the create commands start here (distinct per kind so a
    // driver that mixes them up is caught).
    uint16_t eq_id_base = 2, cq_id_base = 16, mq_id_base = 5, wq_id_base = 100, rq_id_base = 200;

    // Link.
    bool fec = false;              // READ_LNK_STAT reports FEC counters (word 1 bit 29)
    uint8_t link_speed_gbps = 16;  // speed reported on link up
    uint8_t max_link_speed_gbps = 32;

    // Timing (virtual).
    Nanoseconds power_on_time = 1 * kMillisecond;  // attach to ready
    Nanoseconds reset_time = 2 * kMillisecond;     // port initialise / soft reset to ready
    Nanoseconds recovery_time = 2 * kSecond;       // semaphore 0xE before the recovery reset
    Nanoseconds bmbx_latency = 5 * kMicrosecond;
    Nanoseconds mailbox_latency = 10 * kMicrosecond;
    Nanoseconds wqe_latency = 2 * kMicrosecond;
    Nanoseconds abts_time = 100 * kMicrosecond;  // abort on the wire to XRI aborted

    // IFType 6: CREATE_WQ grants direct packet push when the driver asks for it.
    bool direct_packet_push = false;
};

// A queue ring in host memory, described by its pages.
struct Dhi4Ring {
    std::vector<uint64_t> pages;
    uint32_t page_size = 4096;
    uint32_t entry_size = 0;
    uint32_t entries = 0;
    uint64_t address(uint32_t index) const {
        uint64_t offset = uint64_t(index) * entry_size;
        return pages[offset / page_size] + offset % page_size;
    }
    bool valid() const {
        return entries != 0 && uint64_t(entries) * entry_size <= uint64_t(pages.size()) * page_size;
    }
};

struct Dhi4Eq {
    uint16_t id = 0;
    Dhi4Ring ring;
    bool auto_valid = false;
    bool phase = true;        // valid-bit value written in auto-valid mode
    uint32_t put = 0;         // next entry the adapter writes
    uint32_t unconsumed = 0;  // written and not yet released by a doorbell count
    bool armed = false;
    bool interrupt_pending = false;  // signalled, not yet cleared (INTx)
    bool overflowed = false;
    uint32_t delay_multiplier = 0;
    unsigned vector = 0;
    uint64_t entries_written = 0;
    uint64_t interrupts = 0;
};

struct Dhi4Cq {
    uint16_t id = 0;
    Dhi4Ring ring;
    uint16_t eq_id = 0;
    uint8_t version = 0;
    bool auto_valid = false;
    bool phase = true;
    bool event = true;  // EQEs are generated
    uint32_t put = 0;
    uint32_t unconsumed = 0;
    bool armed = false;
    uint64_t entries_written = 0;
    uint64_t overflows = 0;  // entries lost because the ring was full
};

struct Dhi4Mq {
    uint16_t id = 0;
    Dhi4Ring ring;
    uint16_t cq_id = 0;
    bool extended = false;
    uint8_t version = 0;
    uint32_t async_events = 0;  // bit n: asynchronous events of code n are delivered
    uint32_t get = 0;           // next entry the adapter reads
    uint32_t posted = 0;        // doorbelled, not yet taken
    bool executing = false;
    // Created without its valid bit: the MQ only carries asynchronous events to its CQ, takes
    // no command, and its ring memory (which may share a page with other queues) is never
    // written.
    bool events_only = false;
};

struct Dhi4Wq {
    uint16_t id = 0;
    Dhi4Ring ring;
    uint16_t cq_id = 0;
    uint8_t version = 0;
    bool dpp = false;    // direct packet push granted
    uint8_t dpp_id = 0;  // its window in BAR 2
    std::array<uint8_t, 128> dpp_window{};
    std::deque<std::array<uint8_t, 128>> dpp_entries;  // pushed WQEs not yet executed
    uint32_t get = 0;
    uint32_t posted = 0;
    bool scheduled = false;
    uint64_t consumed = 0;
};

struct Dhi4Rq {
    uint16_t id = 0;
    Dhi4Ring ring;
    uint16_t cq_id = 0;
    uint8_t version = 0;
    uint32_t buffer_size = 0;
    uint32_t get = 0;
    uint32_t posted = 0;  // buffers the driver has made available
    bool header = false;  // frame header buffers (<= 128 bytes)
    int data_rq = -1;     // index in Dhi4State::rqs of the paired payload RQ
};

struct Dhi4SglPages {
    uint64_t page0 = 0;
    uint64_t page1 = 0;
};

struct Dhi4Fcfi {
    uint16_t fcfi = 0;
    uint16_t fcf_index = 0;
    std::array<uint16_t, 4> rq_ids{};
    uint32_t vlan_word = 0;
};

struct Dhi4Vfi {
    uint16_t vfi = 0;
    uint16_t fcfi = 0;
    uint16_t vpi = 0;
    bool initialized = false;
    bool registered = false;
    uint32_t nport_id = 0;
    std::array<uint8_t, 8> wwpn{};
    uint32_t e_d_tov = 0;
    uint32_t r_a_tov = 0;
    std::array<uint8_t, 112> service_parameters{};
};

struct Dhi4Vpi {
    uint16_t vpi = 0;
    uint16_t vfi = 0;
    bool initialized = false;
    bool registered = false;
    uint32_t nport_id = 0;
    std::array<uint8_t, 8> wwpn{};
};

struct Dhi4Rpi {
    uint16_t rpi = 0;
    uint32_t did = 0;
    uint16_t vpi = 0;
    bool resumed = false;
    uint32_t resume_tag = 0;
    std::array<uint8_t, 112> service_parameters{};
};

// One scatter-gather entry as the adapter read it from an SGL.
using Dhi4Sge = DmaSegment;

enum class Dhi4ExchangeKind { Fcp, ElsRequest, CtRequest, Abort, TargetReceive, Nvme, NvmeLs };

// A protection seed entry of an SGL: where it stood and its 16 bytes as read.
struct Dhi4SeedSge {
    size_t index = 0;
    std::array<uint8_t, 16> raw{};
};

// Protection information the adapter carries for an FCP exchange: on writes it inserts a tuple
// (guard, application tag 0, reference tag counting up from the seed's) after each 512-byte
// block of host data; on reads it takes the wire image, checks each tuple and writes only the
// blocks to host memory.
struct Dhi4Protection {
    bool insert = false;  // write; otherwise read (strip)
    bool check = false;   // read: guard and reference tag checked
    uint32_t reference_tag = 0;
    uint32_t host_bytes = 0;
    std::vector<uint8_t> wire;  // write: built at the first transfer-ready; read: as received
    bool built = false;
};

// An exchange the adapter has open on behalf of a WQE it is executing.
struct Dhi4Exchange : FcExchange {
    Dhi4ExchangeKind kind = Dhi4ExchangeKind::Fcp;
    uint16_t xri = 0;
    uint16_t request_tag = 0;
    uint16_t wq_id = 0;
    uint16_t cq_id = 0;
    uint8_t command = 0;
    uint32_t abort_tag = 0;
    uint16_t rpi = 0xFFFF;  // FCP and CT: the login the exchange runs on
    bool aborted = false;
    EventId timer = 0;
    std::vector<Dhi4SeedSge> seeds;    // protection seed entries of the SGL
    std::optional<Dhi4Protection> pi;  // FCP: protection information carried
};

// The fault plan: what the firmware is told to do wrong. See README.md for every hook.
using Dhi4MailboxFault = MailboxFault;

// A WQE command (byte of word 10 bits 8-15) ended with a local reject instead of being executed.
struct Dhi4LocalRejectFault {
    uint8_t command = 0;
    uint32_t local_error = 0;  // word 2 of the completion (statLocalError)
    unsigned count = 1;
    unsigned skip = 0;  // WQEs of the command executed normally first
};

struct Dhi4Faults {
    std::vector<Dhi4MailboxFault> mailbox;
    std::vector<Dhi4LocalRejectFault> local_rejects;
    unsigned drop_work_completions = 0;         // next N WQE completions are never posted
    Nanoseconds work_completion_delay = 0;      // every WQE completion is posted this much later
    unsigned drop_eqes = 0;                     // next N EQ entries (and their interrupts) are lost
    bool suppress_wqe_release = false;          // WQEC requests are ignored
    bool eq_overflow_next = false;              // the next EQ entry is an overflow indication
    unsigned rq_full_next = 0;                  // next N received frames find the RQ full
    bool no_xb_on_abort = false;                // aborted exchanges complete without XB
    bool unresponsive_target_on_abort = false;  // XRI aborted status 3 / byte 4 = 2
    // An abort's own completion comes after the XRI-aborted entries of the exchanges it
    // aborted (and after their completions), instead of right after their completions.
    bool abort_completion_after_xri_aborted = false;
    // READ_FCF_TABLE of the record with index K names V as the next index, whatever follows it
    // (a table whose links repeat an index, as a confused firmware's would).
    std::map<uint16_t, uint16_t> fcf_next_index;

    // Helpers that add one mailbox fault.
    void fail_mailbox(uint8_t code, uint16_t status, unsigned count = 1, unsigned skip = 0);
    void fail_subsystem(uint16_t word, uint8_t status, uint8_t additional = 0, unsigned count = 1,
                        unsigned skip = 0);
    void hang_mailbox(uint8_t code, unsigned count = 1, unsigned skip = 0);
    void hang_subsystem(uint16_t word, unsigned count = 1, unsigned skip = 0);
    void consume_only_mailbox(uint8_t code, unsigned count = 1);
    void delay_mailbox(uint8_t code, Nanoseconds delay, unsigned count = 1);
    // The next count WQEs of command (after skip of them) complete with status 3 (local reject)
    // and local_error, without reaching the wire.
    void reject_wqe(uint8_t command, uint32_t local_error, unsigned count = 1, unsigned skip = 0);
};

// Counters and records a test reads after a run.
struct Dhi4Stats {
    uint64_t bmbx_commands = 0;
    uint64_t mq_commands = 0;
    uint64_t wqes = 0;
    uint64_t work_completions = 0;
    uint64_t wqe_releases = 0;
    uint64_t frames_received = 0;
    uint64_t frames_dropped = 0;  // no FCFI, no RQ buffer, unknown exchange
    uint64_t sequences_sent = 0;
    uint64_t interrupts = 0;
    uint64_t async_events = 0;
    uint64_t resets = 0;
    uint64_t writes_after_removal = 0;  // register writes that reached a removed function
    uint64_t protected_writes = 0;      // FCP writes with tuples inserted that ended good
    uint64_t protected_reads = 0;       // FCP reads whose tuples passed the checks
    uint64_t protection_errors = 0;     // FCP reads that failed a tuple check
    uint64_t nvme_commands = 0;         // FC-NVMe command WQEs sent
    uint64_t nvme_optimised = 0;        // FC-NVMe commands ended with an optimised good entry
    uint64_t fcf_table_reads = 0;       // READ_FCF_TABLE commands answered
};

}  // namespace sim::corvane
