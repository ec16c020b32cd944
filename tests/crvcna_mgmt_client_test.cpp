// A management client of crvcna: KT6000 and HBAAPI requests sent as IOCTL_SCSI_MINIPORT from
// user mode to a DHI-4 port logged in to a switch with one array. The client asks the name
// server for the FCP ports (GID_FT) and for the symbolic node name crvcna registered, sends RNID
// and ECHO to the array, and reads the FCF table of an FCoE port. The host checks leaks, lock
// rules, SRB completions and DMA throughout.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/devices.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"
#include "tests/crvcna_scenario.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSuccess = 0x01;
constexpr uint8_t kInvalidRequest = 0x06;
constexpr uint64_t kArrayWwpn = 0x5000000000000041ULL;
constexpr uint64_t kArrayWwnn = 0x5100000000000041ULL;
constexpr uint64_t kHostWwnn = 0x200000005DE20001ULL;

void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
void PutLe16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void PutBe64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = uint8_t(v >> (56 - 8 * i));
}
uint32_t Le32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t Le16(const Bytes& b, size_t at) {
    return uint16_t(b[at] | (b[at + 1] << 8));
}
uint64_t Be64(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | b[at + i];
    return v;
}

// A name-server request: the CT header (revision 1, directory service, name server, the
// command, no size limit) and its argument.
Bytes NameServerRequest(uint16_t command, const Bytes& argument) {
    Bytes r(16, 0);
    r[0] = 0x01;
    r[4] = 0xFC;
    r[5] = 0x02;
    r[8] = uint8_t(command >> 8);
    r[9] = uint8_t(command);
    r.insert(r.end(), argument.begin(), argument.end());
    return r;
}

// The CT pass-through payload: destination, request length, response room, then the request
// and the room (by WWPN: the name before the request).
Bytes CtPayload(uint32_t did, const Bytes& request, uint32_t room, uint64_t wwpn = 0) {
    size_t at = did == 0 ? 20 : 12;
    Bytes p(at, 0);
    PutLe32(p, 0, did);
    PutLe32(p, 4, uint32_t(request.size()));
    PutLe32(p, 8, room);
    if (did == 0)
        PutBe64(p, 12, wwpn);
    p.insert(p.end(), request.begin(), request.end());
    p.resize(p.size() + room, 0);
    return p;
}

// The ELS pass-through payload: lengths, destination, command word, then the command bytes
// (by WWPN: the name before them), room for the larger of command and response.
Bytes ElsPayload(uint32_t did, uint8_t code, const Bytes& command, uint32_t responseLength,
                 uint64_t wwpn = 0) {
    size_t at = did == 0 ? 24 : 16;
    Bytes p(at, 0);
    PutLe32(p, 0, uint32_t(command.size()));
    PutLe32(p, 4, responseLength);
    PutLe32(p, 8, did);
    p[12] = code;
    p[13] = p[14] = p[15] = 0xEE;  // cleared by the driver
    if (did == 0)
        PutBe64(p, 16, wwpn);
    p.insert(p.end(), command.begin(), command.end());
    p.resize(at + std::max<size_t>(command.size(), responseLength), 0);
    return p;
}

// The RNID payload: the destination's WWPN, its type, the response room, then the room.
Bytes RnidPayload(uint64_t wwpn, uint32_t room) {
    Bytes p(16 + room, 0);
    PutBe64(p, 0, wwpn);
    PutLe32(p, 12, room);
    return p;
}

// The loopback payload: the frame length, the frame, then as many bytes of receive area.
Bytes LoopbackPayload(const Bytes& frame) {
    Bytes p(4, 0);
    PutLe32(p, 0, uint32_t(frame.size()));
    p.insert(p.end(), frame.begin(), frame.end());
    p.resize(p.size() + frame.size(), 0);
    return p;
}

// The SCSI pass-through payload to a SCSI address: path, target, LUN, CDB length, sense length,
// direction (non-zero: from the device), data length, the CDB, then the data and sense areas.
Bytes ScsiPayload(uint32_t path, uint32_t target, uint32_t lun, const Bytes& cdb, bool in,
                  uint32_t dataLength, uint8_t senseLength, const Bytes& data = {}) {
    Bytes p(36, 0);
    PutLe32(p, 0, path);
    PutLe32(p, 4, target);
    PutLe32(p, 8, lun);
    p[12] = uint8_t(cdb.size());
    p[13] = senseLength;
    p[14] = in ? 1 : 0;
    PutLe32(p, 16, dataLength);
    std::copy(cdb.begin(), cdb.end(), p.begin() + 20);
    p.insert(p.end(), data.begin(), data.end());
    p.resize(36 + dataLength + senseLength, 0);
    return p;
}

