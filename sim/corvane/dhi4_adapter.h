// The simulated Corvane DHI-4 adapter: one PCI function with its register file, bootstrap
// mailbox, mailbox queue and event, completion, work and receive queues, and the firmware that
// executes what the driver writes there and forwards FC sequences to and from the fabric model.
// It sees only configuration space, registers, doorbells and DMA; it never reads driver records.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/pci.h"
#include "sim/corvane/dhi4_regs.h"
#include "sim/corvane/dhi4_state.h"

namespace sim::fabric {
class Fabric;
class HostPort;
struct Sequence;
struct LinkEvent;
struct HostPortConfig;
}  // namespace sim::fabric

namespace sim::corvane {

// Everything the adapter holds. Tests read it through Dhi4Adapter::state().
struct Dhi4State {
    // Register file.
    uint32_t semaphore = 0;
    uint32_t port_status = 0;
    uint32_t error1 = 0;
    uint32_t error2 = 0;
    uint32_t ue_status_low = 0, ue_status_high = 0;
    uint32_t ue_mask_low = 0, ue_mask_high = 0;
    bool bmbx_ready = false;
    uint32_t bmbx_high = 0;  // last high-half write (address bits 63-34)
    bool bmbx_high_written = false;
    bool firmware_initialised = false;  // IFType 0 initialise magic seen
    bool surprise_removed = false;
    bool hung = false;  // firmware stopped answering (fault)
    EventId ready_event = 0;

    // Queues, in creation order.
    std::vector<Dhi4Eq> eqs;
    std::vector<Dhi4Cq> cqs;
    std::vector<Dhi4Wq> wqs;
    std::vector<Dhi4Rq> rqs;
    std::optional<Dhi4Mq> mq;
    uint16_t next_eq_id = 0, next_cq_id = 0, next_wq_id = 0, next_rq_id = 0;

    // Resources registered by the driver.
    std::map<uint16_t, Dhi4SglPages> sgl_pages;  // XRI -> SGL pages
    std::map<uint16_t, Dhi4Fcfi> fcfis;
    std::map<uint16_t, Dhi4Vfi> vfis;
    std::map<uint16_t, Dhi4Vpi> vpis;
    std::map<uint16_t, Dhi4Rpi> rpis;
    std::map<uint16_t, std::vector<uint8_t>> added_fcfs;  // ADD_FCF_TABLE records by index
    std::vector<uint64_t> header_template_pages;
    uint16_t header_template_rpi_base = 0;
    std::vector<uint16_t> extent_bases[4];  // XRI, RPI, VPI, VFI extents allocated
    uint32_t features_requested = 0;
    uint32_t features_enabled = 0;
    std::string host_data;  // COMMON_SET_HOST_DATA text
    bool beacon_on = false;
    uint32_t mdsd_parameter = 0;

    // Last command of each kind, as the driver wrote it (before execution).
    std::map<uint8_t, std::array<uint8_t, 256>> last_mqe;     // by DHI command code
    std::map<uint16_t, std::vector<uint8_t>> last_subsystem;  // by subsystem word

    // Link.
    uint32_t nport_id = 0;  // N_Port ID the fabric assigned at FLOGI
    bool link_up = false;
    bool link_enabled = false;    // INIT_LINK received since the last reset
    bool cable_connected = true;  // the test's link switch
    uint32_t event_tag = 0;
    uint16_t init_link_flags = 0;
    uint32_t init_link_speed = 0;
    uint8_t speed_gbps = 0;
    uint8_t topology = 1;  // READ_TOPOLOGY: 2 loop, other point-to-point
    uint8_t al_pa = 0;
    std::vector<uint8_t> loop_map;
    // Link failure, loss of sync, loss of signal, primitive sequence errors, invalid TX
    // words, invalid CRC; FEC corrected and uncorrectable.
    std::array<uint32_t, 6> link_error_counters{};
    uint32_t fec_corrected = 0, fec_uncorrectable = 0;
    uint32_t config_link_e_d_tov = 0;
    uint32_t config_link_r_a_tov = 0;

