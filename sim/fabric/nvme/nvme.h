// NVMe over Fibre Channel on the fabric model: remote N_Ports that answer an FC-NVMe PRLI and
// carry NVM subsystems (controllers, RAM-backed namespaces) and discovery subsystems behind
// them. A port serves the FC-NVMe link services (Create Association, Create I/O Connection,
// Disconnect), the command transport (CMD IU, XFER_RDY, DATA, RSP and ERSP), the Fabrics and
// admin commands, keep-alive, the NVM I/O commands with reservations, and fault hooks.
// It is an FC-4 service of a modelled Target (fabric.h): logins, ADISC, RSCN and port loss are
// the Target's; attach it, make it disappear or reappear through the Fabric as any target.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/fabric/fabric.h"

namespace sim::fabric::nvme {

// The well-known NQN of discovery subsystems.
inline const std::string kDiscoveryNqn = "nqn.2014-08.org.nvmexpress.discovery";

// ---- configuration -------------------------------------------------------------------------

struct NamespaceConfig {
    uint32_t nsid = 1;
    uint64_t blocks = 262144;   // NSZE = NCAP
    uint32_t block_size = 512;  // 512 (LBA format 0) or 4096 (LBA format 1)
    uint8_t dps = 0;            // end-to-end protection settings (Identify Namespace byte 29)
    // Reservation capabilities (byte 31): bit 0 persist through power loss, bits 1-6 the
    // reservation types 1-6, bit 7 ignore existing key.
    uint8_t rescap = 0xFF;
    std::array<uint8_t, 16> nguid{};  // reported as given (zero: none)
    uint64_t eui64 = 0;               // reported as given (0: none)
};

// An extra record of a discovery log (referrals, other transports, more records than a host
// reads). Fields as the log entry defines them.
struct DiscoveryEntry {
    uint8_t trtype = 2;   // 2 Fibre Channel, 3 TCP, 1 RDMA
    uint8_t adrfam = 4;   // 4 Fibre Channel, 1 IPv4
    uint8_t subtype = 2;  // 1 referral, 2 NVM subsystem
    uint16_t portid = 1;
    uint16_t cntlid = 0xFFFF;
    uint16_t asqsz = 32;
    std::string trsvcid = "none";
    std::string subnqn;
    std::string traddr;
};

struct SubsystemConfig {
    std::string nqn;         // kDiscoveryNqn (or any NQN) with discovery = true
    bool discovery = false;  // a discovery subsystem: no namespaces, the discovery log page
    // Identify Controller.
    uint16_t vid = 0;
    uint16_t ssvid = 0;
    std::string serial;  // empty: derived from the port name
    std::string model = "SIMFC NVME";
    std::string firmware = "1.0";
    uint32_t oui = 0x00005E;
    uint8_t mdts = 5;         // 2^mdts minimum pages per transfer; 0: no limit
    uint16_t oncs = 0x0024;   // optional NVM commands: bit 2 DSM, bit 5 reservations
    bool write_cache = true;  // VWC present
    uint8_t lpa = 0x01;       // log page attributes: SMART per namespace
    uint8_t npss = 2;         // power states 0..npss
    uint32_t nn = 0;          // Number of Namespaces; 0: the highest configured NSID
    uint16_t kas = 1;         // keep-alive granularity in 100 ms units
    // Controller properties.
    uint16_t mqes = 127;       // CAP.MQES (0-based)
    uint8_t cap_timeout = 20;  // CAP.TO in 500 ms units
    uint8_t mpsmin = 0;
    Nanoseconds ready_delay = 1 * kMillisecond;  // CC.EN change to CSTS.RDY following it
    uint16_t max_io_queues = 16;                 // the most I/O queues a controller grants
    uint16_t max_controllers = 16;
    // SMART / health log.
    uint16_t composite_temperature = 310;  // kelvin
    uint8_t percentage_used = 3;
    // Completion timing: commands complete this long after they arrive (the queue-full test
    // keeps commands outstanding with it).
    Nanoseconds command_latency = 10 * kMicrosecond;
    std::vector<NamespaceConfig> namespaces;
    // Discovery subsystems: list every NVM subsystem of every NVMe port of the fabric, then
    // the extra records.
    bool list_fabric_subsystems = true;
    std::vector<DiscoveryEntry> extra_entries;
};

struct NvmePortConfig {
    TargetConfig port;  // name, names, speed, registration; fcp false unless LUNs are given
    // PRLI accept service parameters: target, initiator and discovery service functions.
    bool target = true;
    bool initiator = false;
    std::optional<bool> discovery;  // unset: set when a subsystem is a discovery subsystem
    uint16_t portid = 1;            // the NVMe port id in discovery log records
    std::vector<SubsystemConfig> subsystems;
};

// ---- runtime records (for tests and the lab) ---------------------------------------------------

// A registrant of a namespace's reservation.
struct Registrant {
    std::array<uint8_t, 16> host_id{};
    uint16_t cntlid = 0;
    uint64_t key = 0;
};

struct DsmRange {
    uint32_t attributes = 0;
    uint32_t blocks = 0;
    uint64_t slba = 0;
};

class Namespace {
  public:
    explicit Namespace(const NamespaceConfig& config);
    const NamespaceConfig& config() const { return config_; }
    uint32_t nsid() const { return config_.nsid; }
    uint64_t blocks() const { return config_.blocks; }
    uint32_t block_size() const { return config_.block_size; }
    // Contents (whole blocks; no NVMe semantics).
    void read_blocks(uint64_t lba, uint32_t count, uint8_t* out) const;
    void write_blocks(uint64_t lba, uint32_t count, const uint8_t* data);
    // Every Dataset Management range received with the deallocate attribute, in order.
    const std::vector<DsmRange>& deallocated() const { return deallocated_; }
    // Reservation state.
    const std::vector<Registrant>& registrants() const { return registrants_; }
    uint8_t reservation_type() const { return rtype_; }  // 0: not reserved
    std::optional<std::array<uint8_t, 16>> reservation_holder() const { return holder_; }
    uint32_t reservation_generation() const { return generation_; }
    bool persist_through_power_loss() const { return ptpl_; }
    uint64_t flushes() const { return flushes_; }