// The SCSI pass-through payload to a node: its name (a WWPN or WWNN in wire order, or an
// N_Port ID in the first four bytes), the FCP LUN in wire order, flags (bit 1 WWPN, bit 0 WWNN,
// bit 2 from the device), CDB length, sense length, data length, the CDB, data and sense.
Bytes FcpPayload(uint64_t wwn, uint32_t did, uint8_t flags, uint16_t lun, const Bytes& cdb,
                 uint32_t dataLength, uint8_t senseLength) {
    Bytes p(40, 0);
    if (flags & 0x03)
        PutBe64(p, 0, wwn);
    else
        PutLe32(p, 0, did);
    p[8] = uint8_t(lun >> 8);
    p[9] = uint8_t(lun);
    p[16] = flags;
    p[17] = uint8_t(cdb.size());
    p[18] = senseLength;
    PutLe32(p, 20, dataLength);
    std::copy(cdb.begin(), cdb.end(), p.begin() + 24);
    p.resize(40 + dataLength + senseLength, 0);
    return p;
}

class CrvcnaMgmtClient : public crv::testing::CrvcnaScenario {
  protected:
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
    }

    void AddArray() {
        target_ =
            &fabric_->add_target(ArrayConfig("array1", kArrayWwpn, kArrayWwnn, 1, 1u << 16, 512));
        fabric_->attach(*target_, *switch_);
    }
    void Boot(sim::corvane::Dhi4Config config = {}) {
        AddAdapter(config);
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        ASSERT_TRUE(
            host.run_until([&] { return !adapter_->luns().empty() && !adapter_->rescan_pending(); },
                           host.now() + 120 * sim::kSecond));
    }
    sim::storport::IoctlMiniportResult Send(const char* signature, uint32_t code,
                                            const Bytes& payload) {
        return adapter_->ioctl_miniport(signature, code, payload, 30, 0, UserMode);
    }

    // The whole buffer DeviceIoControl returns, the SRB_IO_CONTROL header included.
    Bytes SendWhole(const char* signature, uint32_t code, const Bytes& payload) {
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof(header);
        std::copy(signature, signature + std::string(signature).size(), header.Signature);
        header.Timeout = 30;
        header.ControlCode = code;
        header.Length = ULONG(payload.size());
        Bytes input(reinterpret_cast<const uint8_t*>(&header),
                    reinterpret_cast<const uint8_t*>(&header) + sizeof(header));
        input.insert(input.end(), payload.begin(), payload.end());
        Bytes output(input.size(), 0);
        sim::IoctlRequest request;
        request.code = IOCTL_SCSI_MINIPORT;
        request.input = input.data();
        request.input_length = input.size();
        request.output = output.data();
        request.output_length = output.size();
        request.requestor_mode = UserMode;
        sim::IoctlResult r = host.devices().ioctl(adapter_->device_name(), request);
        EXPECT_EQ(r.status, 0);
        output.resize(r.returned);
        return output;
    }
    // The request as Storport delivers IOCTL_SCSI_MINIPORT, submitted without waiting for it.
    uint64_t SubmitIoctl(const char* signature, uint32_t code, const Bytes& payload,
                         uint32_t timeout) {
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof(header);
        std::copy(signature, signature + std::string(signature).size(), header.Signature);
        header.Timeout = timeout;
        header.ControlCode = code;
        header.Length = ULONG(payload.size());
        sim::storport::RawRequest raw;
        raw.data.assign(reinterpret_cast<const uint8_t*>(&header),
                        reinterpret_cast<const uint8_t*>(&header) + sizeof(header));
        raw.data.insert(raw.data.end(), payload.begin(), payload.end());
        raw.block.assign(sizeof(SCSI_REQUEST_BLOCK), 0);
        auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(raw.block.data());
        srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        srb->Function = SRB_FUNCTION_IO_CONTROL;
        srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
        srb->DataTransferLength = ULONG(raw.data.size());
        srb->TimeOutValue = timeout;
        raw.adapter_request = true;
        raw.direction = sim::storport::DataDirection::Out;
        return adapter_->submit_raw(std::move(raw), timeout);
    }

    sim::fabric::Target* target_ = nullptr;
    sim::storport::Adapter* adapter_ = nullptr;
};