    // Exchanges the firmware has open, by XRI, and the XRIs that completed busy (XB) and
    // have not been reported aborted yet: the driver may not reuse those.
    std::map<uint16_t, Dhi4Exchange> exchanges;
    std::set<uint16_t> busy_xris;
    // Exchanges peers opened towards the port (OX_ID -> the peer's N_Port ID), newest 1,024,
    // so that a response on a received exchange finds its way back.
    std::map<uint16_t, uint32_t> received_exchanges;
    std::deque<uint16_t> received_order;

    Dhi4Faults faults;
    Dhi4Stats stats;
    std::vector<std::string> protocol_errors;  // driver writes the firmware refused
};

class Dhi4Adapter : public PciDevice, private DmaAccess {
  public:
    explicit Dhi4Adapter(Dhi4Config config = {});
    ~Dhi4Adapter() override;

    // ---- PciDevice ----------------------------------------------------------------------
    void attached(PciFunction& fn) override;
    uint64_t bar_read(int bar, uint64_t offset, unsigned width) override;
    void bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) override;

    // ---- wiring ---------------------------------------------------------------------------
    // Connects the adapter's FC port to a host port of the fabric model. Until then the link
    // never comes up.
    void attach_port(std::shared_ptr<fabric::HostPort> port);
    // Creates a host port with the adapter's names on `fabric` and attaches it; the caller
    // then attaches the port to a switch, loop or partner.
    std::shared_ptr<fabric::HostPort> create_port(fabric::Fabric& fabric, const std::string& name);
    fabric::HostPortConfig host_port_config(const std::string& name) const;
    fabric::HostPort* port() const { return fabric_.port(); }
    PciFunction* function() const { return fn_; }

    // ---- test controls --------------------------------------------------------------------
    // The cable: pulled, the link goes down (an FC link attention); plugged, it comes back up
    // when the driver has initialised the link.
    void set_cable(bool connected);
    // Port-status errors (IFType 2 and 6): error bit, the two error codes, and whether the
    // firmware asks for a reset (bit 24) and is ready again (bit 23).
    void raise_port_error(uint32_t error1, uint32_t error2, bool reset_needed, bool ready);
    void clear_port_error();
    // The semaphore shows an unrecoverable error (0xF) or recovery (0xE); IFType 0 also sets
    // unmasked UE status bits.
    void raise_unrecoverable_error(uint32_t ue_low = 0x1, uint32_t ue_high = 0);
    void begin_recovery();
    // The function disappears: every register reads all ones.
    void surprise_remove();
    // An asynchronous port event (code 17): temperature (types 2, 3) or misconfigured port (9).
    void post_port_event(uint8_t type, uint32_t word0, uint32_t word1 = 0);
    // An FC link attention of any type (code 16), as the firmware raises it for its
    // diagnostic modes: `extra` goes to bits 0-6 of byte 5.
    void post_link_attention(uint8_t type, uint8_t topology, uint8_t extra = 0);
    // A completion or event entry exactly as given, as faulty firmware would write it: the CQE
    // goes to CQ `cq_id` (valid bit or phase set by the model, the EQE that names it raised
    // when the CQ is armed), the EQE to EQ `eq_id` (its resource id need not name a CQ). False
    // when the queue does not exist or is full.
    bool post_raw_cqe(uint16_t cq_id, const std::array<uint32_t, 4>& cqe);
    // An unsolicited sequence placed into the receive queues as if the link had carried it,
    // whatever its addresses, frame by frame as every received sequence is (RQ-full faults
    // included).
    void receive_unsolicited(const fabric::Sequence& s) { deliver_unsolicited(s); }
    bool post_raw_eqe(uint16_t eq_id, uint32_t eqe);
    // The link error counters READ_LNK_STAT reports.
    void set_link_errors(const std::array<uint32_t, 6>& counters, uint32_t fec_corrected = 0,
                         uint32_t fec_uncorrectable = 0);

