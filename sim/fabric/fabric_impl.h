// Internal state of the fabric model, shared by the files that implement its parts (routing,
// well-known servers, targets, loops, FCoE, authentication, capture). Not for adapter models:
// they use fabric.h only.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/fabric/fabric.h"

namespace sim::fabric {

enum class AttachKind : uint8_t { kNone, kSwitch, kLoop, kPointToPoint, kFcoe };

// FC-SP transaction state of one N_Port ID at the switch's authentication peer.
struct AuthSession {
    enum class State : uint8_t {
        kIdle,
        kChallengeSent,  // responder: waiting for DHCHAP_Reply
        kSuccessSent,    // responder, bidirectional: waiting for the port's DHCHAP_Success
        kNegotiateSent,  // initiator: waiting for DHCHAP_Challenge
        kReplySent,      // initiator: waiting for DHCHAP_Success
        kDone,
        kFailed,
    };
    State state = State::kIdle;
    uint32_t tid = 0;
    uint32_t hash = 5;
    uint32_t group = 0;
    std::vector<uint8_t> challenge;  // the challenge this side sent
    std::vector<uint8_t> exponent;   // this side's private DH exponent
    std::vector<uint8_t> shared;     // Z, once known
    std::vector<uint8_t> expected;   // the response expected to this side's challenge
};

// One N_Port ID the fabric assigned on a link (FLOGI, FDISC, loop or point-to-point).
struct NportLogin {
    PortId id = 0;
    Wwn wwpn = 0;
    Wwn wwnn = 0;
    bool physical = true;
    bool fabric_login = false;  // FLOGI/FDISC accepted (false: private loop, p2p)
    bool ns_login = false;      // PLOGI to FFFFFC
    bool ms_login = false;      // PLOGI to FFFFFA
    bool fc_login = false;      // PLOGI to FFFFFD
    bool security = false;      // FLOGI asked for FC-SP and the switch requires it
    bool authenticated = false;
    uint16_t fcf_index = 0xFFFF;  // FCoE: the FCF that carries the virtual link
    Switch* sw = nullptr;         // switch whose directory holds it
    unsigned f_port = 0;          // the F_Port (area) it is attached to
};

// The fabric's view of a port's cable and addresses.
struct Attachment {
    AttachKind kind = AttachKind::kNone;
    Switch* sw = nullptr;
    unsigned f_port = 0;
    Loop* loop = nullptr;
    Port* peer = nullptr;  // point-to-point partner
    FcoeNetwork* fcoe = nullptr;
    EventId link_event = 0;                   // pending link-up
    uint8_t al_pa = 0;                        // loops
    std::vector<NportLogin> logins;           // addresses in force on this link
    std::map<uint16_t, unsigned> fcoe_ports;  // FCoE: FCF index -> virtual F_Port it uses
    // Where a target was when it disappeared.
    AttachKind away_kind = AttachKind::kNone;
    Switch* away_sw = nullptr;
    unsigned away_port = 0;
    Loop* away_loop = nullptr;
    Port* away_peer = nullptr;
};

// Name-server record held by the directory (one per N_Port ID with a fabric login).
struct NsRecord {
    NameServerEntry entry;
    Port* port = nullptr;
    Switch* sw = nullptr;
};

// An exchange a target keeps open (an FCP command without FCP_RSP yet).
struct OpenExchange;

struct PendingRscn {
    PortId to = 0;
    std::vector<uint32_t> pages;
    EventId event = 0;
};

struct FaultEntry {
    FaultId id;
    FaultRule rule;
    unsigned seen = 0;  // matching sequences so far
    unsigned hits = 0;
};

struct FabricImpl {
    explicit FabricImpl(Fabric& fabric);
    ~FabricImpl();

    Fabric& fabric;
    Host& host;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    std::vector<std::unique_ptr<Switch>> switches;
    std::set<std::pair<Switch*, Switch*>> isls;  // ordered pairs (a < b)
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::unique_ptr<FcoeNetwork>> fcoe_networks;
    std::vector<std::shared_ptr<HostPort>> host_ports;
    std::vector<std::unique_ptr<Target>> targets;
    std::map<Switch*, std::vector<Port*>> f_ports;  // occupant of each F_Port (nullptr free)
    std::map<Switch*, std::map<unsigned, Loop*>> fl_ports;
    std::map<Loop*, std::vector<Port*>> loop_members;  // in loop position order