TEST_F(CrvcnaMgmtClient, NameServerQueriesRnidAndEchoReachTheFabricAndComeBack) {
    AddArray();
    Boot();
    const uint32_t arrayId = target_->port_id();
    const uint32_t hostId = port_->port_id();

    // GID_FT for FCP: the array and the host port, the last entry marked.
    auto gid = Send("KT6000", 0x8000011C,
                    CtPayload(0xFFFFFC, NameServerRequest(0x0171, {0, 0, 0, 0x08}), 1024));
    ASSERT_EQ(SRB_STATUS(gid.srb_status), kSuccess);
    ASSERT_GE(gid.return_code, 24u);  // header and two entries
    const size_t response = 12 + 20;
    EXPECT_EQ(gid.data[response + 8], 0x80);  // accept
    EXPECT_EQ(gid.data[response + 9], 0x02);
    std::vector<uint32_t> ids;
    for (size_t at = response + 16; at + 4 <= response + gid.return_code; at += 4) {
        ids.push_back((gid.data[at + 1] << 16) | (gid.data[at + 2] << 8) | gid.data[at + 3]);
        if (gid.data[at] & 0x80)
            break;
    }
    EXPECT_NE(std::find(ids.begin(), ids.end(), arrayId), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), hostId), ids.end());

    // A 64-bit caller's payload starts 4 bytes later.
    Bytes wide(4, 0xCC);
    Bytes narrow = CtPayload(0xFFFFFC, NameServerRequest(0x0171, {0, 0, 0, 0x08}), 1024);
    wide.insert(wide.end(), narrow.begin(), narrow.end());
    auto gid64 = Send("KT6000", 0x8001011C, wide);
    EXPECT_EQ(SRB_STATUS(gid64.srb_status), kSuccess);
    EXPECT_EQ(gid64.return_code, gid.return_code);
    EXPECT_EQ(Bytes(gid64.data.begin() + 4 + response, gid64.data.begin() + 4 + response + 24),
              Bytes(gid.data.begin() + response, gid.data.begin() + response + 24));

    // The same request under the HBAAPI signature.
    auto hba = Send("HBAAPI", 0x80000208,
                    CtPayload(0xFFFFFC, NameServerRequest(0x0171, {0, 0, 0, 0x08}), 1024));
    EXPECT_EQ(SRB_STATUS(hba.srb_status), kSuccess);
    EXPECT_EQ(hba.return_code, gid.return_code);

    // GSNN_NN of the host's node name: the symbolic node name crvcna registered, as stored.
    Bytes node(8, 0);
    PutBe64(node, 0, kHostWwnn);
    auto gsnn =
        Send("KT6000", 0x8000011C, CtPayload(0xFFFFFC, NameServerRequest(0x0139, node), 512));
    ASSERT_EQ(SRB_STATUS(gsnn.srb_status), kSuccess);
    const size_t nameAt = 12 + 24 + 16;
    ASSERT_GT(gsnn.return_code, 17u);
    std::string name(gsnn.data.begin() + nameAt + 1,
                     gsnn.data.begin() + nameAt + 1 + gsnn.data[nameAt]);
    const sim::fabric::NameServerEntry* entry = fabric_->name_server_entry(hostId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(name, entry->symbolic_node_name);
    EXPECT_EQ(name.rfind("Corvane ", 0), 0u) << name;
    EXPECT_NE(name.find(" DV"), std::string::npos) << name;

    // RNID (HBA API) to the array by WWPN, node-identification format 0xDF: the 76-byte
    // accept with the array's names after the common header.
    auto rnid = Send("HBAAPI", 0x8000020F, RnidPayload(kArrayWwpn, 256));
    ASSERT_EQ(SRB_STATUS(rnid.srb_status), kSuccess);
    EXPECT_EQ(rnid.return_code, 0u);
    EXPECT_EQ(Le32(rnid.data, 12), 76u);
    EXPECT_EQ(rnid.data[16], 0x02);
    EXPECT_EQ(rnid.data[16 + 4], 0xDF);
    EXPECT_EQ(Be64(rnid.data, 16 + 8), kArrayWwpn);
    EXPECT_EQ(Be64(rnid.data, 16 + 16), kArrayWwnn);
    EXPECT_EQ(Be64(rnid.data, 0), kArrayWwpn);  // the request's own fields stay

    // ECHO by N_Port ID and by name: the accept and the data echoed over the command bytes;
    // by name the request's name stays and the resolved ID comes back with 0xFF on top.
    Bytes data(32);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0xA0 + i);
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "by name" : "by id");
        auto echo = Send("KT6000", 0x80000132,
                         ElsPayload(byName ? 0 : arrayId, 0x10, data, 36, kArrayWwpn));
        ASSERT_EQ(SRB_STATUS(echo.srb_status), kSuccess);
        EXPECT_EQ(echo.return_code, 0u);
        const size_t at = byName ? 24 : 16;
        EXPECT_EQ(Le32(echo.data, 8), byName ? (0xFF000000u | arrayId) : arrayId);
        EXPECT_EQ(Bytes(echo.data.begin() + 12, echo.data.begin() + 16), (Bytes{0x10, 0, 0, 0}));
        if (byName) {
            EXPECT_EQ(Be64(echo.data, 16), kArrayWwpn);
        }
        EXPECT_EQ(Bytes(echo.data.begin() + at, echo.data.begin() + at + 4),
                  (Bytes{0x02, 0, 0, 0}));
        EXPECT_EQ(Bytes(echo.data.begin() + at + 4, echo.data.begin() + at + 36), data);
    }
}

