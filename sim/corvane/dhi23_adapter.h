// The simulated Corvane DHI-2/3 adapter: one PCI function with its adapter memory window and
// control registers, the mailbox (in adapter memory, then in host memory after CONFIG_PORT),
// four command and response rings, receive-buffer queues, and the firmware that executes what
// the driver writes there and carries FC sequences to and from the fabric model. It sees only
// configuration space, the two register windows, DMA and interrupts; it never reads driver
// records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/pci.h"
#include "sim/corvane/dhi23_regs.h"
#include "sim/corvane/dhi23_state.h"
#include "sim/corvane/shared.h"

namespace sim::corvane {

class Dhi23Adapter : public PciDevice, private DmaAccess {
  public:
    explicit Dhi23Adapter(Dhi23Config config = {});
    ~Dhi23Adapter() override;

    // ---- PciDevice ----------------------------------------------------------------------
    void attached(PciFunction& fn) override;
    uint64_t bar_read(int bar, uint64_t offset, unsigned width) override;
    void bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) override;

    // ---- wiring ---------------------------------------------------------------------------
    void attach_port(std::shared_ptr<fabric::HostPort> port);
    std::shared_ptr<fabric::HostPort> create_port(fabric::Fabric& fabric, const std::string& name);
    fabric::HostPort* port() const { return fabric_.port(); }
    PciFunction* function() const { return fn_; }

    // ---- test controls --------------------------------------------------------------------
    // The cable: pulled, the link goes down (a link attention); plugged, it comes back up when
    // the driver has initialised the link.
    void set_cable(bool connected);
    // Error attention (HA bit 31) with these HS bits and host information words 42/43; a fatal
    // over-temperature also puts `temperature` into word 44. The firmware stops answering and
    // clears its ready bits (22, 23) unless the kind is a global reset outstanding.
    void raise_error_attention(uint32_t hs_bits, uint32_t info1 = 0, uint32_t info2 = 0,
                               uint32_t temperature = 0);
    // An asynchronous status entry (0x7C) on ring `ring`: temperature 0x100/0x101 (value), ABTS
    // time-out 0x102 (VPI, RPI).
    void post_async_status(unsigned ring, uint16_t event, uint16_t value, uint16_t vpi = 0);
    // An exchange aborted by the adapter (0x17) on ring `ring` naming exchange `xid`.
    void post_exchange_aborted(unsigned ring, uint16_t xid);
    void set_link_errors(const std::array<uint32_t, 6>& counters);
    // The function leaves the bus: both windows read all ones, writes reach nothing (counted in
    // stats.writes_after_removal), and nothing the firmware still had scheduled reaches memory
    // or raises an interrupt.
    void surprise_remove();

    const Dhi23Config& config() const { return config_; }
    const Dhi23State& state() const { return state_; }
    Dhi23Faults& faults() { return state_.faults; }

  private:
    struct MailboxResult {
        uint16_t status = 0;
        bool hang = false;
        Nanoseconds delay = 0;
    };

    // dhi23_adapter.cpp: registers, resets, interrupts, heartbeat.
    uint32_t read_register(uint64_t offset);
    void write_register(uint64_t offset, uint32_t value);
    void write_memory(unsigned word, uint32_t value);
    void power_on();
    void selective_reset();
    void become_ready(bool restart);
    void forget_configuration();
    void set_attention(uint32_t bits);
    void trap();
    void update_interrupts();
    void heartbeat_tick();
    void protocol_error(std::string text);
    bool dma_read(uint64_t address, void* buffer, size_t length) override;
    bool dma_write(uint64_t address, const void* buffer, size_t length) override;

    // dhi23_mailbox.cpp: the mailbox protocol and one handler per command.
    void take_mailbox();
    void finish_mailbox(const std::array<uint8_t, 256>& image,
                        const std::vector<uint8_t>& extension, unsigned extension_offset,
                        bool to_host);
    MailboxResult execute_mailbox(uint8_t* mb, std::vector<uint8_t>& extension,
                                  unsigned* extension_offset);
    uint16_t mbx_read_nv(uint8_t* mb);
    uint16_t mbx_read_rev(uint8_t* mb);
    uint16_t mbx_config_port(uint8_t* mb);
    uint16_t mbx_set_var(uint8_t* mb);
    uint16_t mbx_asynch_ena(uint8_t* mb);
    uint16_t mbx_read_config(uint8_t* mb);
    uint16_t mbx_dump(uint8_t* mb, std::vector<uint8_t>& extension, unsigned* offset);
    uint16_t mbx_read_event_log(uint8_t* mb);
    uint16_t mbx_config_ring(uint8_t* mb);
    uint16_t mbx_init_link(uint8_t* mb);
    uint16_t mbx_down_link(uint8_t* mb);
    uint16_t mbx_config_msi(uint8_t* mb);
    uint16_t mbx_config_hbq(uint8_t* mb);
    uint16_t mbx_pause_hbq(uint8_t* mb, bool pause);
    uint16_t mbx_reset_ring(uint8_t* mb);
    uint16_t mbx_heartbeat(uint8_t* mb);
    uint16_t mbx_kill_board(uint8_t* mb);
    uint16_t mbx_read_topology(uint8_t* mb);
    uint16_t mbx_config_link(uint8_t* mb);
    uint16_t mbx_read_sparm(uint8_t* mb);
    uint16_t mbx_clear_la(uint8_t* mb);
    uint16_t mbx_reg_login(uint8_t* mb);
    uint16_t mbx_unreg_login(uint8_t* mb);
    uint16_t mbx_unreg_did(uint8_t* mb);
    void end_exchanges_of(uint16_t rpi);
    uint16_t mbx_reg_vpi(uint8_t* mb);
    uint16_t mbx_unreg_vpi(uint8_t* mb);
    uint16_t mbx_read_lnk_stat(uint8_t* mb);
    bool read_pcb();

