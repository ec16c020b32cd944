// Test-side driver for the simulated DHI-2/3 adapter: host code that does what crvcna's DHI-2/3
// host interface does at the register level (selective reset, the mailbox in adapter memory and
// in the host copy, CONFIG_PORT with its PCB, command and response rings, receive-buffer posts
// and HBQs, line and MSI-X interrupt handling), every image written from the documented layout.
// It owns the DMA memory it hands to the adapter. Used by the model's tests only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/host/byte_order.h"
#include "platform/host/host.h"
#include "platform/host/pci.h"
#include "sim/corvane/testing/dhi4_test_driver.h"

namespace sim::corvane::testing {

// One response entry the driver took from a response ring.
struct Response {
    std::vector<uint8_t> bytes;
    uint8_t code() const { return bytes[29]; }
    uint8_t status() const { return uint8_t(bytes[28] >> 4); }
    bool last() const { return bytes[28] & 0x02; }
    uint16_t tag() const { return le16(bytes.data(), 24); }
    uint16_t context() const { return le16(bytes.data(), 26); }
    uint32_t word(unsigned i) const { return le32(bytes.data(), 4 * i); }
};

class Dhi23TestDriver {
  public:
    Dhi23TestDriver(Host& host, PciFunction& fn);
    ~Dhi23TestDriver();

    // ---- memory and registers ------------------------------------------------------------
    DmaBlock alloc(size_t length, const std::string& owner);
    uint32_t reg(uint32_t offset);  // HA 0, CA 4, HS 8, HC 12
    void set_reg(uint32_t offset, uint32_t value);
    uint32_t mem(unsigned word);
    void set_mem(unsigned word, uint32_t value);
    void enable_bus_master();
    void enable_msix();
    void enable_msi();  // one message; the line routine then takes message 0
    bool run_until(const std::function<bool()>& pred, Nanoseconds timeout = 5 * kSecond);

    // ---- bring-up ------------------------------------------------------------------------
    // Selective reset with (or without) the RESTART image; waits for HS ready (0xC00000 with
    // restart, 0x400000 without). False on time-out.
    bool reset(bool restart = true);
    // One mailbox command, written where the mailbox lives now (adapter memory before
    // CONFIG_PORT, the host copy after), answered by polling HA bit 30 or, with interrupts on,
    // through the interrupt routine. Returns the status (bytes 2-3), 0xFFFE on time-out. The
    // image is updated with the reply; `extension` (when given) is written into the extension
    // area first and read back after.
    uint16_t mailbox(std::array<uint8_t, 256>& image, Nanoseconds timeout = 1 * kSecond,
                     std::vector<uint8_t>* extension = nullptr);
    // CONFIG_PORT with a fresh PCB: DHI-3 mode and the features of `features` (0x800 always).
    // Returns the status; the granted word is kept.
    uint16_t config_port(bool dhi3, uint32_t features);
    std::function<void(uint8_t* pcb)> tamper_pcb;  // a test's change to the PCB before it goes
    uint16_t config_ring(unsigned ring);           // the masks crvcna configures for the ring
    // Interrupt handling on: the routine connected, MSI-X (CONFIG_MSI mapping rings 0-3, link,
    // mailbox to messages 0-5) or the line, HC = 0x2000001F.
    bool enable_interrupts(bool msix);

    bool dhi3 = false;
    uint32_t granted = 0;
    unsigned host_group = 48;
    bool interrupts = false;
    bool msix = false;
    uint32_t auto_clear = 0;

