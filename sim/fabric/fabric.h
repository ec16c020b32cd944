// The Fibre Channel network model shared by the Tavrin and Corvane adapter models: switches
// with their well-known servers, loops, point-to-point links, FCoE forwarders, SCSI targets
// with LUNs, fault injection and capture. Everything runs in the host's virtual time through
// Host::schedule; the model never touches PCI, registers or DMA (the adapter models do that).
//
// How an adapter model attaches (the contract):
//  1. The lab (a test, or the lab file through lab.h) builds the network and creates a
//     HostPort with the adapter's WWPN/WWNN, attached to a switch F_Port, a loop, a
//     point-to-point partner or an FCoE network. The adapter model receives it as a
//     std::shared_ptr<HostPort> and keeps it for its lifetime.
//  2. The model installs a receiver (set_receiver) and a link handler (set_link_handler).
//     Both are called only from host events, never from inside send() or any other call the
//     model makes, so the model may call send() from either of them.
//  3. When the adapter's firmware initialises the link, the model calls enable(); the fabric
//     raises kLinkUp after link_up_delay (and kLinkDown / kLinkUp pairs on later changes).
//     disable() takes the laser down: the fabric treats it as a link failure (implicit logout
//     of every N_Port ID of the link, RSCNs to the other registered ports).
//  4. All frames are FC-2 sequences (sequence.h), sent with send() and routed by D_ID. The
//     port learns its addresses as a real N_Port does: from the FLOGI/FDISC accept (its D_ID),
//     from the loop (LinkInfo::al_pa) or from the point-to-point N_Port-ID exchange. Before
//     FLOGI a port on a switch sends with S_ID 000000, which only the login server answers.
//     Every N_Port ID the fabric has assigned to this link (physical and NPIV) is delivered
//     to the same receiver; demultiplexing by D_ID is the adapter's business.
//  5. Exchanges: the originator chooses OX_ID and sends RX_ID 0xFFFF; the responder's reply
//     carries the same OX_ID, its own RX_ID and F_CTL with the exchange-responder bit. The
//     fabric keeps no exchange state of the host port; targets keep theirs until FCP_RSP or
//     an ABTS (R_CTL 0x81, OX_ID of the exchange), which they answer with BA_ACC.
//  6. FCP (type 0x08), as an initiator sees it: FCP_CMND (R_CTL 0x06) → for writes, the
//     target's FCP_XFER_RDY (R_CTL 0x05, payload: relative offset, burst length) and the
//     initiator's FCP_DATA (R_CTL 0x01, parameter = relative offset, all burst data in one
//     Sequence) → for reads, the target's FCP_DATA sequence → FCP_RSP (R_CTL 0x07) with
//     status, residuals and sense. A target's unsolicited requests (PLOGI, LOGO, RSCN from
//     the fabric controller, ...) arrive at the receiver like any other sequence; the port
//     answers them with send().
//  7. A frame the fabric cannot deliver (no port has the D_ID, the destination's link is
//     down or in another zone, the sender is not logged in to the fabric) is answered with an
//     F_RJT link-control sequence (R_CTL 0xC3, parameter bits 23-16 = reason) after the fabric
//     latency; CT to a well-known server without PLOGI to it gets P_RJT (0xC2, reason 0x16).
//  8. FCoE ports read the FCF table (fcf_table) and pick the forwarder that carries their
//     logins with select_fcf() before sending FLOGI; FCF changes arrive as link events.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "sim/fabric/sequence.h"