  private:
    friend struct NvmeLogic;
    friend struct AdminLogic;
    friend struct IoLogic;
    NamespaceConfig config_;
    std::unique_ptr<Lun> store_;  // sparse RAM blocks (the SCSI model's store)
    std::vector<DsmRange> deallocated_;
    std::vector<Registrant> registrants_;
    uint8_t rtype_ = 0;
    std::optional<std::array<uint8_t, 16>> holder_;
    uint32_t generation_ = 0;
    bool ptpl_ = false;
    uint64_t flushes_ = 0;
};

// A controller: one per association, made by the admin queue's Connect.
struct Controller {
    uint16_t cntlid = 0;
    std::array<uint8_t, 16> host_id{};
    std::string host_nqn;
    uint32_t cc = 0;
    uint32_t csts = 0;
    uint32_t kato_ms = 0;  // as granted (rounded up to the keep-alive granularity)
    uint64_t keep_alives = 0;
    uint16_t io_queues_granted = 0;  // Number of Queues (0 until set)
    bool write_cache = true;
    uint8_t power_state = 0;
    std::map<uint8_t, uint16_t> temperature_thresholds;  // THSEL -> kelvin (0 over, 1 under)
};

struct QueueState {
    uint16_t qid = 0;
    uint64_t connection_id = 0;
    uint16_t sqsize = 0;  // 0-based, as the LS and Connect gave it
    uint16_t ersp_ratio = 1;
    bool connected = false;    // Connect completed
    uint16_t head = 0;         // SQ head the controller reports
    uint32_t tail = 0;         // commands received (the host's tail, modulo sqsize + 1)
    uint32_t outstanding = 0;  // received, not yet completed
    uint32_t last_csn = 0;
    uint32_t rsn = 0;          // ERSP response sequence number last sent
    uint64_t full_events = 0;  // commands refused because the queue was full
    uint64_t completions = 0;
    uint64_t optimized = 0;  // completions sent as the short all-zero RSP
};

struct AssociationState {
    uint64_t id = 0;
    PortId host = 0;
    std::string host_nqn;
    std::string subnqn;
    std::array<uint8_t, 16> host_id{};
    std::optional<Controller> controller;
    std::vector<QueueState> queues;  // admin queue first
    uint64_t keep_alive_timeouts = 0;
};

// The host's answer to a Disconnect the controller sent.
struct DisconnectRecord {
    uint64_t association_id = 0;
    PortId host = 0;
    bool answered = false;
    bool accepted = false;
    uint8_t reason = 0;
    uint8_t explanation = 0;
};

class Subsystem {
  public:
    const SubsystemConfig& config() const { return config_; }
    const std::string& nqn() const { return config_.nqn; }
    bool discovery() const { return config_.discovery; }
    Namespace* find_namespace(uint32_t nsid);
    std::vector<Namespace*> namespaces();
    // Between passes of a host: namespaces come and go, NN changes.
    Namespace& add_namespace(const NamespaceConfig& config);
    bool remove_namespace(uint32_t nsid);
    void set_nn(uint32_t nn) { config_.nn = nn; }
    uint32_t nn() const;
    // CSTS.RDY behaviour: follows CC.EN after ready_delay; never sets, or never clears.
    void set_ready_delay(Nanoseconds delay) { config_.ready_delay = delay; }
    void set_never_ready(bool on) { never_ready_ = on; }
    void set_ready_never_clears(bool on) { ready_never_clears_ = on; }
    void set_granted_io_queues(uint16_t n) { config_.max_io_queues = n; }
    void set_command_latency(Nanoseconds latency) { config_.command_latency = latency; }