    std::map<PortId, NsRecord> directory;  // every fabric-logged-in N_Port ID
    std::map<Wwn, FdmiHba> fdmi_hbas;
    std::map<Wwn, FdmiPort> fdmi_ports;
    std::vector<FdmiRequest> fdmi_requests;
    std::vector<Zone> zones;
    std::vector<Fabric::RscnRecord> rscn_log;
    std::map<PortId, PendingRscn> pending_rscns;
    std::map<PortId, std::unique_ptr<AuthSession>> auth_sessions;
    std::map<PortId, Sequence> last_requests;  // the fabric's last request to each port

    std::vector<FaultEntry> faults;
    FaultId next_fault_id = 1;
    std::vector<Fabric::Tap> taps;
    std::unique_ptr<Capture> capture;
    uint16_t next_xid = 0x1000;
    uint64_t auth_random = 0x243F6A8885A308D3ull;  // deterministic challenge source

    // ---- scheduling -----------------------------------------------------------------------
    // Runs fn after `delay` unless the fabric has gone away meanwhile.
    EventId after(Nanoseconds delay, std::function<void()> fn, std::string label = {});
    uint16_t new_xid();

    // ---- topology ---------------------------------------------------------------------------
    std::vector<Switch*> component(const Switch* sw) const;  // switches joined by ISLs
    bool same_fabric(const Switch* a, const Switch* b) const;
    Switch* principal(const Switch* sw) const;
    Attachment& att(Port& port) const { return *port.att_; }
    NportLogin* login_of(Port& port, PortId id);
    NportLogin* physical_login(Port& port);
    // Port and its login owning N_Port ID `id` on a switched fabric reachable from `sw`.
    Port* owner_of(PortId id, const Switch* sw, NportLogin** login = nullptr);
    bool zoned_together(Wwn a, Wwn b) const;
    PortId fl_port_id(const Loop& loop) const;  // domain|area|00 of a public loop
    Switch* switch_of(Port& port);              // the switch a port reaches, if any
    unsigned free_f_port(Switch& sw, int wanted) const;

    // ---- links ------------------------------------------------------------------------------
    void attach_common(Port& port);
    void schedule_link_up(Port& port);
    void link_up(Port& port);
    void link_down(Port& port, bool notify_peer);
    void raise_link_event(Port& port, LinkEvent event);
    void logout_all(Port& port);  // implicit logout of every login
    void remove_login(Port& port, PortId id, bool rscn);
    void loop_reinitialise(Loop& loop, Port* joined, Port* left);

    // ---- transport --------------------------------------------------------------------------
    // A sequence sent by `from` enters the fabric: taps, capture, faults, then routing.
    void transmit(Port& from, Sequence seq);
    // A sequence from a well-known server (or the FL_Port) to `to`, after service latency.
    void send_from_service(Port& to, Sequence seq, Nanoseconds extra = 0);
    void route(Port& from, Sequence seq, Nanoseconds extra);
    void deliver(Port& to, Sequence seq, Nanoseconds delay);
    void reject_link_control(Port& to, const Sequence& seq, uint8_t r_ctl, uint8_t reason,
                             Nanoseconds delay);
    // Fabric answers on behalf of the destination (fault action kReject).
    void reject_on_behalf(Port& from, const Sequence& seq, const FaultRule& rule);
    // Applies the first rule that hits `seq`; false when the sequence is not to be delivered.
    // `from` is the sending port, null for the fabric's own sequences.
    bool apply_faults(Port* from, Sequence& seq, Nanoseconds& extra, bool& duplicate);
    void record(const Sequence& seq);  // taps and capture

    // ---- services (one file each) -----------------------------------------------------------
    // The checks in front of every well-known server: answers ABTS, PLOGI and LOGO to the
    // server, rejects senders without a fabric login or without the server login that CT
    // needs, and FC-SP-required ports not yet authenticated. Returns the sender's login when
    // the request is for the server itself, null when it has been answered or consumed.
    NportLogin* service_sender(Switch& sw, Port& from, const Sequence& seq, PortId server);
    // The gate of a CT server (directory, management): service_sender's checks, then LS_RJT
    // for any other ELS request and silence for other non-CT frames. Returns the sender's
    // login for a CT request to the server, null when nothing more is to be done.
    NportLogin* ct_service_sender(Switch& sw, Port& from, const Sequence& seq, PortId server);
    void answer_abts(Port& to, const Sequence& abts, bool known);
    void login_server(Switch& sw, Port& from, const Sequence& seq);
    void directory_server(Switch& sw, Port& from, const Sequence& seq);
    void fabric_controller(Switch& sw, Port& from, const Sequence& seq);
    void management_server(Switch& sw, Port& from, const Sequence& seq);
    // The management server's handlers, one per CT command (management_server.cpp): GPSC and
    // GFO return the answer, the FDMI ones leave a refusal's reason in the request's record.
    Sequence ms_gpsc(Switch& sw, const Sequence& seq);
    Sequence ms_gfo(Switch& sw, const Sequence& seq);
    void fdmi_rhba(Switch& sw, const Sequence& seq, FdmiRequest& rec);
    void fdmi_rprt(Switch& sw, const Sequence& seq, FdmiRequest& rec);
    void fdmi_rpa(Switch& sw, const Sequence& seq, FdmiRequest& rec);
    void fdmi_dhba(const Sequence& seq, FdmiRequest& rec);
    void fdmi_dprt(const Sequence& seq, FdmiRequest& rec);
    void auth_receive(Switch& sw, Port& from, const Sequence& seq);
    void auth_start(Switch& sw, Port& to, PortId id);
    void auth_forget(PortId id);