    const Dhi4Config& config() const { return config_; }
    const Dhi4State& state() const { return state_; }
    Dhi4Faults& faults() { return state_.faults; }

  private:
    struct MailboxResult {
        uint16_t status = 0;        // MQE bytes 2-3 and MCQE word 0
        bool hang = false;          // never completes
        bool consume_only = false;  // MCQE with the consumed bit and nothing more
        Nanoseconds delay = 0;      // extra latency
    };

    // dhi4_adapter.cpp: register plumbing, reset, interrupts.
    dhi4::Reg decode(int bar, uint64_t offset) const;
    uint32_t read_register(dhi4::Reg reg);
    void write_register(dhi4::Reg reg, uint32_t value);
    void power_on();
    void reset_firmware(const char* why);
    void clear_function_state();
    void soft_reset();
    void become_ready();
    void write_bmbx(uint32_t value);
    void execute_bmbx(uint64_t region);
    void protocol_error(std::string text);
    void signal_vector(unsigned vector);
    void update_line();
    DmaSpace& dma();
    bool dma_read(uint64_t address, void* buffer, size_t length) override;
    bool dma_write(uint64_t address, const void* buffer, size_t length) override;

    // dhi4_mailbox.cpp: DHI mailbox commands.
    MailboxResult execute_mqe(uint8_t* mqe, bool bootstrap);
    uint16_t mbx_read_nv(uint8_t* mqe);
    uint16_t mbx_read_rev(uint8_t* mqe);
    uint16_t mbx_read_config(uint8_t* mqe);
    uint16_t mbx_request_features(uint8_t* mqe);
    uint16_t mbx_dump(uint8_t* mqe);
    uint16_t mbx_read_vendor_data(uint8_t* mqe);
    uint16_t mbx_init_link(uint8_t* mqe);
    uint16_t mbx_config_link(uint8_t* mqe);
    uint16_t mbx_read_sparm(uint8_t* mqe);
    uint16_t mbx_read_topology(uint8_t* mqe);
    uint16_t mbx_read_lnk_stat(uint8_t* mqe);
    uint16_t mbx_reg_fcfi(uint8_t* mqe);
    uint16_t mbx_unreg_fcfi(uint8_t* mqe);
    uint16_t mbx_init_vfi(uint8_t* mqe);
    uint16_t mbx_reg_vfi(uint8_t* mqe);
    uint16_t mbx_unreg_vfi(uint8_t* mqe);
    uint16_t mbx_init_vpi(uint8_t* mqe);
    uint16_t mbx_reg_vpi(uint8_t* mqe);
    uint16_t mbx_unreg_vpi(uint8_t* mqe);
    uint16_t mbx_reg_rpi(uint8_t* mqe);
    uint16_t mbx_unreg_rpi(uint8_t* mqe);
    uint16_t mbx_resume_rpi(uint8_t* mqe);
    std::array<uint8_t, 112> service_parameters() const;

    // dhi4_checks.cpp: the fields the firmware reads, checked before a command runs. Each
    // returns the text of the first wrong field, empty when every field is right.
    std::string check_mqe(const uint8_t* mqe, bool bootstrap) const;
    std::string check_subsystem(const uint8_t* payload, bool embedded,
                                uint32_t payload_length) const;
    // The compact forms of a polled driver (request-length word without the 16-byte header,
    // one-page queues); `matched` tells whether the request is in such a form at all.
    std::string check_compact_subsystem(const uint8_t* payload, bool embedded,
                                        uint32_t payload_length, bool* matched) const;
    std::string check_wqe(const std::array<uint32_t, 32>& wqe) const;

