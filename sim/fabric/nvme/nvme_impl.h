// Internal state of the NVMe-over-FC model shared by its files: the port's associations and
// exchanges (port.cpp: link services and command transport), the Fabrics and admin commands
// (admin.cpp) and the NVM I/O commands (io.cpp). Not for adapter models or tests.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/host/byte_order.h"
#include "sim/fabric/nvme/nvme.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::nvme {

using wire::Bytes;

// NVMe fields are little-endian inside the SQE, CQE and data structures: the models' byte-order
// header (sim::le16 .. put_le64) reads and writes them; FC fields use wire.h.
// Text in a fixed field: space padded (Identify strings) or NUL padded (NQNs).
inline std::string get_text(const Bytes& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = 0; i < width && at + i < b.size() && b[at + i]; ++i)
        s.push_back(char(b[at + i]));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Status field of a completion (CQE bytes 14-15 without the phase bit): SC bits 0-7, SCT
// bits 8-10, DNR bit 14 (as CQE dword 3 bits 17-24, 25-27 and 31 once shifted by one).
constexpr uint16_t status(uint8_t sct, uint8_t sc, bool dnr = false) {
    return uint16_t(sc | (sct & 7) << 8 | (dnr ? 1 : 0) << 14);
}

namespace sc {
// Generic command status (SCT 0).
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kInvalidOpcode = 0x01;
constexpr uint8_t kInvalidField = 0x02;
constexpr uint8_t kDataTransferError = 0x04;
constexpr uint8_t kInternalError = 0x06;
constexpr uint8_t kInvalidNamespace = 0x0B;
constexpr uint8_t kCommandSequenceError = 0x0C;
constexpr uint8_t kSglLengthInvalid = 0x0F;
constexpr uint8_t kSglTypeInvalid = 0x11;
constexpr uint8_t kHostIdInconsistentFormat = 0x20;
constexpr uint8_t kLbaOutOfRange = 0x80;
constexpr uint8_t kReservationConflict = 0x83;
// Command specific (SCT 1).
constexpr uint8_t kInvalidLogPage = 0x09;
constexpr uint8_t kFeatureNotSaveable = 0x0D;
constexpr uint8_t kConnectIncompatibleFormat = 0x80;
constexpr uint8_t kConnectControllerBusy = 0x81;
constexpr uint8_t kConnectInvalidParameters = 0x82;
constexpr uint8_t kConnectInvalidHost = 0x84;
}  // namespace sc

// FC-NVMe LS reject explanations the model uses (reasons are the FC link-service codes).
namespace lsexpl {
constexpr uint8_t kNone = 0x00;
constexpr uint8_t kInsufficientResources = 0x29;
constexpr uint8_t kInvalidLength = 0x2D;
constexpr uint8_t kInvalidErspRatio = 0x40;
constexpr uint8_t kInvalidControllerId = 0x41;
constexpr uint8_t kInvalidQueueId = 0x42;
constexpr uint8_t kInvalidSqSize = 0x43;
constexpr uint8_t kInvalidHostNqn = 0x45;
constexpr uint8_t kInvalidSubNqn = 0x46;
}  // namespace lsexpl

// One association: its controller (after the admin Connect) and queues.
struct Association {
    AssociationState info;
    Subsystem* subsystem = nullptr;
    EventId kato_event = 0;
    EventId ready_event = 0;
    QueueState* queue(uint16_t qid);
};

// A command exchange the port holds open (until its response).
struct Exchange {
    PortId host = 0;
    uint16_t ox_id = 0;
    uint16_t rx_id = 0;
    uint64_t association = 0;
    uint16_t qid = 0;
    Bytes sqe;  // 64 bytes
    uint32_t data_length = 0;
    bool write = false;
    Bytes data_out;
    EventId event = 0;
    bool held = false;  // never answered (silent keep-alive)
};

// What a command produces.
struct Outcome {
    uint16_t status = 0;  // status() form
    uint64_t result = 0;  // CQE dwords 0-1
    Bytes data_in;        // data for the host (cut to the command's data length)
    bool no_response = false;
};

struct LsFault {
    uint8_t command = 0;  // 0: any
    bool drop = false;
    uint8_t reason = 0;
    uint8_t explanation = 0;
    unsigned count = 1;
};

struct NvmePort::State {
    std::map<uint64_t, Association> associations;
    std::map<std::pair<PortId, uint16_t>, Exchange> exchanges;
    std::map<PortId, bool> logged_in;  // initiators with an FC-NVMe process login
    uint64_t next_association = 1;
    std::map<uint8_t, Bytes> last_ls;
    std::map<CommandKind, Bytes> last_sqe;
    std::vector<LsFault> ls_faults;
    std::map<CommandKind, std::deque<CommandFault>> command_faults;
    std::map<uint16_t, size_t> disconnect_ox;  // our Disconnect LS -> disconnects_ index
    uint64_t discovery_generation = 0;
    Bytes discovery_records;  // the records of the last log built (generation tracking)
};

struct NvmeLogic {
    // port.cpp
    static void end_association(NvmePort& p, uint64_t id, bool tell_host);
    static void arm_keep_alive(NvmePort& p, Association& a);
    // A controller reset: the I/O queues go, their open commands are aborted.
    static void delete_io_queues(NvmePort& p, Association& a);
    // admin.cpp: Fabrics commands (admin or I/O queue) and admin commands.
    static Outcome fabrics(NvmePort& p, Association& a, Exchange& x);
    static Outcome admin(NvmePort& p, Association& a, Exchange& x);
    // io.cpp
    static Outcome io(NvmePort& p, Association& a, Exchange& x);
    static Bytes discovery_log(NvmePort& p, Subsystem& s);
};

// Command dwords of an SQE (CDW10 at byte 40).
inline uint32_t cdw(const Bytes& sqe, unsigned n) {
    return le32(sqe, size_t(n) * 4);
}
inline uint32_t nsid_of(const Bytes& sqe) {
    return le32(sqe, 4);
}

}  // namespace sim::fabric::nvme