    // FLOGI done by the fabric on behalf of a modelled port (targets log in on their own).
    bool target_fabric_login(Target& target);
    void target_register(Target& target, PortId id);

    // ---- RSCN ---------------------------------------------------------------------------------
    // Queues `page` for every port registered for state changes that may see `affected`
    // (zoning), except the affected one; pages of one instant are sent in one RSCN.
    void rscn_for_port(PortId affected, Wwn affected_wwpn, Switch* sw, uint8_t qualifier = 0);
    void rscn_broadcast(uint32_t page, const std::vector<Switch*>& scope, PortId except);
    void queue_rscn(PortId to, uint32_t page);
    void flush_rscn(PortId to);
};

// ---- shared payload builders (login_server.cpp) -----------------------------------------------

// 116-byte FLOGI/FDISC/PLOGI accept or request payload with common and class-3 service
// parameters. `fport` marks an F_Port answer (fabric login accept).
struct ServiceParameters {
    uint8_t command = els::kLsAcc;
    Wwn port_name = 0;
    Wwn node_name = 0;
    bool fport = false;
    bool npiv = false;  // multiple N_Port ID support (F_Port accept)
    bool clean_address = false;
    bool security = false;
    uint16_t bb_credit = 16;
    uint8_t bb_sc_n = 0;
    uint32_t r_a_tov_ms = 10000;
    uint32_t e_d_tov_ms = 2000;
    uint16_t rx_size = 2112;
};
std::vector<uint8_t> build_service_parameters(const ServiceParameters& p);
std::vector<uint8_t> ls_acc(size_t length = 4);
std::vector<uint8_t> ls_rjt(uint8_t reason, uint8_t explanation);
// A reply sequence (LS_ACC / LS_RJT) for an ELS request.
Sequence els_reply(const Sequence& request, std::vector<uint8_t> payload, uint16_t rx_id);
// CT accept/reject: 16-byte header copied from the request with the response code.
std::vector<uint8_t> ct_header(const Sequence& request, uint16_t response, uint8_t reason = 0,
                               uint8_t explanation = 0);
Sequence ct_reply(const Sequence& request, std::vector<uint8_t> payload, uint16_t rx_id);
// A CT reject with its reason code and explanation, sent on a new exchange of the fabric.
Sequence ct_reject(FabricImpl& impl, const Sequence& request, uint8_t reason, uint8_t explanation);
// An ELS request from the fabric (S_ID FFFFFE) to `to` on a new exchange (fabric_requests.cpp).
Sequence fabric_request(FabricImpl& impl, PortId to, std::vector<uint8_t> payload);

// Target protocol (target.cpp).
void target_receive(FabricImpl& impl, Target& target, const Sequence& seq);
void target_link_up(FabricImpl& impl, Target& target);
void target_link_down(FabricImpl& impl, Target& target);
void target_forget_initiator(Target& target, PortId initiator);

// Capture (capture.cpp).
class Capture {
  public:
    static std::unique_ptr<Capture> open(const std::string& path, const CaptureLimits& limits);
    ~Capture();
    void write(const Sequence& seq, Nanoseconds time);
    const CaptureStats& stats() const { return stats_; }

  private:
    Capture(std::FILE* file, const CaptureLimits& limits) : file_(file), limits_(limits) {}
    std::FILE* file_;
    CaptureLimits limits_;
    CaptureStats stats_;
};

// Names.
Wwn derived_switch_name(uint32_t oui, uint8_t domain);
Wwn service_port_name(const Switch& sw, PortId well_known);

}  // namespace sim::fabric