namespace sim::fabric {

class Fabric;
class Switch;
class Loop;
class FcoeNetwork;
class Fcf;
class Port;
class HostPort;
class Target;
class Lun;
class Capture;

// A capture's bounds: each frame cut to `snaplen` bytes in the file (its length on the wire kept
// in its record), and no record written that would take the file past `limit_bytes` (0: no
// limit).
struct CaptureLimits {
    uint32_t snaplen = 65535;
    uint64_t limit_bytes = 0;
};

struct CaptureStats {
    uint64_t frames = 0;  // records written
    uint64_t bytes = 0;   // the file's size
    // Frames not written because the file reached its limit, and when the first of them came.
    uint64_t frames_not_written = 0;
    Nanoseconds limit_reached_at = 0;
};
struct FabricImpl;
struct Attachment;

// ---- link state -----------------------------------------------------------------------------

// What the port sees of its attachment once the link is up. kFabric and kPointToPoint are
// both point-to-point at the physical level; they differ in what answers the FLOGI (an F_Port
// sets the F_Port bit in its accept). Models that derive the topology from the FLOGI answer,
// as real firmware does, may ignore the difference here.
enum class Topology : uint8_t {
    kNone,          // not attached, or link down
    kPointToPoint,  // N_Port to N_Port
    kFabric,        // N_Port to a switch F_Port
    kPrivateLoop,   // arbitrated loop without an FL_Port
    kPublicLoop,    // arbitrated loop with an FL_Port (AL_PA 0x00) to a switch
    kFcoe,          // Ethernet link to an FCoE network; virtual links through its FCFs
};

struct LinkInfo {
    bool up = false;
    Topology topology = Topology::kNone;
    unsigned speed_gbps = 0;        // negotiated: the lower of both ends' maximum
    uint8_t al_pa = 0;              // loops: the AL_PA this port acquired
    std::vector<uint8_t> loop_map;  // loops: every AL_PA in loop position order (LILP map),
                                    // the FL_Port's 0x00 first when present
};

enum class LinkEventKind : uint8_t {
    kLinkUp,             // link (or, for FCoE, the Ethernet link) came up; `link` says how
    kLinkDown,           // link lost: every N_Port ID of the link is logged out
    kLoopInitialised,    // a LIP re-initialised the loop while up; new map and AL_PA in `link`
    kFcfFound,           // FCoE: an FCF appeared or became available (fcf_index)
    kFcfLost,            // FCoE: an FCF went away or became unavailable (fcf_index)
    kFcfChanged,         // FCoE: an FCF's advertised parameters changed (fcf_index)
    kClearVirtualLinks,  // FCoE: the FCF cleared the virtual links of `ports` (implicit LOGO)
};

struct LinkEvent {
    LinkEventKind kind = LinkEventKind::kLinkUp;
    LinkInfo link;                // the port's link state after the event
    uint16_t fcf_index = 0xFFFF;  // FCF events
    std::vector<PortId> ports;    // kClearVirtualLinks
};

// One entry of an FCoE port's FCF table, as the forwarder advertises it.
struct FcfRecord {
    uint16_t index = 0;                      // table index the adapter uses to name the FCF
    uint8_t priority = 128;                  // lower is preferred
    uint32_t fc_map = 0x0EFC00;              // 24-bit FC-MAP
    std::array<uint8_t, 512> vlan_bitmap{};  // bit n (byte n/8, bit n%8) = VLAN n usable
    std::array<uint8_t, 6> mac{};            // forwarder MAC address
    Wwn fabric_name = 0;
    Wwn switch_name = 0;
    uint32_t fka_adv_period_ms = 8000;
    bool available = true;  // FIP advertisement 'A' bit
    bool valid = true;      // table entry valid
};

// ---- configuration records --------------------------------------------------------------------

struct SwitchConfig {
    std::string name;          // lab name ("sw1")
    uint8_t domain = 1;        // domain ID (bits 23-16 of the port IDs it assigns)
    Wwn switch_name = 0;       // 0: derived from the domain (10:00:00:00:5e:00:00:dd)
    unsigned port_count = 64;  // F_Ports; port n gets area n
    unsigned port_speed_gbps = 16;
    unsigned npiv_ids_per_port = 255;  // further N_Port IDs per F_Port (FDISC); 0: no NPIV
    uint32_t r_a_tov_ms = 10000;
    uint32_t e_d_tov_ms = 2000;
    uint16_t bb_credit = 16;
    uint8_t bb_sc_n = 0;
    uint8_t priority = 0xFE;    // principal-switch priority; lowest (then name) wins
    bool clean_address = true;  // FLOGI accept: clean-address bit
    uint32_t oui = 0x00005E;    // IEEE company ID in the switch, F_Port and fabric names
    bool fdmi2 = true;          // false: RHBA/RPA/RPRT with FDMI-2 attributes rejected
    // Fabric priority (GFO answer of the management server): supported, and the CS_CTL
    // ranges of the low, medium and high classes.
    bool priority_supported = true;
    std::array<uint8_t, 6> priority_ranges = {0x01, 0x0F, 0x10, 0x2F, 0x30, 0x7F};
    std::string symbolic_name;  // switch symbolic name (RNID / management queries)
    // Fabric-assigned port names: F_Port -> the port name the switch assigns to the N_Port
    // attached there (HostPort::fabric_assigned_port_name); ports not listed get none.
    std::map<unsigned, Wwn> assigned_port_names;
};

struct LoopConfig {
    std::string name;
    unsigned speed_gbps = 4;
};

struct HostPortConfig {
    std::string name;  // lab name ("hba0")
    Wwn wwpn = 0;
    Wwn wwnn = 0;
    unsigned max_speed_gbps = 16;
    uint8_t hard_al_pa = 0;  // loops: preferred AL_PA (0 = take a soft address)
};

// Role of a modelled remote port, as its PRLI accept says.
enum class PortRole : uint8_t { kTarget, kInitiator, kTargetAndInitiator };

// How a LUN number is written in REPORT LUNS (SAM address methods).
enum class LunAddressing : uint8_t {
    kPeripheral,  // 00b: bus 0, LUN in byte 1 (LUN < 256)
    kFlat,        // 01b: 14-bit LUN
    kExtended,    // 11b: extended flat space (the 8-byte form with 0xD2 lead)
};

struct LunConfig {
    uint64_t lun = 0;  // LUN number as the initiator addresses it
    uint32_t block_size = 512;
    uint64_t blocks = 2097152;       // 1 GiB at 512 bytes
    uint8_t peripheral_type = 0x00;  // 0x00 disk, 0x01 tape (INQUIRY byte 0)
    uint8_t protection_type = 0;     // T10 PI type 0 (none), 1, 2 or 3
    LunAddressing addressing = LunAddressing::kPeripheral;
    std::string vendor = "SIMFC";      // 8 characters, space padded on the wire
    std::string product = "RAM DISK";  // 16
    std::string revision = "1.00";     // 4
    std::string serial;                // unit serial number (VPD 0x80); empty: derived
    Wwn naa_id = 0;                    // NAA designator (VPD 0x83); 0: derived
    bool removable = false;
    // Vendor-specific bytes of the standard INQUIRY data from byte 96 on (some arrays
    // announce features there); empty: the data ends at byte 95.
    std::vector<uint8_t> inquiry_vendor_specific;
};

struct TargetConfig {
    std::string name;  // lab name ("tgt07")
    Wwn wwpn = 0;
    Wwn wwnn = 0;
    PortRole role = PortRole::kTarget;
    bool retry = false;                 // FCP-2 retry bit in PRLI (tape-like targets)
    bool confirmed_completion = false;  // FCP_CONF allowed
    uint32_t max_burst = 0;             // XFER_RDY burst length limit; 0: whole transfer
    unsigned max_speed_gbps = 8;
    uint8_t hard_al_pa = 0;
    unsigned queue_depth = 256;             // commands beyond it get TASK SET FULL
    std::string symbolic_node_name;         // RSNN_NN registered at login
    std::string symbolic_port_name;         // RSPN_ID
    bool register_with_name_server = true;  // RFT_ID/RFF_ID/RNN_ID after FLOGI
    bool register_for_rscn = false;         // SCR after FLOGI
    // false: the name server holds node name 0 for the port (GNN_FT, GNN_ID and GA_NXT answer
    // zero), as for a port whose node name never reached it; the port's own logins keep wwnn.
    bool name_server_node_name = true;
    bool fcp = true;  // serves FCP (PRLI type 08, registered for type 08); false: other FC-4s only
    bool ignore_abts = false;  // an ABTS is neither answered nor acted on (the exchange stays)
    std::optional<uint8_t> task_management_code;  // every task-management answer's code
    std::vector<LunConfig> luns;
};

struct FcfConfig {
    uint16_t index = 0;
    uint8_t priority = 128;
    uint32_t fc_map = 0x0EFC00;
    std::vector<uint16_t> vlans = {1002};
    std::array<uint8_t, 6> mac{0x0E, 0xFC, 0x00, 0x00, 0x00, 0x01};
    uint32_t fka_adv_period_ms = 8000;
    bool available = true;
    bool valid = true;
};

// DH-CHAP on the switch side of FC-SP (the authentication peer at FFFFFE).
namespace dhchap {
constexpr uint32_t kHashMd5 = 5;
constexpr uint32_t kHashSha1 = 6;
// DH group identifiers: 0 NULL DH, 1 1024-bit, 2 1280-bit, 3 1536-bit, 4 2048-bit.
}  // namespace dhchap

enum class AuthBehaviour : uint8_t {
    kNormal,         // authenticate correctly
    kWrongResponse,  // the switch's own response (bidirectional) is wrong
    kReject,         // answer AUTH_Negotiate with AUTH_Reject (reject_reason/explanation)
    kRejectReply,    // accept the negotiation, reject the host's reply as failed
    kCollide,        // start its own AUTH_Negotiate towards the port as the port starts one
    kSilent,         // never answer AUTH_ELS
    kZeroDhValue,    // the challenge of a DH group carries an all-zero DH value
    kRepeatMessage,  // each challenge is sent twice, the second before the first is answered
};

struct AuthConfig {
    bool required = false;      // the login server requires authentication after FLOGI
    std::string host_secret;    // secret the host port proves (the switch checks it)
    std::string switch_secret;  // secret the switch proves in bidirectional mode
    Wwn switch_auth_name = 0;   // name the switch uses in AUTH messages; 0: switch name
    std::vector<uint32_t> hashes = {dhchap::kHashSha1, dhchap::kHashMd5};  // preference order
    std::vector<uint32_t> dh_groups = {0, 1, 2, 3, 4};                     // preference order
    // A DH group (1-4) the switch challenges with whatever the port offered, as a switch that
    // ignores the proposal does; -1: one the port offered.
    int challenge_group = -1;
    AuthBehaviour behaviour = AuthBehaviour::kNormal;
    uint8_t reject_reason = 0x01;       // AUTH_Reject reason (01 authentication failure)
    uint8_t reject_explanation = 0x05;  // explanation (05 authentication failed)
};

// ---- fault injection ----------------------------------------------------------------------

enum class FaultAction : uint8_t {
    kDrop,       // the sequence vanishes
    kDelay,      // delivered `delay` later than normal
    kDuplicate,  // delivered twice
    kCorrupt,    // payload byte at corrupt_offset XORed with corrupt_xor (or header d_id
                 // when the payload is shorter)
    kReject,     // not delivered; the fabric answers an ELS with LS_RJT, a CT request with a
                 // CT reject (reason/explanation), anything else with F_RJT (reason)
    kBusy,       // not delivered; answered with F_BSY (R_CTL 0xC5)
};

// Which sequences a rule applies to. Unset fields match anything.
struct FaultMatch {
    std::optional<PortId> s_id;
    std::optional<PortId> d_id;
    std::optional<uint8_t> r_ctl;
    std::optional<uint8_t> type;
    std::optional<uint8_t> els_command;  // ELS requests: payload byte 0
    std::optional<uint16_t> ct_command;  // CT requests: command code
    std::optional<uint8_t> scsi_opcode;  // FCP_CMND: CDB byte 0
    std::optional<bool> reply;           // true: only replies, false: only requests
};

struct FaultRule {
    FaultMatch match;
    FaultAction action = FaultAction::kDrop;
    unsigned count = 1;                        // how many matching sequences it hits (0: unlimited)
    unsigned skip = 0;                         // matching sequences let through first
    Nanoseconds delay = 0;                     // kDelay
    uint8_t reason = lsrjt::kUnableToPerform;  // kReject: LS_RJT / CT / F_RJT reason
    uint8_t explanation = lsrjt::kNoExplanation;  // kReject: explanation
    size_t corrupt_offset = 0;                    // kCorrupt
    uint8_t corrupt_xor = 0xFF;
};

using FaultId = uint32_t;

// Modelled behaviour of a target's FCP service.
enum class TargetMode : uint8_t {
    kNormal,
    kBusy,       // every command completes with SCSI status BUSY (0x08)
    kQueueFull,  // every command completes with TASK SET FULL (0x28)
    kSilent,     // accepts nothing: ELS and FCP requests stay unanswered (exchanges open)
};

// ---- sequence hooks of a host port -----------------------------------------------------------

// What a sequence crossing a host port's link is, as its header, its first payload bytes and
// the request that opened its exchange say.
enum class FrameClass : uint8_t {
    kFcpCmnd,      // R_CTL 06, TYPE 08
    kFcpXferRdy,   // R_CTL 05, TYPE 08
    kFcpData,      // R_CTL 01, TYPE 08 (either direction)
    kFcpRsp,       // R_CTL 07, TYPE 08
    kElsRequest,   // R_CTL 22, TYPE 01, not AUTH_ELS
    kElsReply,     // R_CTL 23, TYPE 01 (LS_ACC / LS_RJT), not to an AUTH_ELS
    kAuthEls,      // AUTH_ELS (command 0x90) and the replies to it
    kCtRequest,    // R_CTL 02, TYPE 20
    kCtReply,      // R_CTL 03, TYPE 20
    kBls,          // basic link services: ABTS, BA_ACC, BA_RJT, NOP
    kLinkControl,  // P_RJT, F_RJT, F_BSY and the other link-control frames
    kOther,        // anything else (other FC-4 types such as NVMe, unknown R_CTL)
};

struct FrameInfo {
    FrameClass frame_class = FrameClass::kOther;
    bool to_host = true;  // inbound (bound for the host port) or outbound (sent by it)
    bool reply = false;   // ELS / CT / BLS reply, or an FCP frame the target sends
    // ELS: the request's command code (of the request a reply answers); CT: the request's
    // command code; FCP: CDB byte 0 of the exchange's FCP_CMND; BLS: the R_CTL. 0 when the
    // request is unknown (sent before the hook was set, or never seen on this link).
    uint16_t command = 0;
};

enum class HookVerdict : uint8_t { kDeliver, kDrop };

// Sees a sequence (which it may rewrite in place) and says whether it goes on.
using SequenceHook = std::function<HookVerdict(Sequence&, const FrameInfo&)>;

// The class of `seq` alone (commands of replies unknown): for tests and tools.
FrameInfo classify_frame(const Sequence& seq, bool to_host);

// ---- name-server and management-server records (for assertions) ------------------------------

struct NameServerEntry {
    PortId port_id = 0;
    Wwn port_name = 0;
    Wwn node_name = 0;
    Wwn fabric_port_name = 0;                 // the F_Port's name
    uint8_t port_type = 0x01;                 // 0x01 N_Port, 0x02 NL_Port
    uint32_t class_of_service = 0x08;         // class 3
    std::array<uint8_t, 32> fc4_types{};      // RFT_ID bitmap, as registered (wire order)
    std::map<uint8_t, uint8_t> fc4_features;  // RFF_ID: type -> feature bits
    std::string symbolic_node_name;           // RSNN_NN
    std::string symbolic_port_name;           // RSPN_ID
    bool registered_for_rscn = false;         // SCR
    uint8_t scr_function = 0;  // SCR registration function (1 fabric, 2 N_Port, 3 full)
    bool is_fc4_type(uint8_t type) const {
        return (fc4_types[(type / 32) * 4 + 3 - (type % 32) / 8] >> (type % 8)) & 1;
    }
};

struct FdmiPort {
    Wwn port_name = 0;
    Wwn hba_id = 0;
    std::map<uint16_t, std::vector<uint8_t>> attributes;  // type -> value bytes as received
    std::vector<uint16_t> order;                          // attribute types in the order sent
};

struct FdmiHba {
    Wwn hba_id = 0;
    std::vector<Wwn> ports;                               // port names of RHBA's port list
    std::map<uint16_t, std::vector<uint8_t>> attributes;  // type -> value bytes as received
    std::vector<uint16_t> order;                          // attribute types in the order sent
};

// One FDMI request the management server answered, in arrival order (for assertions).
struct FdmiRequest {
    uint16_t command = 0;
    Wwn port_name = 0;    // HBA identifier (RHBA, DHBA) or the port named (RPA, RPRT, DPRT)
    uint16_t answer = 0;  // 0x8002 accept, 0x8001 reject
    uint8_t reason = 0;
    uint8_t explanation = 0;
};

// Fault hooks of the FDMI server: each counts down per request it changes.
struct FdmiFaults {
    unsigned rhba_already_registered = 0;    // next RHBAs rejected 09/10 whatever is registered
    unsigned reject_port_registrations = 0;  // next RPA and RPRT requests rejected 09/00
    unsigned reject_fdmi2 =
        0;  // next requests with FDMI-2 attributes rejected as FDMI-1 switches do
};

// ---- network elements -----------------------------------------------------------------------

// Any N_Port or NL_Port the fabric carries: a host port driven by an adapter model, or a port
// the fabric models itself (Target).
class Port {
  public:
    virtual ~Port();
    const std::string& name() const { return name_; }
    Wwn wwpn() const { return wwpn_; }
    Wwn wwnn() const { return wwnn_; }
    // The N_Port ID of the physical port (0 until it has one).
    PortId port_id() const { return port_id_; }
    // Every N_Port ID assigned on this link: the physical one first, then NPIV IDs.
    std::vector<PortId> assigned_ids() const;
    LinkInfo link() const { return link_; }
    bool link_up() const { return link_.up; }
    bool attached() const;
    Fabric& fabric() const { return fabric_; }

