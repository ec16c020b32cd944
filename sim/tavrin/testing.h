// Test bench for the Tavrin model: puts an adapter of a chosen family on the simulated host (and,
// when asked, on a fabric), and drives it as a driver would, from test code: registers, the
// mailbox protocol with its interrupts, request and response rings in DMA memory, and entry
// builders written from the documented layouts. Host-side test code; no driver uses it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/dma.h"
#include "platform/host/host.h"
#include "platform/host/pci.h"
#include "sim/fabric/fabric.h"
#include "sim/tavrin/tavrin.h"

namespace sim::tavrin::testing {

using Mailboxes = std::array<uint16_t, 32>;

// A page-aligned buffer handed to devices through the host's DMA space.
class DmaBuffer {
  public:
    DmaBuffer(Host& host, size_t bytes, const char* owner);
    ~DmaBuffer();
    DmaBuffer(const DmaBuffer&) = delete;
    DmaBuffer& operator=(const DmaBuffer&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }
    uint64_t physical(size_t offset = 0) const;

  private:
    Host& host_;
    uint8_t* data_;
    size_t size_;
};

// What the bench learnt from one mailbox command.
struct MailboxAnswer {
    uint32_t r2h = 0;  // RISC-to-host status of the completion
    Mailboxes mb{};
    uint16_t status() const { return mb[0]; }
};

struct IcbSpec {
    Name port_name{0x21, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
    Name node_name{0x20, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
    uint16_t frame_size = 2048;
    uint16_t login_timeout = 30;
    uint32_t options1 = 0x6006, options2 = 0x1020,
             options3 = 0x4000;  // options 3 bit 2 (FLOGI accept capture) off
    std::vector<std::pair<uint8_t, std::pair<Name, Name>>> vps;  // options, port, node names
    uint64_t pointer_update_ring = 0;  // 24xx: the pointer-update ring (512 entries) when set
};

// Target n of a bench: name "tgt<n>", the fabric's made-up WWPN and WWNN for n, and `luns`
// LUNs of 2,048 blocks.
fabric::TargetConfig bench_target(uint32_t n, unsigned luns);

class TavrinBench {
  public:
    TavrinBench(Host& host, TavrinConfig config = {});
    ~TavrinBench();

    Host& host() { return host_; }
    TavrinAdapter& adapter() { return *adapter_; }
    PciFunction& function() { return *fn_; }
    std::shared_ptr<TavrinAdapter> shared() { return adapter_; }

    // Fabric attachment: a switch with the adapter's host port on it (built on first use, with
    // `switch_config`).
    fabric::SwitchConfig switch_config;
    fabric::Fabric& fabric();
    fabric::Switch& fabric_switch();
    std::shared_ptr<fabric::HostPort> host_port();
    fabric::Target& add_target(uint32_t n, unsigned luns = 1);

    // Registers (register window, doorbell pages).
    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value);
    uint16_t read_mailbox(unsigned n);
    void write_mailbox(unsigned n, uint16_t value);
    uint32_t read_doorbell(uint32_t offset);
    void write_doorbell(uint32_t offset, uint32_t value);
    uint32_t read_flash_dword(uint32_t dword_address);  // through 0x00/0x04 with the handshake

    // The reset as the driver runs it; true when the ROM came back with "RCP ".
    bool reset_chip();
    // One mailbox command: `in` written from the last register down to mailbox 0, the host
    // interrupt rung, and the completion awaited (asynchronous events and response updates met
    // meanwhile are serviced). nullopt when no completion came within `timeout`.
    std::optional<MailboxAnswer> mailbox(std::vector<uint16_t> in,
                                         Nanoseconds timeout = 2 * kSecond);
    // Services every pending interrupt (polling the status register) without a command; the
    // response entries met are kept for take_responses().
    void service();

    // Firmware bring-up: load the image with LOAD_RISC_RAM_EXT in chunks staged in request
    // ring 0 (as the driver does), Verify Checksum, the register test, EXECUTE FIRMWARE.
    // False at the first failing step.
    bool load_and_start(const std::vector<uint32_t>& image);
    // INITIALIZE_FIRMWARE with an ICB built in the request ring; true when accepted.
    bool initialize(const IcbSpec& icb = {}, uint16_t command = 0x48);
    // Polls GET_FW_STATE every 10 ms until it reports 3 or the timeout passes.
    bool wait_ready(Nanoseconds timeout = 10 * kSecond);
    // Everything above in order, with the stand-in image matching the family; true when ready.
    bool start(const IcbSpec& icb = {});

    // Queue 0 rings (allocated at construction: 128 request entries (+1 on the 27xx class), 64
    // response entries stamped free).
    static constexpr uint16_t kRequestDepth = 128;
    static constexpr uint16_t kResponseEntries = 64;
    DmaBuffer& request_ring() { return *request_ring_; }
    DmaBuffer& response_ring() { return *response_ring_; }
    // Copies entries onto request ring 0 and publishes the in index (register 0x1C).
    void submit(const std::vector<uint8_t>& entries);
    // Response entries taken from ring 0 since the last call (consumed and re-stamped).
    std::vector<std::vector<uint8_t>> take_responses();
    // Runs the host until `count` responses have been taken or the timeout passes.
    std::vector<std::vector<uint8_t>> wait_responses(size_t count,
                                                     Nanoseconds timeout = 2 * kSecond);
    uint16_t request_in() const { return request_in_; }
    uint16_t response_out() const { return response_out_; }

    // Asynchronous events seen (mailboxes 0-7 each) and interrupt kinds serviced.
    std::vector<std::array<uint16_t, 8>> async_events;
    std::vector<uint32_t> serviced_r2h;
    bool has_async(uint16_t code) const;

  private:
    void service_one(uint32_t r2h);
    void collect_responses();  // consumes ring 0 into `responses_`
    Host& host_;
    std::shared_ptr<TavrinAdapter> adapter_;
    PciFunction* fn_ = nullptr;
    std::unique_ptr<fabric::Fabric> fabric_;
    fabric::Switch* switch_ = nullptr;
    std::shared_ptr<fabric::HostPort> host_port_;
    std::unique_ptr<DmaBuffer> request_ring_, response_ring_;
    std::vector<std::vector<uint8_t>> responses_;
    uint16_t request_in_ = 0, response_out_ = 0;
};

// ---- entry builders (documented layouts) ------------------------------------------------------

struct DataSegment {
    uint64_t address;
    uint32_t length;
};

// Command type 0x18 with continuation entries for segments beyond the first.
std::vector<uint8_t> command_entry(uint32_t handle, uint16_t loop_id, uint8_t lun,
                                   const std::vector<uint8_t>& cdb, uint16_t direction,
                                   uint32_t bytes, const std::vector<DataSegment>& segments,
                                   uint16_t timeout = 30, uint32_t port_id = 0);
// Command type 0x68 (T10 protection, CDB in the entry): `cdb` as it goes out (the caller sets its
// protect field), `host_bytes` of data in host memory, the byte count with 8 bytes per 512-byte
// interval, tags and four segments in the second slot, further segments in continuation entries.
// Without data the command takes one slot.
std::vector<uint8_t> protected_command_entry(uint32_t handle, uint16_t loop_id, uint8_t lun,
                                             const std::vector<uint8_t>& cdb, uint16_t direction,
                                             uint32_t host_bytes, uint32_t reference_tag,
                                             const std::vector<DataSegment>& segments,
                                             uint16_t timeout = 30);
// Command type 0x6A (T10 protection, command IU in host memory): the IU at `iu`, the 64-byte
// protection context at `context` (filled by protection_context), segments named there.
std::vector<uint8_t> protected_host_iu_entry(uint32_t handle, uint16_t loop_id, uint16_t direction,
                                             bool segment_list, uint64_t iu, uint32_t byte_count,
                                             uint16_t segment_count, uint64_t context,
                                             uint16_t timeout = 30);
// The CTX_CRC_2 context of a 0x6A command: `segments` is the segment list (or the one segment)
// and `segments_bytes` its length.
void protection_context(uint8_t* ctx, uint32_t handle, uint32_t reference_tag, bool read,
                        uint32_t host_bytes, uint64_t segments, uint32_t segments_bytes);
// Wire length of `host_bytes` of protected data: 8 more bytes for every 512.
constexpr uint32_t protected_bytes(uint32_t host_bytes) {
    return host_bytes + host_bytes / 512 * 8;
}

// A LUN of the disk array tvport probes for T10 protection: vendor identification "DIFARRAY",
// direct access, `inquiry_bytes` of standard INQUIRY data (byte 4 = inquiry_bytes - 5) whose
// byte 170 has bit 7 set when `dif` is true (only when the data reach byte 170); PI type 1 when
// `dif` is true, none otherwise.
fabric::LunConfig dif_array_lun(uint64_t lun, bool dif, size_t inquiry_bytes = 255);

// Login/logout entry 0x52.
std::vector<uint8_t> login_entry(uint32_t handle, uint16_t loop_id, uint16_t control,
                                 uint32_t port_id, uint8_t system = 0x85, uint8_t vp = 0);
// CT pass-through 0x29 with one command and one response segment.
std::vector<uint8_t> ct_entry(uint32_t handle, uint16_t loop_id, uint64_t command,
                              uint32_t command_bytes, uint64_t response, uint32_t response_bytes,
                              uint8_t system = 0x85, uint16_t timeout = 11);
// Marker 0x04.
std::vector<uint8_t> marker_entry(uint8_t modifier, uint16_t loop_id = 0, uint8_t lun = 0);
// A name-server CT request (FC-GS, big-endian) of `bytes` bytes.
std::vector<uint8_t> ns_request(uint16_t command, uint32_t word16, size_t bytes,
                                uint16_t max_size_words = 0);
// "Device2532": the name of a parameterised case that runs on one PCI device ID.
std::string device_case_name(uint16_t device_id);

}  // namespace sim::tavrin::testing