    // dhi4_subsystem.cpp: DHI_CONFIG subsystem commands.
    MailboxResult execute_dhi_config(uint8_t* mqe);
    uint8_t run_subsystem(uint16_t word, uint8_t version, std::vector<uint8_t>& payload,
                          uint8_t* additional);
    uint8_t sub_create_eq(std::vector<uint8_t>& p, uint8_t version);
    uint8_t sub_create_cq(std::vector<uint8_t>& p, uint8_t version);
    uint8_t sub_create_mq(std::vector<uint8_t>& p, bool extended, uint8_t version);
    uint8_t sub_create_wq(std::vector<uint8_t>& p, uint8_t version);
    uint8_t sub_create_rq(std::vector<uint8_t>& p, uint8_t version);
    uint8_t sub_post_sgl_pages(std::vector<uint8_t>& p);
    uint8_t sub_get_parameters(std::vector<uint8_t>& p);
    uint8_t sub_query_fw_config(std::vector<uint8_t>& p);
    uint8_t sub_set_feature(std::vector<uint8_t>& p, uint8_t* additional);
    uint8_t sub_read_object(std::vector<uint8_t>& p, uint8_t* additional);
    uint8_t sub_get_port_name(std::vector<uint8_t>& p);
    uint8_t sub_get_extent_info(std::vector<uint8_t>& p);
    uint8_t sub_alloc_extents(std::vector<uint8_t>& p);
    uint8_t sub_modify_eq_delay(std::vector<uint8_t>& p);
    uint8_t sub_post_hdr_templates(std::vector<uint8_t>& p);
    uint8_t sub_set_beacon(std::vector<uint8_t>& p, uint8_t* additional);
    bool resource_valid(int kind, uint16_t value) const;  // kind: 0 XRI, 1 RPI, 2 VPI, 3 VFI

    // dhi4_queues.cpp: EQ/CQ engine, MQ, RQ buffers, doorbells.
    bool read_pages(const std::vector<uint8_t>& p, unsigned offset, unsigned count, Dhi4Ring& ring);
    Dhi4Eq* find_eq(uint16_t id);
    Dhi4Cq* find_cq(uint16_t id);
    Dhi4Wq* find_wq(uint16_t id);
    Dhi4Rq* find_rq(uint16_t id);
    void destroy_queues();
    void cq_doorbell(uint16_t id, uint32_t consumed, bool arm);
    void eq_doorbell(uint16_t id, uint32_t consumed, bool arm, bool clear_interrupt);
    uint32_t doorbell_release(const char* kind, uint16_t id, uint32_t consumed, uint32_t written);
    void mq_doorbell(uint32_t value);
    void wq_doorbell(uint32_t value, bool dpp);
    void dpp_window_write(uint64_t offset, unsigned width, uint64_t value);
    void rq_doorbell(uint32_t value);
    bool post_cqe(uint16_t cq_id, const std::array<uint32_t, 4>& cqe);
    void post_eqe(uint16_t eq_id, uint32_t eqe);
    void notify_eq(Dhi4Eq& eq);
    void mq_run();
    void complete_mq(uint32_t index, const uint8_t* mqe, MailboxResult result);
    void post_async(uint8_t code, uint8_t type, uint32_t word0, uint32_t word1);