  protected:
    Port(Fabric& fabric, std::string name, Wwn wwpn, Wwn wwnn);
    friend class Fabric;
    friend struct FabricImpl;

    Fabric& fabric_;
    std::shared_ptr<bool> fabric_alive_;  // false once the Fabric is gone
    std::string name_;
    Wwn wwpn_;
    Wwn wwnn_;
    PortId port_id_ = 0;
    LinkInfo link_;
    unsigned max_speed_gbps_ = 16;
    uint8_t hard_al_pa_ = 0;
    bool enabled_ = false;
    std::unique_ptr<Attachment> att_;  // the fabric's view of this port's link
};

// The port an adapter model drives. See the contract at the top of this file.
class HostPort : public Port {
  public:
    using Receiver = std::function<void(const Sequence&)>;
    using LinkHandler = std::function<void(const LinkEvent&)>;

    ~HostPort() override;
    void set_receiver(Receiver receiver) { receiver_ = std::move(receiver); }
    void set_link_handler(LinkHandler handler) { link_handler_ = std::move(handler); }

    // The adapter's transmitter on (link initialisation) or off. Idempotent.
    void enable();
    void disable();
    bool enabled() const { return enabled_; }
    // A LIP sent by this port: the loop it is up on re-initialises as for Loop::lip(). False
    // (nothing happens) when the port is not up on a loop.
    bool lip();

