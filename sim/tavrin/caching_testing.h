// Test bench for the caching adapter model: puts a caching adapter on the simulated host (and,
// when asked, on a fabric with targets), and drives it as the family's driver would, from test
// code: BAR0/BAR1 registers, the mailbox with MB0 written last, the request and response rings in
// BAR1, Execute IOCB entries in DMA memory, and entry builders written from the documented layouts.
// Host-side test code; no driver uses it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/host/host.h"
#include "sim/fabric/fabric.h"
#include "sim/tavrin/caching.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin::testing {

struct CachingMailboxAnswer {
    std::array<uint32_t, 8> mb{};
    uint32_t status() const { return mb[0]; }
};

// Ring geometry as the firmware reported it in AsyncEvent1-7.
struct CachingGeometry {
    uint16_t request_depth = 0, response_depth = 0;
    uint16_t ring_doorbell = 0, mailbox_doorbell = 0;
};

class CachingBench {
  public:
    CachingBench(Host& host, CachingConfig config = {});
    ~CachingBench();

    Host& host() { return host_; }
    CachingAdapter& adapter() { return *adapter_; }
    PciFunction& function() { return *fn_; }

    fabric::Fabric& fabric();
    fabric::Switch& fabric_switch();
    fabric::Target& add_target(uint32_t n, unsigned luns = 1);

    uint32_t read0(uint32_t offset);
    void write0(uint32_t offset, uint32_t value);
    uint32_t read1(uint32_t offset);
    void write1(uint32_t offset, uint32_t value);

    // Runs until AsyncEvent0 reads `code` (polling every 10 ms); false on time-out.
    bool wait_state(uint32_t code, Nanoseconds timeout = 30 * kSecond);
    // Reads the geometry (AsyncEvent5-7) and resets the bench's ring indexes.
    CachingGeometry read_geometry();
    // MB15..MB1 from `in`, MB0 last, the mailbox doorbell, then polls status bit 0 and
    // acknowledges it. nullopt when no completion came within `timeout`.
    std::optional<CachingMailboxAnswer> mailbox(std::vector<uint32_t> in,
                                                Nanoseconds timeout = 2 * kSecond);
    // Waits for started, reads the geometry, About Firmware, INIT FIRMWARE, opens the mask.
    bool start();
    // start(), then waits for the full port update (0x8014 with AsyncEvent1 0xFFFF).
    bool start_and_discover(Nanoseconds timeout = 5 * kSecond);

    // Events taken (and acknowledged) by service().
    std::vector<std::array<uint32_t, 8>> events;
    bool has_event(uint32_t code, uint32_t ae1) const;
    // Takes an event (status bit 2) if one is pending.
    void service();

    // Execute IOCB on the 64-byte `entry`: the entry goes into iocb_area at 0, the reply comes back
    // from offset 64. nullopt when the mailbox failed.
    std::optional<std::vector<uint8_t>> execute_iocb(const std::vector<uint8_t>& entry);
    DmaBuffer& iocb_area() { return *iocb_area_; }
    DmaBuffer& data() { return *data_; }  // 64 KiB for request and response data

    // Writes entries at the request in-index (wrapping), publishes 0xA0, rings the doorbell.
    void submit(const std::vector<uint8_t>& entries);
    // Response entries from the out-index to the in-index; the out-index is published and
    // status bit 1 acknowledged.
    std::vector<std::vector<uint8_t>> take_responses();
    std::vector<std::vector<uint8_t>> wait_responses(size_t count,
                                                     Nanoseconds timeout = 2 * kSecond);
    uint16_t request_in() const { return request_in_; }
    uint16_t response_out() const { return response_out_; }
    const CachingGeometry& geometry() const { return geometry_; }

  private:
    Host& host_;
    std::shared_ptr<CachingAdapter> adapter_;
    PciFunction* fn_ = nullptr;
    std::unique_ptr<fabric::Fabric> fabric_;
    fabric::Switch* switch_ = nullptr;
    std::shared_ptr<fabric::HostPort> host_port_;
    std::unique_ptr<DmaBuffer> iocb_area_, data_;
    CachingGeometry geometry_;
    uint16_t request_in_ = 0, response_out_ = 0;
    std::vector<std::vector<uint8_t>> responses_;
};

// ---- entry builders (documented layouts) ------------------------------------------------------

// Command entry 0x07 with continuation entries 0x03 for segments beyond the first.
std::vector<uint8_t> caching_command(uint32_t handle, uint16_t target, uint8_t lun,
                                     const std::vector<uint8_t>& cdb, uint16_t flags,
                                     uint32_t bytes, const std::vector<DataSegment>& segments,
                                     uint16_t timeout = 30);
// Firmware IOCTL entry 0x0B with at most one request and one response segment.
std::vector<uint8_t> caching_ioctl(uint32_t handle, uint32_t requester, uint16_t function,
                                   uint64_t request, uint32_t request_bytes, uint64_t response,
                                   uint32_t response_bytes, uint32_t parameters = 0);

}  // namespace sim::tavrin::testing