  private:
    explicit Subsystem(const SubsystemConfig& config);
    friend class NvmePort;
    friend struct NvmeLogic;
    friend struct AdminLogic;
    friend struct IoLogic;
    SubsystemConfig config_;
    std::vector<std::unique_ptr<Namespace>> namespaces_;
    bool never_ready_ = false;
    bool ready_never_clears_ = false;
    uint16_t next_cntlid_ = 1;
    uint32_t highest_nsid_ = 0;  // NN unless configured: removing a namespace keeps it
};

// Which commands a fault applies to.
struct CommandKind {
    bool admin = true;   // admin queue (false: I/O queues)
    uint8_t opcode = 0;  // NVMe opcode; 0x7F for Fabrics commands
    uint8_t fctype = 0;  // Fabrics command type (opcode 0x7F)
    bool operator<(const CommandKind& o) const {
        return std::tie(admin, opcode, fctype) < std::tie(o.admin, o.opcode, o.fctype);
    }
};
CommandKind admin_command(uint8_t opcode);
CommandKind io_command(uint8_t opcode);
CommandKind fabrics_command(uint8_t fctype, bool admin = true);

// FC-NVMe LS command codes.
namespace ls {
constexpr uint8_t kReject = 0x01;
constexpr uint8_t kAccept = 0x02;
constexpr uint8_t kCreateAssociation = 0x03;
constexpr uint8_t kCreateConnection = 0x04;
constexpr uint8_t kDisconnect = 0x05;
}  // namespace ls

struct CommandFault {
    enum class Action : uint8_t {
        kStatus,         // complete with the given status (nothing is executed)
        kDrop,           // execute and move the data, send no response
        kShortTransfer,  // execute, report `transferred` bytes in the ERSP
    };
    Action action = Action::kStatus;
    uint8_t sct = 0;
    uint8_t sc = 0x06;  // internal error
    bool dnr = false;
    uint32_t transferred = 0;
    unsigned count = 1;
};

// One remote N_Port speaking FC-NVMe, with its subsystems.
class NvmePort : public Fc4Service {
  public:
    NvmePort(Target& target, const NvmePortConfig& config);
    ~NvmePort() override;

    Target& target() const { return target_; }
    const NvmePortConfig& config() const { return config_; }
    std::vector<Subsystem*> subsystems();
    Subsystem* subsystem(const std::string& nqn);
    // The TRADDR of this port: "nn-0x<wwnn>:pn-0x<wwpn>", 16 lower-case hex digits each.
    std::string traddr() const;

    // Inspection.
    std::vector<AssociationState> associations() const;
    const AssociationState* association(uint64_t id) const;
    // The last LS request of each command code, and the last SQE (64 bytes) of each kind.
    std::optional<std::vector<uint8_t>> last_ls(uint8_t command) const;
    std::optional<std::vector<uint8_t>> last_command(const CommandKind& kind) const;
    const std::vector<DisconnectRecord>& disconnects_sent() const { return disconnects_; }
    uint64_t aborted_exchanges() const { return aborted_; }

    // Faults.
    // The next LS of `command` (0: any) gets no answer at all.
    void fail_next_ls(uint8_t command = 0, unsigned count = 1);
    // The next LS of `command` (0: any) is rejected with the reason and explanation.
    void reject_next_ls(uint8_t command, uint8_t reason, uint8_t explanation = 0,
                        unsigned count = 1);
    // The next commands of a kind: a chosen status, no completion, or a short transfer.
    void fault_next_command(const CommandKind& kind, const CommandFault& fault);
    // Keep Alive commands are received (the timer restarts) but never answered.
    void set_keep_alive_silent(bool on) { keep_alive_silent_ = on; }
    // A controller-initiated Disconnect of an association: the controller ends it (its
    // exchanges aborted) and sends Disconnect to the host; the host's answer is recorded.
    bool disconnect(uint64_t association_id);

    // Fc4Service.
    uint8_t type() const override { return fctype::kNvme; }
    uint8_t name_server_features() const override;
    std::optional<std::vector<uint8_t>> prli(PortId initiator,
                                             const std::vector<uint8_t>& page) override;
    void receive(const Sequence& seq) override;
    bool abort(PortId initiator, uint16_t ox_id, uint16_t& rx_id) override;
    void initiator_gone(PortId initiator) override;
    void link_down() override;

    struct State;  // associations, exchanges, faults (port.cpp)

  private:
    friend struct NvmeLogic;
    friend struct AdminLogic;
    friend struct IoLogic;
    friend struct PortLogic;
    Target& target_;
    NvmePortConfig config_;
    std::vector<std::unique_ptr<Subsystem>> subsystems_;
    std::unique_ptr<State> state_;
    std::vector<DisconnectRecord> disconnects_;
    uint64_t aborted_ = 0;
    bool keep_alive_silent_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Adds an NVMe port (a Target with the FC-NVMe service) to the fabric; attach it through the
// Fabric (nvme_port.target()).
NvmePort& add_nvme_port(Fabric& fabric, const NvmePortConfig& config);
// The NVMe service of a target, if it has one; every NVMe port of a fabric.
NvmePort* nvme_port(Target& target);
NvmePort* find_nvme_port(Fabric& fabric, const std::string& name);
std::vector<NvmePort*> nvme_ports(Fabric& fabric);

}  // namespace sim::fabric::nvme