    // Hands a sequence to the fabric. Returns false (and sends nothing) when the link is down;
    // otherwise the fabric delivers it, or answers it, after its latency.
    bool send(Sequence sequence);

    // The port name the switch assigns to this port (SwitchConfig::assigned_port_names of its
    // F_Port); 0 when it assigns none or the port is not on a switch F_Port.
    Wwn fabric_assigned_port_name() const;

    // FCoE ports only: the forwarders the port hears, and the one carrying its virtual links.
    std::vector<FcfRecord> fcf_table() const;
    bool select_fcf(uint16_t index);  // false when no valid FCF has that index
    std::optional<uint16_t> selected_fcf() const { return selected_fcf_; }

    // What the fabric counts for this port (tests of adapter models assert on them).
    struct Counters {
        uint64_t sent = 0;
        uint64_t received = 0;
        uint64_t rejected_by_fabric = 0;  // F_RJT / F_BSY answers
        uint64_t link_events = 0;
    };
    const Counters& counters() const { return counters_; }

    // Hooks for tests that play a hostile network: the inbound hook sees every sequence bound
    // for this port just before the receiver does; the outbound hook sees what send() hands
    // to the fabric before the fabric handles it (taps, capture, faults, routing). Either may
    // rewrite the sequence or drop it (kDrop: lost on the wire; send() still returns true).
    // While one is set the port follows the exchanges on its link to name the command of
    // every reply and FCP frame. Empty functions remove them.
    void set_inbound_hook(SequenceHook hook);
    void set_outbound_hook(SequenceHook hook);