    // ---- rings ---------------------------------------------------------------------------
    uint16_t next_tag(unsigned ring);  // pool index | ring << 13
    // Writes a command at the ring's put, publishes the put and rings CA (not with CRP).
    void issue(unsigned ring, std::vector<uint8_t> iocb, bool ring_ca = true);
    // Runs until a response with `tag` arrived on `ring` (consumed then). With interrupts off
    // the rings are polled.
    std::optional<Response> wait_response(unsigned ring, uint16_t tag,
                                          Nanoseconds timeout = 5 * kSecond);
    // Takes what the adapter posted on the ring into `responses[ring]`; publishes the get.
    unsigned drain(unsigned ring);
    std::array<std::deque<Response>, 4> responses;
    std::array<uint32_t, 4> command_put{}, response_get{};
    uint32_t adapter_command_get(unsigned ring);
    uint32_t adapter_response_put(unsigned ring);
    std::vector<uint8_t> command(uint8_t code, uint16_t tag, uint16_t context = 0);

    // ---- interrupts ----------------------------------------------------------------------
    uint64_t line_interrupts = 0;
    std::map<uint32_t, uint64_t> messages;  // message number -> deliveries
    uint64_t mailbox_attentions = 0, link_attentions = 0, room_attentions = 0;
    uint32_t inb_counter_seen = 0;
    uint64_t inb_reads = 0;

    // ---- FC requests on the rings --------------------------------------------------------
    struct Result {
        Response rsp;
        std::vector<uint8_t> payload;  // ELS/CT response buffer, or read data
        std::vector<uint8_t> fcp_rsp;
    };
    std::optional<Result> els_request(uint32_t d_id, const std::vector<uint8_t>& payload,
                                      uint16_t rpi = 0, uint32_t s_id_word = 0);
    std::optional<Result> ct_request(uint16_t rpi, const std::vector<uint8_t>& payload);
    std::optional<Result> fcp(uint16_t rpi, const std::array<uint8_t, 16>& cdb, uint32_t length,
                              bool read, const std::vector<uint8_t>& write_data = {},
                              uint32_t abort_tag = 0, bool wait = true,
                              uint16_t* tag_out = nullptr);
    // A read in the extended DHI-3 form: the FCP_CMND embedded at byte 96 with each word
    // byte-reversed, the FCP_RSP in words 12-14, the data in `pieces` buffers, embedded
    // from word 15 up to three and in an external list (word 15, flags 0x40) beyond.
    std::optional<Result> fcp_extended_read(uint16_t rpi, const std::array<uint8_t, 16>& cdb,
                                            uint32_t length, unsigned pieces);
    // Lends `count` receive buffers of `size` bytes to `ring` with 0xC6 posts; the buffers by
    // tag.
    void post_buffers(unsigned ring, unsigned count, uint32_t size = 340);
    std::map<uint16_t, DmaBlock> receive_buffers;
    // CONFIG_HBQ of queue 0 of `ring` and `count` entries of `size`-byte buffers put on it.
    uint16_t config_hbq(unsigned ring);
    void put_hbq_buffers(unsigned ring, unsigned count, uint32_t size = 340);
    uint32_t hbq_put = 0;
    DmaBlock hbq_ring;
    std::map<uint16_t, DmaBlock> hbq_buffers;
    uint16_t hbq_tag = 0;

    DmaBlock pcb;
    DmaBlock command_rings, response_rings;
    uint64_t host_mailbox() const { return pcb.pa + 128; }
    uint8_t* host_mailbox_va() const { return pcb.va + 128; }

  private:
    bool isr(uint32_t message);
    void handle_attention(uint32_t attention);
    unsigned command_size() const { return dhi3 ? 128 : 32; }
    unsigned response_size() const { return dhi3 ? 64 : 32; }
    std::optional<Result> request(unsigned ring, std::vector<uint8_t> iocb,
                                  const std::vector<std::array<uint32_t, 3>>& bdes,
                                  const std::vector<DmaBlock>& buffers, size_t response_index);

    Host& host_;
    PciFunction& fn_;
    DmaBlocks memory_;
    std::array<uint16_t, 4> next_index_{};
    bool mailbox_done_ = false;
    uint64_t address_seq_ = 0;
};

// The CONFIG_RING masks crvcna gives ring i.
std::vector<uint32_t> ring_masks(unsigned ring);

}  // namespace sim::corvane::testing
