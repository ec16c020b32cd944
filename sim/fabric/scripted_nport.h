// A small scripted N_Port for tests and tools: drives a HostPort by hand (FLOGI, PLOGI, PRLI,
// CT requests, SCSI commands over FCP) and runs the host until each answer arrives. It
// answers unsolicited ELS requests with LS_ACC and keeps them for inspection. Not an adapter
// model: it has no registers and no DMA.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/fabric/fabric.h"

namespace sim::fabric {

class ScriptedNport {
  public:
    ScriptedNport(Host& host, std::shared_ptr<HostPort> port);

    HostPort& port() const { return *port_; }
    PortId id() const { return id_; }
    void set_id(PortId id) { id_ = id; }
    uint16_t new_ox_id() { return next_ox_++; }  // for requests built by hand

    // Brings the link up (enable) and waits for kLinkUp.
    bool link_up(Nanoseconds timeout = 10 * kMillisecond);

    // Sends `request` and runs the host until the reply on its exchange (same OX_ID, from the
    // responder) arrives. The OX_ID is assigned here when the request carries 0xFFFF.
    std::optional<Sequence> exchange(Sequence request, Nanoseconds timeout = 100 * kMillisecond);
    // Sends `request` and hands each sequence of its exchange (same OX_ID) to `on_sequence`,
    // which may send more (write data), until it returns true; false on time-out.
    bool converse(Sequence request, const std::function<bool(const Sequence&)>& on_sequence,
                  Nanoseconds timeout = 100 * kMillisecond);
    // The data phase of an FCP or FC-NVMe exchange with `to`: answers an XFER_RDY with its
    // burst of `write_data`, gathers data sequences into `read` by relative offset. False
    // when `s` is neither.
    bool data_phase(const Sequence& s, PortId to, uint8_t type,
                    const std::vector<uint8_t>& write_data, std::vector<uint8_t>& read);
    std::optional<Sequence> els(PortId to, std::vector<uint8_t> payload,
                                Nanoseconds timeout = 100 * kMillisecond);
    // A CT request to `to` with the given GS type/subtype, command and payload after the header.
    std::optional<Sequence> ct(PortId to, uint8_t gs_type, uint8_t gs_subtype, uint16_t command,
                               std::vector<uint8_t> body, uint16_t max_words = 0);

    // Logins. Return true on LS_ACC.
    bool flogi(bool security = false);
    bool fdisc(Wwn wwpn, Wwn wwnn, PortId* assigned, uint8_t* reject_reason = nullptr,
               uint8_t* reject_explanation = nullptr);
    bool plogi(PortId to);
    bool prli(PortId to, bool* target = nullptr, bool* retry = nullptr);
    bool scr(uint8_t function = 3);

    struct ScsiResult {
        bool completed = false;  // FCP_RSP arrived
        uint8_t status = 0;
        uint8_t flags = 0;  // FCP_RSP byte 10
        uint32_t residual = 0;
        std::vector<uint8_t> data;  // read data
        std::vector<uint8_t> sense;
        std::vector<uint8_t> rsp_info;
        bool rejected = false;  // a LOGO/PRLO or link-control answer instead
        uint8_t sense_key() const { return sense.size() > 2 ? sense[2] & 0x0F : 0; }
        uint8_t asc() const { return sense.size() > 12 ? sense[12] : 0; }
        uint8_t ascq() const { return sense.size() > 13 ? sense[13] : 0; }
    };
    // One SCSI command to `lun` (flat addressing when above 255) of the target at `to`.
    ScsiResult scsi(PortId to, uint64_t lun, std::vector<uint8_t> cdb, uint32_t read_length,
                    const std::vector<uint8_t>& write_data = {}, uint8_t task_flags = 0,
                    Nanoseconds timeout = 100 * kMillisecond);
    // The same, retrying once per unit attention (at most `attempts` times).
    ScsiResult scsi_retry_ua(PortId to, uint64_t lun, std::vector<uint8_t> cdb,
                             uint32_t read_length, const std::vector<uint8_t>& write_data = {},
                             int attempts = 4);

    // Everything unsolicited that arrived (requests from targets, the fabric and its
    // controller), answered with LS_ACC unless `answer_unsolicited` is false.
    std::vector<Sequence> unsolicited;
    std::vector<LinkEvent> link_events;
    bool answer_unsolicited = true;
    // Every sequence received, in order.
    std::vector<Sequence> received;

    // Waits until `count` unsolicited requests have arrived.
    bool wait_unsolicited(size_t count, Nanoseconds timeout = 100 * kMillisecond);

  private:
    void on_receive(const Sequence& seq);
    Host& host_;
    std::shared_ptr<HostPort> port_;
    PortId id_ = 0;
    uint16_t next_ox_ = 0x0001;
    std::vector<Sequence> inbox_;
};

}  // namespace sim::fabric
