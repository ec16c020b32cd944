// What the Corvane adapter models of both families share: the port names kept in NVRAM and the
// service parameters built from them, the mailbox fault plan, the interrupt signalling of a PCI
// function (line or message), the FC port's attachment to the fabric model and the frame engine
// that runs an initiator exchange (FCP, ELS, CT) over the host's scatter list. No family's
// registers or entry formats here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/pci.h"

namespace sim::fabric {
class Fabric;
class HostPort;
struct Sequence;
struct LinkEvent;
struct HostPortConfig;
}  // namespace sim::fabric

namespace sim::corvane {

// ---- NVRAM names -------------------------------------------------------------------------------

// The names of the port as the NVRAM holds them (wire order).
struct NvramNames {
    std::array<uint8_t, 8> wwpn{};
    std::array<uint8_t, 8> wwnn{};
};

// The 112 bytes of service parameters the firmware reports for its port (READ_SPARM).
std::array<uint8_t, 112> port_service_parameters(const NvramNames& names);

// ---- mailbox fault plan ------------------------------------------------------------------------

// One armed fault of a mailbox command: skip the first `skip` matches, then act `count` times.
struct MailboxFault {
    enum class Action { Fail, Hang, ConsumeOnly, Delay };
    bool subsystem = false;  // the family's second command space (DHI-4 subsystem words)
    uint16_t command = 0;
    Action action = Action::Fail;
    uint16_t status = 1;
    uint8_t additional_status = 0;
    Nanoseconds delay = 0;
    unsigned skip = 0;
    unsigned count = 1;
};

// The first armed fault for this command, consumed (copied into `fired`); false when none fires.
bool take_mailbox_fault(std::vector<MailboxFault>& plan, bool subsystem, uint16_t command,
                        MailboxFault* fired);

// ---- interrupts --------------------------------------------------------------------------------

// Signals a PCI function's interrupts the way both families do: a message when MSI-X is enabled
// (message numbers beyond the table wrap), the single MSI message (every number) when MSI is,
// else the level of the INTx line.
class InterruptSignal {
  public:
    void bind(PciFunction* fn) { fn_ = fn; }
    bool messages() const;
    // One message; ignored (false) while MSI and MSI-X are off.
    bool message(unsigned number);
    // The INTx level; ignored while MSI or MSI-X is on.
    void line(bool asserted);
    uint64_t count() const { return count_; }

  private:
    PciFunction* fn_ = nullptr;
    uint64_t count_ = 0;
};

// ---- DMA and the fabric attachment -------------------------------------------------------------

// The adapter's bus-master access to host memory.
class DmaAccess {
  public:
    virtual ~DmaAccess() = default;
    virtual bool dma_read(uint64_t address, void* buffer, size_t length) = 0;
    virtual bool dma_write(uint64_t address, const void* buffer, size_t length) = 0;
};

// The FC port on a host port of the fabric model: the only place either model calls HostPort.
class FabricAttachment {
  public:
    using Receiver = std::function<void(const fabric::Sequence&)>;
    using LinkHandler = std::function<void(const fabric::LinkEvent&)>;

    static fabric::HostPortConfig port_config(const std::string& name, const NvramNames& names,
                                              uint8_t max_speed_gbps);
    // Connects (or, with null, disconnects) the port; the callbacks receive its sequences and
    // link events. `enable` turns the transmitter on at once (the link was initialised).
    void attach(std::shared_ptr<fabric::HostPort> port, Receiver receiver, LinkHandler link,
                bool enable);
    void enable();
    void disable();
    bool send(fabric::Sequence s);
    fabric::HostPort* port() const { return port_.get(); }