  private:
    HostPort(Fabric& fabric, const HostPortConfig& config);
    friend class Fabric;
    friend struct FabricImpl;
    // Runs the hook of one direction, with the exchange bookkeeping; false: drop.
    bool run_hook(Sequence& seq, bool to_host);

    SequenceHook inbound_hook_;
    SequenceHook outbound_hook_;
    std::map<uint64_t, FrameInfo> open_exchanges_;  // (originator, responder, OX_ID) -> request
    Receiver receiver_;
    LinkHandler link_handler_;
    std::optional<uint16_t> selected_fcf_;
    Counters counters_;
};

// A LUN backed by sparse RAM: only blocks ever written take memory, so a lab may declare
// terabytes. Unwritten blocks read as zeros (with valid protection information on PI LUNs).
class Lun {
  public:
    explicit Lun(const LunConfig& config);
    ~Lun();
    const LunConfig& config() const { return config_; }
    uint64_t lun() const { return config_.lun; }
    uint64_t blocks() const { return config_.blocks; }
    uint32_t block_size() const { return config_.block_size; }
    // Direct access for tests (no SCSI semantics): whole blocks.
    void read_blocks(uint64_t lba, uint32_t count, uint8_t* out) const;
    void write_blocks(uint64_t lba, uint32_t count, const uint8_t* data);
    // Blocks that read as zeros again and take no memory (whole chunks are released).
    void deallocate_blocks(uint64_t lba, uint64_t count);
    // The 8-byte protection tuple stored for a block (guard, application tag, reference tag),
    // in wire order; PI LUNs only.
    std::array<uint8_t, 8> protection(uint64_t lba) const;
    size_t allocated_bytes() const;  // RAM in use by written blocks
    // READs with RDPROTECT and WRITEs with WRPROTECT that ended good: a write counts once
    // every tuple it carried passed the checks.
    uint64_t protected_reads() const;
    uint64_t protected_writes() const;

    struct Store;  // storage and reservation state (scsi.cpp)

