// T10 protection information on FCP exchanges: the firmware checks the seed SGE and the lengths
// of a WQE that asks for protection, inserts a tuple after each 512-byte block of write data as
// it answers the target's transfer-ready, and checks and strips the tuples of read data before
// any of it reaches host memory.
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi4_adapter.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/scsi.h"
#include "sim/fabric/sequence.h"

namespace sim::corvane {

using namespace dhi4;
namespace fc = sim::fabric;

namespace {
constexpr uint16_t kEscapeApplicationTag = 0xFFFF;  // a tuple the target says not to check
constexpr size_t kFcpDlOffset = 28;                 // FCP_CMND: FCP_DL, big-endian
}  // namespace

// Reads the protection request of an FCP WQE (word 7 bits 0-1 and the seed SGE); false when it
// completed the WQE with a local reject because a field is not one the firmware accepts.
bool Dhi4Adapter::setup_protection(const std::array<uint32_t, 32>& w, Dhi4Exchange& x,
                                   const fc::Sequence& command) {
    auto refuse = [&](const std::string& why) {
        protocol_error("FCP WQE on XRI " + std::to_string(x.xri) + ": " + why);
        post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrIllegalCommand, false);
        return false;
    };
    uint32_t mode = w[7] & kWqeW7ProtectionMask;
    if (mode == 0) {
        if (!x.seeds.empty())
            return refuse("a protection seed SGE without protection asked in word 7");
        return true;
    }
    if (mode != kWqeW7ProtectionStrip && mode != kWqeW7ProtectionInsert)
        return refuse("word 7 bits 0-1 = " + std::to_string(mode));
    if (!(state_.features_enabled & kFeatureProtection))
        return refuse("protection asked but protection information was not granted");
    bool insert = mode == kWqeW7ProtectionInsert;
    if (x.command == kWqeFcpCommand || insert != x.write)
        return refuse(insert ? "insert on a command that does not write"
                             : "strip on a command that does not read");
    if (x.seeds.size() != 1 || x.seeds[0].index != 2)
        return refuse("protection needs one seed SGE right after FCP_CMND and FCP_RSP");
    const uint8_t* seed = x.seeds[0].raw.data();
    uint32_t w2 = le32(seed, 8), w3 = le32(seed, 12);
    if ((w2 & ~(kSgeTypeMask << kSgeTypeShift)) != 0)
        return refuse("seed SGE word 2 " + std::to_string(w2) + " (offset or last bit set)");
    if ((w3 & 0xFFFF) != 0 || seed[15] != kSeedByte15)
        return refuse("seed SGE word 3 " + std::to_string(w3));
    uint8_t op = seed[14];
    if ((op & ~(kSeedOperation | kSeedChecks)) != 0 || !(op & kSeedOperation) ||
        ((op & kSeedChecks) != 0 && (op & kSeedChecks) != kSeedChecks))
        return refuse("seed SGE byte 14 " + std::to_string(op));

    Dhi4Protection pi;
    pi.insert = insert;
    pi.check = !insert && (op & kSeedChecks) == kSeedChecks;
    pi.reference_tag = insert ? le32(seed, 4) : le32(seed, 0);
    uint64_t host = 0;
    for (size_t i = 3; i < x.sges.size(); ++i)
        host += x.sges[i].skip ? 0 : x.sges[i].length;
    if (host == 0 || host % kPiInterval != 0)
        return refuse("protected data of " + std::to_string(host) +
                      " bytes, not whole 512-byte blocks");
    uint64_t wire = host + host / kPiInterval * kPiTupleBytes;
    if (x.fcp_dl != wire)
        return refuse("total transfer length " + std::to_string(x.fcp_dl) + ", with tuples " +
                      std::to_string(wire));
    if (command.payload.size() < kFcpDlOffset + 4 ||
        be32(command.payload.data(), kFcpDlOffset) != wire)
        return refuse("FCP_DL of the FCP_CMND is not the length with tuples");
    pi.host_bytes = uint32_t(host);
    x.pi = std::move(pi);
    return true;
}