    // dhi4_work.cpp: WQ engine.
    void wq_run(uint16_t wq_id);
    void execute_wqe(Dhi4Wq& wq, uint32_t index, const std::array<uint32_t, 32>& wqe);
    bool take_local_reject(uint8_t command, uint32_t& error);
    bool read_sgl(const std::array<uint32_t, 32>& wqe, uint16_t xri, std::vector<Dhi4Sge>& sges,
                  std::vector<Dhi4SeedSge>* seeds = nullptr);
    void post_work_completion(uint16_t cq_id, uint16_t request_tag, uint8_t status, uint32_t word1,
                              uint32_t word2, bool xb);
    void complete_exchange(uint16_t xri, uint8_t status, uint32_t word1, uint32_t word2, bool xb);
    uint32_t local_id_for(uint16_t context, uint8_t context_type, uint32_t w4);
    void execute_abort(const std::array<uint32_t, 32>& wqe, uint16_t cq);
    void open_exchange(Dhi4Exchange x, fabric::Sequence s, uint32_t timeout);
    void complete_send(const Dhi4Exchange& x, bool sent);
    // One handler per WQE command. The request handlers fill the exchange and its first
    // sequence and return true when execute_wqe should open it; false when they completed it.
    bool wqe_fcp(const std::array<uint32_t, 32>& w, Dhi4Exchange& x, fabric::Sequence& s);
    bool wqe_els_request(const std::array<uint32_t, 32>& w, Dhi4Exchange& x, fabric::Sequence& s);
    bool wqe_gen_request(const std::array<uint32_t, 32>& w, Dhi4Exchange& x, fabric::Sequence& s);
    void wqe_els_response(const std::array<uint32_t, 32>& w, const Dhi4Exchange& x);
    void wqe_bls_accept(const std::array<uint32_t, 32>& w, const Dhi4Exchange& x);
    void wqe_sequence_send(const std::array<uint32_t, 32>& w, const Dhi4Exchange& x);
    void wqe_send_frame(const std::array<uint32_t, 32>& w, const Dhi4Exchange& x);

    // dhi4_protection.cpp: protection information on FCP exchanges.
    bool setup_protection(const std::array<uint32_t, 32>& w, Dhi4Exchange& x,
                          const fabric::Sequence& command);
    void protected_reply(Dhi4Exchange& x, const fabric::Sequence& s);

    // dhi4_nvme.cpp: FC-NVMe commands and link-service requests.
    bool wqe_nvme(const std::array<uint32_t, 32>& w, Dhi4Exchange& x, fabric::Sequence& s);
    void nvme_reply(Dhi4Exchange& x, const fabric::Sequence& s);
    void nvme_ls_reply(Dhi4Exchange& x, const fabric::Sequence& s);

    // dhi4_target.cpp: target-mode WQEs.
    bool target_peer(uint16_t rpi, uint16_t ox_id, uint32_t* d_id);
    void execute_target_wqe(const std::array<uint32_t, 32>& wqe, Dhi4Exchange& x);
    void receive_target_data(Dhi4Exchange& x, const fabric::Sequence& s);

    // dhi4_receive.cpp: sequences from the fabric.
    void on_sequence(const fabric::Sequence& s);
    void handle_reply(Dhi4Exchange& x, const fabric::Sequence& s);
    void deliver_unsolicited(const fabric::Sequence& s);

    // dhi4_link.cpp: link state.
    void start_link();
    void link_changed(bool up);
    void drop_link();

    void on_link_event(const fabric::LinkEvent& event);

    // dhi4_fcoe.cpp: FCoE ports.
    std::map<uint16_t, std::vector<uint8_t>> fcf_table() const;
    uint8_t sub_read_fcf_table(std::vector<uint8_t>& p, uint8_t* additional);
    uint8_t sub_add_fcf_table(std::vector<uint8_t>& p);
    uint8_t sub_rediscover_fcf();
    bool select_fcf(uint16_t fcf_index, uint32_t vlan_word);
    void post_link_state(uint8_t status);
    void on_fcoe_link_event(const fabric::LinkEvent& event);

    // dhi4_port.cpp: the fabric side.
    bool send_sequence(fabric::Sequence s);

    Dhi4Config config_;
    Dhi4State state_;
    PciFunction* fn_ = nullptr;
    FabricAttachment fabric_;
    InterruptSignal interrupts_;
};

// Puts a DHI-4 adapter on the host's PCI bus and returns it.
std::shared_ptr<Dhi4Adapter> add_dhi4_adapter(Host& host, Dhi4Config config = {});

}  // namespace sim::corvane