  private:
    friend class Target;
    friend struct ScsiLogic;
    LunConfig config_;
    std::unique_ptr<Store> store_;
};

// An FC-4 protocol besides FCP that a modelled port serves (NVMe over FC: sim/fabric/nvme).
// The port hands it the PRLI service parameter page of its TYPE, every frame of that TYPE, and
// the end of each initiator's login; the service answers through Target::transmit. Its calls
// run as host events of the port, never inside a call of the service.
class Fc4Service {
  public:
    virtual ~Fc4Service();
    virtual uint8_t type() const = 0;
    virtual uint8_t name_server_features() const = 0;  // RFF_ID feature bits of the type
    // The accept's service parameter page (payload from byte 4) for a PRLI page of this type
    // from `initiator`; nullopt: the PRLI is rejected.
    virtual std::optional<std::vector<uint8_t>> prli(PortId initiator,
                                                     const std::vector<uint8_t>& page) = 0;
    virtual void receive(const Sequence& seq) = 0;
    // An ABTS from `initiator` for exchange `ox_id`: true (BA_ACC with the exchange's RX_ID in
    // `rx_id`) when the service knew it; the exchange is then gone.
    virtual bool abort(PortId initiator, uint16_t ox_id, uint16_t& rx_id) = 0;
    virtual void initiator_gone(PortId initiator) = 0;  // LOGO, PRLO, a new PLOGI
    virtual void link_down() = 0;
};

// A remote N_Port the fabric models: a SCSI target with LUNs, an initiator (PRLI accept
// without the target bit) or both. It logs in to the fabric on its own when its link comes up
// (FLOGI, name-server registrations) and answers ELS and FCP as the standards define.
class Target : public Port {
  public:
    ~Target() override;
    const TargetConfig& config() const { return config_; }
    Lun* lun(uint64_t number);
    std::vector<Lun*> luns();  // every LUN, in the order it was added
    Lun& add_lun(const LunConfig& config);
    void set_mode(TargetMode mode) { mode_ = mode; }
    TargetMode mode() const { return mode_; }
    // Fault hooks: ABTS ignored; every task-management answer carries `code`.
    void set_ignore_abts(bool on) { config_.ignore_abts = on; }
    void set_task_management_code(std::optional<uint8_t> code) {
        config_.task_management_code = code;
    }
    // Power-on or reset: every initiator sees a unit attention (29/00) on its next command.
    void power_on_reset();
    // The LUN's vendor-specific INQUIRY bytes change (a firmware update, a feature turned on):
    // every logged-in initiator sees INQUIRY DATA HAS CHANGED (3F/03) on its next command to it.
    void change_inquiry_vendor_specific(uint64_t lun, std::vector<uint8_t> bytes);

    // Login state as the target keeps it, per initiator N_Port ID.
    bool logged_in(PortId initiator) const;          // PLOGI
    bool process_logged_in(PortId initiator) const;  // PRLI (FCP image pair)
    // FCP exchanges open at the target (commands without FCP_RSP yet).
    size_t open_exchanges() const;

    // Unsolicited requests from this target towards `to` (a host port's N_Port ID). The
    // answer is consumed by the target (LS_ACC/LS_RJT/BA_ACC).
    void send_plogi(PortId to);
    void send_logo(PortId to);
    void send_prlo(PortId to);
    void send_adisc(PortId to);
    void send_pdisc(PortId to);
    // Further requests with their standard payloads: PRLI (FCP, target function), ECHO of
    // `length` bytes in all, RTV, RLS (for the target's own N_Port ID), RPS (by port name, or
    // for this N_Port when `port_name` is 0), RPL, RNID (node identification `format`), RNFT,
    // LIRR (registration `function`) and BEACON (`operation` 1 on, 2 off, `duration` seconds).
    void send_prli(PortId to);
    void send_echo(PortId to, size_t length = 2048);
    void send_rtv(PortId to);
    void send_rls(PortId to);
    void send_rps(PortId to, Wwn port_name = 0);
    void send_rpl(PortId to, uint16_t max_size = 0, uint32_t index = 0);
    void send_rnid(PortId to, uint8_t format = 0xDF);
    void send_rnft(PortId to, uint16_t max_length = 0, uint8_t index = 0);
    void send_lirr(PortId to, uint8_t function = 1);
    void send_beacon(PortId to, uint8_t operation = 1, uint16_t duration = 0);
    // The answers to this target's own requests (ELS replies, and BA_ACC / BA_RJT to its
    // ABTS, whose command is 0), in the order they arrived.
    struct Answer {
        uint8_t command = 0;
        PortId from = 0;
        uint8_t r_ctl = 0;
        std::vector<uint8_t> payload;
    };
    const std::vector<Answer>& answers() const;
    // ABTS for every open exchange with `initiator` (commands a silent target holds).
    void abort_open_exchanges(PortId initiator);

    // Further FC-4 services (one per TYPE); the port keeps them for its lifetime.
    void add_service(std::shared_ptr<Fc4Service> service);
    Fc4Service* service(uint8_t type) const;
    // Sends a sequence from this port after the target latency (dropped when the link is down
    // by then); new_exchange_id() gives an RX_ID or OX_ID of the port's own.
    void transmit(Sequence sequence);
    uint16_t new_exchange_id();
    // ABTS from this port, the responder, for the exchange OX_ID / RX_ID with `to`.
    void send_abts(PortId to, uint16_t ox_id, uint16_t rx_id);

    // Counters for assertions.
    struct Counters {
        uint64_t commands = 0;  // FCP_CMND received
        uint64_t blocks_read = 0;
        uint64_t blocks_written = 0;
        uint64_t els_received = 0;
        uint64_t abts_received = 0;
    };
    const Counters& counters() const { return counters_; }

  private:
    Target(Fabric& fabric, const TargetConfig& config);
    friend class Fabric;
    friend struct FabricImpl;
    friend struct TargetLogic;
    friend struct ScsiLogic;
    struct State;

    TargetConfig config_;
    TargetMode mode_ = TargetMode::kNormal;
    std::vector<std::unique_ptr<Lun>> luns_;
    std::vector<std::shared_ptr<Fc4Service>> services_;
    std::unique_ptr<State> state_;
    Counters counters_;
};

// One switch: domain, F_Ports, and its share of the fabric's well-known servers.
class Switch {
  public:
    ~Switch();
    const SwitchConfig& config() const { return config_; }
    const std::string& name() const { return config_.name; }
    uint8_t domain() const { return config_.domain; }
    Wwn switch_name() const { return switch_name_; }
    Wwn fabric_port_name(unsigned port) const;  // F_Port names: 20:pp:<switch name low 6>
    // Fabric name: the principal switch's name among the switches joined by ISLs.
    Wwn fabric_name() const;