// A loopback test through the management path: the frame goes to the port's own N_Port ID and
// comes back into the receive area; a changed or lost echo fails the test in time, and no login
// registered for a test stays behind.
TEST_F(CrvcnaMgmtClient, LoopbackTestEchoesTheFrameAndReportsLostOrChangedEchoes) {
    AddArray();
    Boot();
    const size_t rpisBefore = model_->state().rpis.size();
    Bytes frame(300);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(0x5A ^ i);
    auto r = Send("KT6000", 0x8000012B, LoopbackPayload(frame));
    ASSERT_EQ(SRB_STATUS(r.srb_status), kSuccess);
    EXPECT_EQ(r.return_code, 0u);
    EXPECT_EQ(Bytes(r.data.begin() + 4, r.data.begin() + 4 + frame.size()), frame);
    EXPECT_EQ(Bytes(r.data.begin() + 4 + frame.size(), r.data.begin() + 4 + 2 * frame.size()),
              frame);
    EXPECT_EQ(model_->state().rpis.size(), rpisBefore);

    struct Case {
        const char* what;
        sim::fabric::FaultAction action;
        uint32_t returnCode;
    };
    const Case cases[] = {
        {"changed on the way", sim::fabric::FaultAction::kCorrupt, 6},
        {"lost", sim::fabric::FaultAction::kDrop, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::fabric::FaultRule rule;
        rule.match.type = 0xE2;
        rule.action = c.action;
        rule.corrupt_offset = 10;
        rule.corrupt_xor = 0x01;
        fabric_->add_fault(rule);
        const uint64_t start = host.now();
        auto f = Send("KT6000", 0x8000012B, LoopbackPayload(frame));
        EXPECT_EQ(SRB_STATUS(f.srb_status), kSuccess);
        EXPECT_EQ(f.return_code, c.returnCode);
        EXPECT_LT(host.now() - start, 30 * sim::kSecond);
        EXPECT_EQ(model_->state().rpis.size(), rpisBefore);
        fabric_->clear_faults();
    }
    // The port is usable for the next test and for I/O.
    r = Send("KT6000", 0x8000012B, LoopbackPayload(frame));
    EXPECT_EQ(r.return_code, 0u);
    auto empty = Send("KT6000", 0x8000012B, LoopbackPayload({}));
    EXPECT_EQ(SRB_STATUS(empty.srb_status), kSuccess);
    EXPECT_EQ(empty.return_code, 0u);
}

// A port restart while a loopback test waits for its echo completes the held request and ends
// the test: its posted receive and the login registered for it do not stay behind, so the next
// test runs.
TEST_F(CrvcnaMgmtClient, RestartDuringALoopbackTestEndsTheTestWithNothingLeftBehind) {
    AddArray();
    Boot();
    sim::fabric::FaultRule drop;
    drop.match.type = 0xE2;
    drop.action = sim::fabric::FaultAction::kDrop;
    fabric_->add_fault(drop);
    const size_t rpisBefore = model_->state().rpis.size();
    uint64_t id = SubmitIoctl("KT6000", 0x8000012B, LoopbackPayload(Bytes(64, 0x3C)), 30);
    host.run_for(100 * sim::kMillisecond);
    ASSERT_FALSE(adapter_->done(id));
    EXPECT_EQ(model_->state().rpis.size(), rpisBefore + 1);  // the test's own login
    model_->raise_port_error(2, 0, true, true);
    ASSERT_TRUE(host.run_until([&] { return adapter_->done(id); }, host.now() + 2 * sim::kSecond));
    EXPECT_NE(SRB_STATUS(adapter_->take_result(id).srb_status), kSuccess);
    fabric_->clear_faults();
    ASSERT_TRUE(
        host.run_until([&] { return !adapter_->luns().empty() && !adapter_->rescan_pending(); },
                       host.now() + 120 * sim::kSecond));
    host.run_for(20 * sim::kSecond);
    auto r = Send("KT6000", 0x8000012B, LoopbackPayload(Bytes(64, 0x3C)));
    EXPECT_EQ(SRB_STATUS(r.srb_status), kSuccess);
    EXPECT_EQ(r.return_code, 0u);
    EXPECT_EQ(model_->state().rpis.size(), rpisBefore);
}

// A SCSI command through the pass-through to the array's LUN 0 at its SCSI address: the INQUIRY
// data the array gives Storport's own scan, the SRB status in the return code and the bytes
// moved in the header's Length; a READ CAPACITY of the same LUN.
TEST_F(CrvcnaMgmtClient, ScsiPassthroughReachesTheArrayLunAtItsScsiAddress) {
    AddArray();
    Boot();
    ASSERT_FALSE(adapter_->luns().empty());
    const sim::storport::Lun lun = adapter_->luns().front();
    ASSERT_GE(lun.inquiry.size(), 36u);
    Bytes r = SendWhole(
        "KT6000", 0x8000011D,
        ScsiPayload(lun.address.path, lun.address.target, 0, {0x12, 0, 0, 0, 36, 0}, true, 36, 32));
    ASSERT_EQ(r.size(), 28u + 36 + 36 + 32);
    EXPECT_EQ(Le32(r, 20), uint32_t(kSuccess));  // the SRB status of the command
    EXPECT_EQ(Le32(r, 24), 36u);                 // the bytes moved
    const size_t data = 28 + 36;
    EXPECT_EQ(Bytes(r.begin() + data, r.begin() + data + 36),
              Bytes(lun.inquiry.begin(), lun.inquiry.begin() + 36));
    EXPECT_EQ(std::string(r.begin() + data + 16, r.begin() + data + 27), "array1 LUN0");

    // READ CAPACITY (10): the last LBA and the 512-byte blocks of the array's LUN.
    r = SendWhole("KT6000", 0x8000011D,
                  ScsiPayload(lun.address.path, lun.address.target, 0,
                              {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8, 32));
    ASSERT_EQ(r.size(), 28u + 36 + 8 + 32);
    EXPECT_EQ(Le32(r, 20), uint32_t(kSuccess));
    EXPECT_EQ(Le32(r, 24), 8u);
    const uint32_t lastLba =
        (r[data] << 24) | (r[data + 1] << 16) | (r[data + 2] << 8) | r[data + 3];
    const uint32_t blockSize =
        (r[data + 4] << 24) | (r[data + 5] << 16) | (r[data + 6] << 8) | r[data + 7];
    EXPECT_EQ(lastLba, (1u << 16) - 1);
    EXPECT_EQ(blockSize, 512u);

    // An operation the array does not support: CHECK CONDITION, the sense data in the sense
    // area after the data, and the error with valid sense in the return code.
    r = SendWhole(
        "KT6000", 0x8000011D,
        ScsiPayload(lun.address.path, lun.address.target, 0, {0xC0, 0, 0, 0, 0, 0}, true, 0, 18));
    ASSERT_EQ(r.size(), 28u + 36 + 18);
    EXPECT_EQ(Le32(r, 20), 0x84u);        // SRB_STATUS_ERROR with SRB_STATUS_AUTOSENSE_VALID
    EXPECT_EQ(r[data] & 0x7F, 0x70);      // fixed-format sense
    EXPECT_EQ(r[data + 2] & 0x0F, 0x05);  // ILLEGAL REQUEST
}

// A SCSI command to a node named by WWPN, WWNN or N_Port ID reaches the FCP LUN the request
// gives; names that match no logged-in target are refused.
TEST_F(CrvcnaMgmtClient, FcpPassthroughReachesTheNamedNodeAndItsFcpLun) {
    target_ = &fabric_->add_target(ArrayConfig("array1", kArrayWwpn, kArrayWwnn, 2, 1u << 16, 512));
    fabric_->attach(*target_, *switch_);
    Boot();
    const uint32_t arrayId = target_->port_id();
    const Bytes inquiry = {0x12, 0, 0, 0, 36, 0};
    struct Case {
        const char* what;
        uint64_t wwn;
        uint32_t did;
        uint8_t flags;
        uint16_t lun;
        const char* product;
    };
    const Case cases[] = {
        {"by WWPN, LUN 1", kArrayWwpn, 0, 0x02 | 0x04, 1, "array1 LUN1"},
        {"by WWNN, LUN 0", kArrayWwnn, 0, 0x01 | 0x04, 0, "array1 LUN0"},
        {"by N_Port ID, LUN 1", 0, arrayId, 0x04, 1, "array1 LUN1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r = SendWhole("KT6000", 0x80000134,
                            FcpPayload(c.wwn, c.did, c.flags, c.lun, inquiry, 36, 32));
        ASSERT_EQ(r.size(), 28u + 40 + 36 + 32);
        EXPECT_EQ(Le32(r, 20), uint32_t(kSuccess));
        EXPECT_EQ(Le32(r, 24), 36u);
        EXPECT_EQ(std::string(r.begin() + 28 + 40 + 16, r.begin() + 28 + 40 + 27), c.product);
    }
    const Case refused[] = {
        {"unknown WWPN", 0x5000000000000099ULL, 0, 0x02 | 0x04, 0, nullptr},
        {"the WWPN taken for a WWNN", kArrayWwpn, 0, 0x01 | 0x04, 0, nullptr},
        {"unknown N_Port ID", 0, 0x0A0B0C, 0x04, 0, nullptr},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = Send("KT6000", 0x80000134, FcpPayload(c.wwn, c.did, c.flags, 0, inquiry, 36, 0));
        EXPECT_EQ(SRB_STATUS(r.srb_status), kSuccess);
        EXPECT_EQ(r.return_code, 33u);
    }
    Bytes past = FcpPayload(kArrayWwpn, 0, 0x06, 0, inquiry, 36, 0);
    PutLe32(past, 20, 37);
    auto r = Send("KT6000", 0x80000134, past);
    EXPECT_EQ(SRB_STATUS(r.srb_status), kSuccess);
    EXPECT_EQ(r.return_code, 21u);
    r = Send("KT6000", 0x80000134, Bytes(39, 0));
    EXPECT_EQ(SRB_STATUS(r.srb_status), kInvalidRequest);
}

// What the fabric answers in place of the array: a reject becomes the reply, a request that
// is never answered ends in time with the failure in the return code.
TEST_F(CrvcnaMgmtClient, RejectsAndLostAnswersEndTheRequest) {
    AddArray();
    Boot();
    const uint32_t arrayId = target_->port_id();
    sim::fabric::FaultRule reject;
    reject.match.els_command = 0x10;  // ECHO
    reject.action = sim::fabric::FaultAction::kReject;
    reject.reason = 0x09;
    reject.explanation = 0x2A;
    reject.count = 0;
    sim::fabric::FaultId echoReject = fabric_->add_fault(reject);
    const Bytes lsRjt = {0x01, 0, 0, 0, 0x00, 0x09, 0x2A, 0x00};
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "by name" : "by id");
        auto r = Send("KT6000", 0x80000132,
                      ElsPayload(byName ? 0 : arrayId, 0x10, Bytes(32, 0x5A), 36, kArrayWwpn));
        ASSERT_EQ(SRB_STATUS(r.srb_status), kSuccess);
        EXPECT_EQ(r.return_code, 0u);
        const size_t at = byName ? 24 : 16;
        EXPECT_EQ(Bytes(r.data.begin() + at, r.data.begin() + at + 8), lsRjt);
        EXPECT_EQ(Le32(r.data, 4), byName ? 16u : 8u);  // the reply length
        EXPECT_EQ(Le32(r.data, 8), arrayId);            // no 0xFF on top any more
        if (byName) {
            EXPECT_EQ(Be64(r.data, 16), kArrayWwpn);
        }
    }
    fabric_->remove_fault(echoReject);

    reject.match.els_command = 0x78;  // RNID
    fabric_->add_fault(reject);
    auto rnid = Send("HBAAPI", 0x8000020F, RnidPayload(kArrayWwpn, 64));
    ASSERT_EQ(SRB_STATUS(rnid.srb_status), kSuccess);
    EXPECT_EQ(rnid.return_code, 0u);
    EXPECT_EQ(Le32(rnid.data, 12), 8u);
    EXPECT_EQ(Bytes(rnid.data.begin() + 16, rnid.data.begin() + 24),
              (Bytes{0x01, 0, 0, 0, 0x00, 0x09, 0x2A, 0x00}));
    fabric_->clear_faults();

    // Lost answers: the request ends before its own 30-second time-out.
    sim::fabric::FaultRule drop;
    drop.match.reply = true;
    drop.match.s_id = arrayId;
    drop.count = 0;
    fabric_->add_fault(drop);
    const uint64_t start = host.now();
    auto echo = Send("KT6000", 0x80000132, ElsPayload(arrayId, 0x10, Bytes(8, 0x11), 12));
    EXPECT_EQ(SRB_STATUS(echo.srb_status), kSuccess);
    EXPECT_EQ(echo.return_code, 1u);
    EXPECT_LT(host.now() - start, 30 * sim::kSecond);
    fabric_->clear_faults();
    drop.match.s_id = 0xFFFFFC;
    fabric_->add_fault(drop);
    auto ct = Send("KT6000", 0x8000011C,
                   CtPayload(0xFFFFFC, NameServerRequest(0x0171, {0, 0, 0, 0x08}), 256));
    EXPECT_EQ(SRB_STATUS(ct.srb_status), kSuccess);
    EXPECT_EQ(ct.return_code, 0x04u);  // SRB_STATUS_ERROR
    fabric_->clear_faults();
}