    // dhi23_rings.cpp: command rings, IOCB execution, response rings.
    unsigned command_size() const;
    unsigned response_size() const;
    void ring_put_written(unsigned ring, uint32_t put);
    void response_get_written(unsigned ring, uint32_t get);
    void run_ring(unsigned ring);
    void write_port_group(unsigned word, uint32_t value);
    void execute_iocb(unsigned ring, const std::vector<uint8_t>& iocb);
    bool read_bdes(const uint8_t* iocb, std::vector<DmaSegment>& segments);
    void iocb_fcp(unsigned ring, const std::vector<uint8_t>& iocb);
    bool read_fcp_standard(const std::vector<uint8_t>& iocb, Dhi23Exchange& x,
                           std::vector<uint8_t>& cmnd);
    bool read_fcp_extended(const std::vector<uint8_t>& iocb, Dhi23Exchange& x,
                           std::vector<uint8_t>& cmnd);
    void iocb_els_request(unsigned ring, const std::vector<uint8_t>& iocb);
    void iocb_gen_request(unsigned ring, const std::vector<uint8_t>& iocb);
    void iocb_els_response(unsigned ring, const std::vector<uint8_t>& iocb);
    void iocb_bls_response(unsigned ring, const std::vector<uint8_t>& iocb);
    void iocb_sequence_send(unsigned ring, const std::vector<uint8_t>& iocb);
    void iocb_post_buffer(unsigned ring, const std::vector<uint8_t>& iocb);
    void iocb_abort(unsigned ring, const std::vector<uint8_t>& iocb);
    void iocb_exchange(unsigned ring, const std::vector<uint8_t>& iocb);
    void open_exchange(Dhi23Exchange x, fabric::Sequence s, uint8_t timeout);
    // `received`: the response bytes the exchange brought in (ELS and CT), in word 0 bits 0-23.
    void complete_exchange(uint16_t ox_id, uint8_t status, uint32_t word4, uint32_t received = 0);
    // The response to `command`: response code, status, word 4, echoes of the tag, context and
    // (DHI-3) the address in bytes 32-39.
    std::vector<uint8_t> response_for(const std::vector<uint8_t>& command, uint8_t code,
                                      uint8_t status, uint32_t word4);
    void post_response(unsigned ring, std::vector<uint8_t> entry);
    void place_response(unsigned ring, std::vector<uint8_t> entry);

    // dhi23_receive.cpp: sequences from the fabric, receive buffers and HBQs.
    void on_sequence(const fabric::Sequence& s);
    void deliver_unsolicited(const fabric::Sequence& s);
    int ring_for(const fabric::Sequence& s) const;
    void hbq_put_written(unsigned ring, unsigned queue, uint32_t put);
    bool take_buffer(unsigned ring, Dhi23Buffer* buffer, unsigned* queue);
    bool take_buffers(unsigned ring, size_t length, std::vector<Dhi23Buffer>* buffers,
                      unsigned* queue);
    void return_hbq_buffers(unsigned ring, unsigned queue);

    // dhi23_link.cpp: link state.
    void start_link();
    void on_link_event(const fabric::LinkEvent& event);
    void link_attention();
    void drop_exchanges(uint8_t reason);

    bool send_sequence(fabric::Sequence s);

    Dhi23Config config_;
    Dhi23State state_;
    PciFunction* fn_ = nullptr;
    FabricAttachment fabric_;
    InterruptSignal interrupts_;
    EventId heartbeat_event_ = 0;
    bool cable_connected_ = true;
};

// Puts a DHI-2/3 adapter on the host's PCI bus and returns it.
std::shared_ptr<Dhi23Adapter> add_dhi23_adapter(Host& host, Dhi23Config config = {});

}  // namespace sim::corvane