    // FC-SP on this switch's login server.
    void set_auth(const AuthConfig& config) { auth_ = config; }
    const AuthConfig& auth() const { return auth_; }

    // Named fault hooks of the switch's services.
    void set_name_server_silent(bool silent) { ns_silent_ = silent; }   // FFFFFC never answers
    void set_login_server_silent(bool silent) { ls_silent_ = silent; }  // FFFFFE never answers
    void set_management_server_silent(bool silent) { ms_silent_ = silent; }
    FdmiFaults& fdmi_faults() { return fdmi_faults_; }
    // GPSC operating-speed word of F_Port `port` in place of its link speed's code.
    void set_gpsc_speed_word(unsigned port, uint16_t word) { gpsc_words_[port] = word; }

  private:
    Switch(Fabric& fabric, const SwitchConfig& config);
    friend class Fabric;
    friend struct FabricImpl;

    Fabric& fabric_;
    SwitchConfig config_;
    Wwn switch_name_;
    AuthConfig auth_;
    bool ns_silent_ = false;
    bool ls_silent_ = false;
    bool ms_silent_ = false;
    FdmiFaults fdmi_faults_;
    std::map<unsigned, uint16_t> gpsc_words_;
};

// An arbitrated loop, private or, once attached to a switch, public behind an FL_Port.
class Loop {
  public:
    ~Loop();
    const std::string& name() const { return config_.name; }
    // Re-initialises the loop (LIP): AL_PAs are kept where possible, every port sees
    // kLoopInitialised, and on a public loop the FL_Port sends FAN to its logged-in ports.
    void lip();
    std::vector<uint8_t> loop_map() const;
    bool is_public() const { return fl_switch_ != nullptr; }

  private:
    Loop(Fabric& fabric, const LoopConfig& config);
    friend class Fabric;
    friend struct FabricImpl;

    Fabric& fabric_;
    LoopConfig config_;
    Switch* fl_switch_ = nullptr;
    unsigned fl_port_ = 0;
};

// One FCoE forwarder: the FCoE face of a switch, advertised on an FCoE network.
class Fcf {
  public:
    const FcfRecord& record() const { return record_; }
    Switch& owner() const { return *switch_; }
    // Changes raise the matching link events on every port of the network.
    void set_available(bool available);   // kFcfFound / kFcfLost
    void set_valid(bool valid);           // kFcfFound / kFcfLost
    void set_priority(uint8_t priority);  // kFcfChanged
    void set_fc_map(uint32_t fc_map);     // kFcfChanged
    // Clear virtual link: the given N_Port IDs (all of a port when empty) are logged out.
    void clear_virtual_links(HostPort& port, std::vector<PortId> ids = {});

  private:
    Fcf(FcoeNetwork& network, Switch& sw, const FcfConfig& config);
    friend class Fabric;
    friend class FcoeNetwork;
    friend struct FabricImpl;

    FcoeNetwork& network_;
    Switch* switch_;
    FcfRecord record_;
};

// An Ethernet segment on which FCFs advertise themselves to FCoE host ports.
class FcoeNetwork {
  public:
    ~FcoeNetwork();
    const std::string& name() const { return name_; }
    Fcf& add_fcf(Switch& sw, const FcfConfig& config);
    Fcf* fcf(uint16_t index);
    std::vector<Fcf*> fcfs() const;
    void remove_fcf(uint16_t index);  // kFcfLost; its virtual links are logged out

  private:
    FcoeNetwork(Fabric& fabric, std::string name);
    friend class Fabric;
    friend class Fcf;
    friend struct FabricImpl;

    Fabric& fabric_;
    std::string name_;
    std::vector<std::unique_ptr<Fcf>> fcfs_;
};

// Zoning: when any zone is defined, the name server shows a port only the ports that share a
// zone with it, and frames between ports that share none are answered with F_RJT.
struct Zone {
    std::string name;
    std::vector<Wwn> members;  // port names
};

struct FabricConfig {
    Nanoseconds latency = 2 * kMicrosecond;           // per sequence, sender to receiver
    Nanoseconds service_latency = 20 * kMicrosecond;  // well-known server processing
    Nanoseconds link_up_delay = 500 * kMicrosecond;   // enable() / attach to kLinkUp
    Nanoseconds target_latency = 10 * kMicrosecond;   // target command processing
};

// ---- the network ----------------------------------------------------------------------------

class Fabric {
  public:
    explicit Fabric(Host& host, FabricConfig config = {});
    ~Fabric();
    Fabric(const Fabric&) = delete;
    Fabric& operator=(const Fabric&) = delete;

    Host& host() const { return host_; }
    const FabricConfig& config() const { return config_; }

    // Building. Names must be unique per kind; lookups return nullptr for unknown names.
    Switch& add_switch(const SwitchConfig& config);
    Loop& add_loop(const LoopConfig& config);
    FcoeNetwork& add_fcoe_network(const std::string& name);
    std::shared_ptr<HostPort> add_host_port(const HostPortConfig& config);
    Target& add_target(const TargetConfig& config);

    Switch* find_switch(const std::string& name);
    Loop* find_loop(const std::string& name);
    FcoeNetwork* find_fcoe_network(const std::string& name);
    std::shared_ptr<HostPort> find_host_port(const std::string& name);
    Target* find_target(const std::string& name);
    Port* find_port(PortId id);  // by any assigned N_Port ID
    Port* find_port_by_wwpn(Wwn wwpn);
    std::vector<Target*> targets();
    // The FCP targets `port` reaches now: its link and theirs up, on its loop, its
    // point-to-point partner, or logged in to its fabric and zoned with it (the port's fabric
    // login authenticated where the switch requires FC-SP). The LUNs they hold are what the
    // network presents to the port.
    std::vector<Target*> targets_presented_to(Port& port);