// Requests the handlers refuse before anything reaches the adapter.
TEST_F(CrvcnaMgmtClient, RefusedRequestsSayWhyWithoutPending) {
    AddArray();
    Boot();
    const Bytes gidFt = NameServerRequest(0x0171, {0, 0, 0, 0x08});
    Bytes overflow = CtPayload(0xFFFFFC, gidFt, 64);
    PutLe32(overflow, 4, 0xFFFFFFF0u);  // request length past the buffer, wrapping a 32-bit sum
    Bytes shortFcf(8 + 552 * 2, 0);
    shortFcf[0] = 1;
    PutLe16(shortFcf, 4, 3);  // room for 3 entries claimed, 2 given
    Bytes fcfOnFc(8 + 552, 0);
    fcfOnFc[0] = 1;
    PutLe16(fcfOnFc, 4, 1);
    struct Case {
        const char* what;
        const char* signature;
        uint32_t code;
        Bytes payload;
        uint8_t srbStatus;
        uint32_t returnCode;
    };
    const Case cases[] = {
        {"CT to the fabric controller", "KT6000", 0x8000011C, CtPayload(0xFFFFFD, gidFt, 64),
         kSuccess, 0xFFFFFFFD},
        {"CT to an unknown name", "KT6000", 0x8000011C,
         CtPayload(0, gidFt, 64, 0x5000000000000099ULL), kSuccess, 0xFFFFFFFA},
        {"CT lengths past the buffer", "KT6000", 0x8000011C, overflow, kInvalidRequest, 0},
        {"CT header only", "KT6000", 0x8000011C, Bytes(8, 0), kInvalidRequest, 0},
        {"ELS command of 253 bytes", "KT6000", 0x80000132,
         ElsPayload(0x020100, 0x10, Bytes(253, 0), 8), kInvalidRequest, 0},
        {"ELS response room of 3", "KT6000", 0x80000132, ElsPayload(0x020100, 0x10, Bytes(8, 0), 3),
         kInvalidRequest, 0},
        {"ELS code not allowed", "KT6000", 0x80000132, ElsPayload(0x020100, 0x11, Bytes(8, 0), 8),
         kInvalidRequest, 0},
        {"ELS to an unknown name", "KT6000", 0x80000132,
         ElsPayload(0, 0x10, Bytes(8, 0), 8, 0x5000000000000099ULL), kSuccess, 3},
        {"RNID to an unknown name", "HBAAPI", 0x8000020F, RnidPayload(0x5000000000000099ULL, 64),
         kSuccess, 5},
        {"RNID room past the buffer", "HBAAPI", 0x8000020F,
         [] {
             Bytes p = RnidPayload(kArrayWwpn, 64);
             PutLe32(p, 12, 65);
             return p;
         }(),
         kSuccess, 7},
        {"FCF table on an FC port", "KT6000", 0x80000141, fcfOnFc, kSuccess, 2},
        {"FCF table room past the buffer", "KT6000", 0x80000141, shortFcf, kInvalidRequest, 0},
        {"loopback length only", "KT6000", 0x8000012B, Bytes(2, 0), kInvalidRequest, 0},
        {"loopback frame past the buffer", "KT6000", 0x8000012B,
         [] {
             Bytes p = LoopbackPayload(Bytes(16, 0x11));
             PutLe32(p, 0, 17);
             return p;
         }(),
         kInvalidRequest, 0},
        {"SCSI pass-through header cut short", "KT6000", 0x8000011D, Bytes(35, 0), kInvalidRequest,
         0},
        {"SCSI pass-through data past the buffer", "KT6000", 0x8000011D,
         [] {
             Bytes p = ScsiPayload(0, 0, 0, {0x12, 0, 0, 0, 36, 0}, true, 36, 0);
             PutLe32(p, 16, 37);
             return p;
         }(),
         kSuccess, 21},
        {"SCSI pass-through sense past the buffer", "KT6000", 0x8000011D,
         [] {
             Bytes p = ScsiPayload(0, 0, 0, {0x12, 0, 0, 0, 36, 0}, true, 36, 8);
             p[13] = 9;
             return p;
         }(),
         kSuccess, 21},
        {"SCSI pass-through to path 8, target 1", "KT6000", 0x8000011D,
         ScsiPayload(8, 1, 0, {0x12, 0, 0, 0, 36, 0}, true, 36, 0), kSuccess, 33},
        {"SCSI pass-through to path 8, target 0", "KT6000", 0x8000011D,
         ScsiPayload(8, 0, 0, {0x12, 0, 0, 0, 36, 0}, true, 36, 0), kSuccess, 33},
        {"SCSI pass-through to LUN 255", "KT6000", 0x8000011D,
         ScsiPayload(0, 0, 255, {0x12, 0, 0, 0, 36, 0}, true, 36, 0), kSuccess, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Send(c.signature, c.code, c.payload);
        EXPECT_EQ(SRB_STATUS(r.srb_status), c.srbStatus);
        EXPECT_EQ(r.return_code, c.returnCode);
    }
}

// An FCoE port behind five forwarders of the switch: the FCF table read entry by entry.
class CrvcnaMgmtClientFcoe : public CrvcnaMgmtClient {
  protected:
    struct Forwarder {
        uint16_t index;
        uint8_t priority;
        uint32_t keepAlive;
    };
    static constexpr std::array<Forwarder, 5> kForwarders = {
        {{1, 0x80, 8000}, {2, 0x90, 4000}, {3, 0x84, 2000}, {4, 0xA0, 8000}, {5, 0x88, 1000}}};

    void SetUp() override {
        CrvcnaMgmtClient::SetUp();
        lan_ = &fabric_->add_fcoe_network("lan");
        for (const Forwarder& f : kForwarders) {
            sim::fabric::FcfConfig c;
            c.index = f.index;
            c.priority = f.priority;
            c.vlans = {1002};
            c.mac = {0x0E, 0xFC, 0x00, 0x00, 0x00, uint8_t(0x40 + f.index)};
            c.fka_adv_period_ms = f.keepAlive;
            lan_->add_fcf(*switch_, c);
        }
        fabric_->attach(*port_, *lan_);
        AddArray();
        sim::corvane::Dhi4Config config;
        config.fcoe = true;
        config.dcbx_mode = 1;
        config.max_link_speed_gbps = 10;
        Boot(config);
    }
    static Bytes FcfRequest(uint8_t flags, uint16_t first, uint16_t room, size_t entries) {
        Bytes p(8 + 552 * entries, 0);
        p[0] = 1;
        p[1] = flags;
        PutLe16(p, 2, first);
        PutLe16(p, 4, room);
        return p;
    }
    // The entry at `at` describes forwarder `f`, as its advertisement and the switch name it.
    void ExpectEntry(const Bytes& data, size_t at, const Forwarder& f) {
        SCOPED_TRACE("FCF " + std::to_string(f.index));
        sim::fabric::FcfRecord record;
        for (const sim::fabric::FcfRecord& r : port_->fcf_table())
            if (r.index == f.index)
                record = r;
        EXPECT_EQ(Be64(data, at + 0), record.fabric_name);
        EXPECT_EQ(Be64(data, at + 8), record.switch_name);
        EXPECT_EQ(Bytes(data.begin() + at + 16, data.begin() + at + 22),
                  (Bytes{0x0E, 0xFC, 0x00, 0x00, 0x00, uint8_t(0x40 + f.index)}));
        EXPECT_EQ(Le16(data, at + 22), 1);  // available
        for (unsigned word = 0; word < 128; ++word)
            EXPECT_EQ(Le32(data, at + 24 + 4 * word), word == 1002 / 32 ? 1u << (1002 % 32) : 0u);
        EXPECT_EQ(Bytes(data.begin() + at + 536, data.begin() + at + 540),
                  (Bytes{0x0E, 0xFC, 0x00, 0x00}));
        EXPECT_EQ(Le32(data, at + 540), f.keepAlive);
        EXPECT_EQ(Le16(data, at + 544), 2);  // valid
        EXPECT_EQ(Le16(data, at + 546), 0);
        EXPECT_EQ(Le32(data, at + 548), f.priority);
    }

    sim::fabric::FcoeNetwork* lan_ = nullptr;
};

TEST_F(CrvcnaMgmtClientFcoe, TheFcfTableIsReadIntoTheRoomTheClientGave) {
    ASSERT_NE(fabric_->name_server_entry(port_->port_id()), nullptr);

    // Five forwarders read with room for three, the stop flag clear: three entries, the
    // count of five, and "more entries".
    auto r = Send("KT6000", 0x80000141, FcfRequest(0, 0xFFFF, 3, 3));
    ASSERT_EQ(SRB_STATUS(r.srb_status), kSuccess);
    EXPECT_EQ(r.return_code, 7u);
    EXPECT_EQ(Le16(r.data, 4), 5);
    EXPECT_EQ(Le16(r.data, 6), 1);  // logged in to the fabric
    for (size_t i = 0; i < 3; ++i)
        ExpectEntry(r.data, 8 + 552 * i, kForwarders[i]);

    // With the stop flag the walk ends at the room.
    r = Send("KT6000", 0x80000141, FcfRequest(1, 0xFFFF, 3, 3));
    EXPECT_EQ(SRB_STATUS(r.srb_status), kSuccess);
    EXPECT_EQ(r.return_code, 0u);
    EXPECT_EQ(Le16(r.data, 4), 3);

    // From index 4 with room to spare: the last two; the rest of the room untouched.
    r = Send("KT6000", 0x80000141, FcfRequest(0, 4, 4, 4));
    ASSERT_EQ(SRB_STATUS(r.srb_status), kSuccess);
    EXPECT_EQ(r.return_code, 0u);
    EXPECT_EQ(Le16(r.data, 4), 2);
    ExpectEntry(r.data, 8, kForwarders[3]);
    ExpectEntry(r.data, 8 + 552, kForwarders[4]);
    EXPECT_EQ(Bytes(r.data.begin() + 8 + 552 * 2, r.data.end()), Bytes(552 * 2, 0));

    // Room 0: only the fabric flag; a wrong version: return code 1.
    r = Send("KT6000", 0x80000141, FcfRequest(0, 0xFFFF, 0, 0));
    EXPECT_EQ(SRB_STATUS(r.srb_status), kSuccess);
    EXPECT_EQ(r.return_code, 0u);
    EXPECT_EQ(Le16(r.data, 6), 1);
    Bytes v2 = FcfRequest(0, 0xFFFF, 1, 1);
    v2[0] = 2;
    r = Send("KT6000", 0x80000141, v2);
    EXPECT_EQ(SRB_STATUS(r.srb_status), kSuccess);
    EXPECT_EQ(r.return_code, 1u);
}

// A table read the adapter never answers is still held when the port must be reset: the
// restart ends it with a bus reset, in time, and a late answer finds no request to touch. The
// next read uses the slot again and completes.
TEST_F(CrvcnaMgmtClientFcoe, RestartEndsAHeldFcfTableReadOnce) {
    model_->faults().hang_subsystem(0x0C08);  // READ_FCF_TABLE
    uint64_t id = SubmitIoctl("KT6000", 0x80000141, FcfRequest(0, 0xFFFF, 3, 3), 30);
    host.run_for(100 * sim::kMillisecond);
    ASSERT_FALSE(adapter_->done(id));
    const uint64_t timeouts = adapter_->counters().timeouts;
    model_->raise_port_error(2, 0, true, true);  // the port must be reset
    ASSERT_TRUE(host.run_until([&] { return adapter_->done(id); }, host.now() + 2 * sim::kSecond));
    EXPECT_EQ(adapter_->counters().timeouts, timeouts);
    EXPECT_EQ(SRB_STATUS(adapter_->take_result(id).srb_status), SRB_STATUS_BUS_RESET);
    ASSERT_TRUE(
        host.run_until([&] { return !adapter_->luns().empty() && !adapter_->rescan_pending(); },
                       host.now() + 120 * sim::kSecond));
    host.run_for(20 * sim::kSecond);
    EXPECT_EQ(adapter_->counters().timeouts, timeouts);
    auto r = Send("KT6000", 0x80000141, FcfRequest(1, 0xFFFF, 3, 3));
    EXPECT_EQ(SRB_STATUS(r.srb_status), kSuccess);
    EXPECT_EQ(r.return_code, 0u);
    EXPECT_EQ(Le16(r.data, 4), 3);
}

}  // namespace