  private:
    std::shared_ptr<fabric::HostPort> port_;
};

// ---- frame engine ------------------------------------------------------------------------------

// One buffer of a host scatter list as the adapter read it.
struct DmaSegment {
    uint64_t address = 0;
    uint32_t length = 0;
    uint32_t offset = 0;  // relative offset the list gives it (where the format has one)
    bool skip = false;    // a placeholder the adapter steps over
};

// Gathers `length` bytes from segments [first, last) in order.
std::vector<uint8_t> gather_segments(DmaAccess& dma, const std::vector<DmaSegment>& segments,
                                     size_t first, size_t last, uint32_t length);
// Scatters `data` into the segments from `first` on, `offset` bytes into their space; returns
// the bytes written.
uint32_t scatter_segments(DmaAccess& dma, const std::vector<DmaSegment>& segments, size_t first,
                          uint64_t offset, const uint8_t* data, size_t length);
// Index of the first segment past `request` bytes of request payload (the response buffers).
size_t response_segment(const std::vector<DmaSegment>& segments, uint32_t request);

enum class FcRequestKind { Fcp, Els, Ct };

// The wire side of an initiator exchange: who talks to whom, the host's scatter list (FCP:
// FCP_CMND, FCP_RSP, data; ELS and CT: request then response buffers) and its progress.
struct FcExchange {
    uint16_t ox_id = 0;
    uint16_t rx_id = 0xFFFF;
    uint32_t s_id = 0;
    uint32_t d_id = 0;
    std::vector<DmaSegment> sges;
    size_t response_sge = 0;  // ELS/CT: first segment of the response
    uint32_t max_response = 0;
    uint32_t fcp_dl = 0;  // FCP: FCP_DL (target receive: the burst length)
    uint32_t burst_offset = 0;
    uint32_t transferred = 0;
    bool write = false;
    uint8_t els_command = 0;  // first payload byte of an ELS request
};

// The speed code READ_TOPOLOGY reports for a link speed in Gb/s.
uint8_t link_speed_code(uint8_t gbps);

// The ABTS that aborts an exchange the port originated.
fabric::Sequence abts_for(const FcExchange& x);

// Reads `n` bytes of write data from the data segments (index 2 on) at relative `offset`.
std::vector<uint8_t> read_write_data(DmaAccess& dma, const FcExchange& x, uint32_t offset,
                                     uint32_t n);

// The data sequence that answers a transfer-ready of a write exchange: `payload` sent at the
// relative offset `offset`, on the responder's exchange of `xfer_rdy`, ending the sequence and
// passing the initiative.
fabric::Sequence solicited_data(const FcExchange& x, const fabric::Sequence& xfer_rdy,
                                uint32_t offset, std::vector<uint8_t> payload);

// Link-control answers that end the exchange they name: F_RJT / F_BSY of the fabric, P_RJT /
// P_BSY of the remote port; None for every other sequence.
enum class LinkControl { None, Fabric, Port };
LinkControl link_control(const fabric::Sequence& s);
// A sequence that answers an exchange the port opened (responder's sequence, solicited data,
// transfer-ready, command status).
bool is_reply(const fabric::Sequence& s);

// How a reply ended an exchange.
struct FcReplyOutcome {
    enum class Result { Pending, Good, FcpResponse, LsRjt };
    Result result = Result::Pending;
    uint32_t length = 0;      // FCP: bytes transferred; ELS/CT: response bytes written
    uint32_t rsp_length = 0;  // FCP_RSP bytes copied into segment 1
    uint32_t reason = 0;      // LS_RJT: reason << 16 | explanation << 8 | vendor
    uint32_t accept_d_id = 0;
};

// Takes one reply sequence of an initiator exchange of `kind`: FCP transfer-ready (answered with
// the data through `send`), read data (into the data segments), FCP_RSP (into segment 1 when it
// is not clean), or the ELS/CT response (into the response segments).
FcReplyOutcome take_reply(DmaAccess& dma, FcRequestKind kind, FcExchange& x,
                          const fabric::Sequence& s,
                          const std::function<void(fabric::Sequence)>& send);

}  // namespace sim::corvane