    // Topology. Attaching connects the cable; the link comes up after link_up_delay when the
    // port is enabled (targets always are). Detaching pulls it: link down, implicit logout,
    // RSCNs. A port is attached to one thing at a time; attach() moves it.
    void connect_switches(Switch& a, Switch& b);  // ISL; domains must differ
    void disconnect_switches(Switch& a, Switch& b);
    void attach(Port& port, Switch& sw, int f_port = -1);  // -1: lowest free F_Port
    void attach(Port& port, Loop& loop);
    void attach(HostPort& port, FcoeNetwork& network);
    void connect_point_to_point(Port& a, Port& b);
    void attach_loop(Loop& loop, Switch& sw, int f_port = -1);  // the loop's FL_Port
    void detach(Port& port);

    // A target that goes away and comes back: disappear() detaches it (remembering where),
    // reappear() reattaches it there; with new_port = true it is given the next free F_Port
    // of the same switch, so it logs in again with a new N_Port ID under the same port name.
    void disappear(Target& target);
    void reappear(Target& target, bool new_port = false);

    // Zoning. set_zones() activates a zone set (empty: zoning off) and sends RSCN.
    void set_zones(std::vector<Zone> zones);
    const std::vector<Zone>& zones() const;

    // Fault injection on any sequence the fabric carries.
    FaultId add_fault(const FaultRule& rule);
    void remove_fault(FaultId id);
    void clear_faults();
    unsigned fault_hits(FaultId id) const;  // how many sequences the rule has hit

    // Unsolicited traffic from the fabric towards a port (N_Port ID `to`). `from_port` is the
    // S_ID; the fabric's well-known servers use their addresses.
    void send_rscn(const std::vector<uint32_t>& pages, PortId to);  // pages: format<<24|addr
    // The same pages from the fabric controller to every port registered for fabric-detected
    // changes (SCR functions 1 and 3), on every switch.
    void send_rscn_to_registered(const std::vector<uint32_t>& pages);
    void send_rdp(PortId to);  // RDP request from the F_Port (FFFFFE)
    void send_rlir(PortId to, uint8_t incident_qualifier = 0x00, uint8_t incident_code = 0x02);
    void send_evfp(PortId to);  // EVFP from the F_Port
    // A link-service request of any `command` from the F_Port (4 bytes: the command, zeros).
    void send_els(PortId to, uint8_t command);
    // ABTS from the F_Port for the last request the fabric sent to `to` (false when none): the
    // request's OX_ID, RX_ID unassigned.
    bool abort_last_request(PortId to);
    void send_fabric_logo(PortId to);       // LOGO from FFFFFE: the fabric logs the port out
    void send_name_server_logo(PortId to);  // LOGO from FFFFFC: the name-server login ends
    void start_authentication(PortId to);   // AUTH_Negotiate from the switch side
    // DH-CHAP state of the fabric login of `id`: kNotRequired when the login asked for no FC-SP
    // or its switch requires none.
    enum class AuthState : uint8_t { kNotRequired, kAuthenticated, kNotAuthenticated };
    AuthState auth_state(PortId id);
    // Delivers any sequence as if the fabric carried it from its S_ID (tests of unsolicited
    // paths with hand-made payloads) to `to`, or to the port that holds its D_ID. False when
    // there is no such port or its link is down.
    bool inject(Sequence sequence, Port* to = nullptr);

    // Observation. A tap sees every sequence the fabric accepts from a sender, before faults.
    using Tap = std::function<void(const Sequence&)>;
    void add_tap(Tap tap);
    // False when the file cannot be opened. Stopping returns what was written.
    bool start_capture(const std::string& pcap_path, const CaptureLimits& limits = {});
    CaptureStats stop_capture();

    // Fabric-service state for assertions (across all switches of the fabric of `sw`, or of
    // the first switch when null).
    const NameServerEntry* name_server_entry(PortId id, const Switch* sw = nullptr) const;
    std::vector<NameServerEntry> name_server_entries(const Switch* sw = nullptr) const;
    const FdmiHba* fdmi_hba(Wwn hba_id) const;
    const FdmiPort* fdmi_port(Wwn port_name) const;
    const std::vector<FdmiRequest>& fdmi_requests() const;
    // Sequences the fabric controller sent as RSCN, in order (for assertions).
    struct RscnRecord {
        PortId to;
        std::vector<uint32_t> pages;
        Nanoseconds time;
    };
    const std::vector<RscnRecord>& rscn_log() const;

    // Internal state, shared by the service implementations.
    FabricImpl& impl() { return *impl_; }

  private:
    Host& host_;
    FabricConfig config_;
    std::unique_ptr<FabricImpl> impl_;
};

// The NAA designator a LUN reports in its device identification page (VPD 0x83).
Wwn lun_designator(const Target& target, const Lun& lun);

// Deterministic WWNs for labs: 21:00:00:00:5e:nn:nn:nn (port names), 20:00:... (node names).
constexpr Wwn make_wwpn(uint32_t n) {
    return 0x2100'0000'5e00'0000ull | (n & 0xFFFFFF);
}
constexpr Wwn make_wwnn(uint32_t n) {
    return 0x2000'0000'5e00'0000ull | (n & 0xFFFFFF);
}

}  // namespace sim::fabric