// A reply of a protected FCP exchange: transfer-ready answered from the wire image with tuples,
// read data kept as received, FCP_RSP ending the exchange once the read's tuples are checked.
void Dhi4Adapter::protected_reply(Dhi4Exchange& x, const fc::Sequence& s) {
    Dhi4Protection& pi = *x.pi;
    const size_t stride = kPiInterval + kPiTupleBytes;
    const size_t blocks = pi.host_bytes / kPiInterval;
    x.rx_id = s.rx_id;
    if (s.r_ctl == fc::rctl::kDataDescriptor && x.write && s.payload.size() >= 8) {
        if (!pi.built) {
            std::vector<uint8_t> data =
                gather_segments(*this, x.sges, 3, x.sges.size(), pi.host_bytes);
            pi.wire.assign(blocks * stride, 0);
            for (size_t i = 0; i < blocks && i * kPiInterval < data.size(); ++i) {
                uint8_t* out = &pi.wire[i * stride];
                size_t n = std::min<size_t>(kPiInterval, data.size() - i * kPiInterval);
                std::memcpy(out, &data[i * kPiInterval], n);
                uint8_t* tuple = out + kPiInterval;
                put_be16(tuple, 0, fc::t10_crc16(out, kPiInterval));
                put_be16(tuple, 2, 0);
                put_be32(tuple, 4, uint32_t(pi.reference_tag + i));
            }
            pi.built = true;
        }
        uint32_t offset = be32(s.payload.data(), 0);
        uint32_t burst = be32(s.payload.data(), 4);
        uint32_t n = offset < x.fcp_dl ? std::min(burst, x.fcp_dl - offset) : 0;
        std::vector<uint8_t> data;
        if (n != 0)
            data.assign(pi.wire.begin() + offset, pi.wire.begin() + offset + n);
        x.transferred += n;
        send_sequence(solicited_data(x, s, offset, std::move(data)));
        return;
    }
    if (s.r_ctl == fc::rctl::kSolicitedData && !x.write) {
        pi.wire.resize(x.fcp_dl);
        size_t at = s.parameter, n = 0;
        if (at < x.fcp_dl) {
            n = std::min<size_t>(s.payload.size(), x.fcp_dl - at);
            std::copy_n(s.payload.begin(), n, pi.wire.begin() + at);
        }
        x.transferred += uint32_t(n);
        return;
    }
    if (s.r_ctl != fc::rctl::kCommandStatus)
        return;
    FcReplyOutcome out =
        take_reply(*this, FcRequestKind::Fcp, x, s, [](fc::Sequence) { /* no transfer-ready */ });
    uint16_t xri = x.xri;
    if (out.result == FcReplyOutcome::Result::FcpResponse) {
        complete_exchange(xri, kWcFcpRspError, out.length, out.rsp_length, false);
        return;
    }
    if (out.result != FcReplyOutcome::Result::Good)
        return;
    if (pi.insert) {
        ++state_.stats.protected_writes;
        complete_exchange(xri, kWcSuccess, out.length, 0, false);
        return;
    }
    // Every tuple is checked before a block is written, so a failed read leaves host memory as
    // it was.
    for (size_t i = 0; pi.check && i < blocks; ++i) {
        const uint8_t* block = &pi.wire[i * stride];
        const uint8_t* tuple = block + kPiInterval;
        if (be16(tuple, 2) == kEscapeApplicationTag)
            continue;
        uint32_t failed = 0;
        if (be16(tuple, 0) != fc::t10_crc16(block, kPiInterval))
            failed = kPiGuardError;
        else if (be32(tuple, 4) != uint32_t(pi.reference_tag + i))
            failed = kPiReferenceTagError;
        if (failed) {
            ++state_.stats.protection_errors;
            complete_exchange(xri, kWcProtectionError, out.length, failed, false);
            return;
        }
    }
    std::vector<uint8_t> data(pi.host_bytes);
    for (size_t i = 0; i < blocks; ++i)
        std::memcpy(&data[i * kPiInterval], &pi.wire[i * stride], kPiInterval);
    scatter_segments(*this, x.sges, 3, 0, data.data(), data.size());
    ++state_.stats.protected_reads;
    complete_exchange(xri, kWcSuccess, out.length, 0, false);
}

}  // namespace sim::corvane
