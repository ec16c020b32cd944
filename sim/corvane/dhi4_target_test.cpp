// Target-mode WQEs of the DHI-4 model: an initiator's FCP_CMND arrives through the RQ pair and
// the driver answers on that exchange with TSEND, TRECEIVE and TRESP.
#include <gtest/gtest.h>

#include "sim/corvane/testing/dhi4_fixture.h"

namespace sim::corvane::testing {
namespace {

namespace fc = sim::fabric;

// Each test starts with the link up and the port logged in, because receive_command addresses its
// frame to nport_id and expects the adapter to deliver it. Sent sequences are recorded so that
// sent_with can find them.
class Dhi4Target : public Dhi4Lab {
  protected:
    void SetUp() override {
        build();
        bring_up();
        start_link();
        fabric_login();
        record_sent();
        initiator = target->port_id();  // the fabric's port plays the remote initiator
    }

    // An FCP_CMND from the initiator on exchange `ox_id`, taken from the RQ pair.
    void receive_command(uint16_t ox_id, bool read, uint32_t length) {
        // READ(10) or WRITE(10) at block 0. Only the low byte of the block count is filled, so
        // length must be a multiple of 512 below 256 blocks; 1024 gives 2.
        std::array<uint8_t, 16> cdb{uint8_t(read ? 0x28 : 0x2A), 0, 0, 0, 0, 0, 0, 0,
                                    uint8_t(length / 512),       0};
        auto cmnd = make_fcp_cmnd(0, cdb, length, read, !read);
        fc::Sequence s;
        s.r_ctl = fc::rctl::kUnsolicitedCmd;
        s.type = fc::fctype::kFcp;
        s.s_id = initiator;
        s.d_id = nport_id;
        s.ox_id = ox_id;
        s.f_ctl = fc::fctl::kRequest;
        s.payload.assign(cmnd.begin(), cmnd.end());
        net->inject(s);
        ASSERT_TRUE(driver->run_until([&] {
            driver->service();
            return !driver->frames.empty();
        }));
        ASSERT_EQ(driver->frames.front().type(), 0x08);
        ASSERT_EQ(driver->frames.front().ox_id(), ox_id);
        // The frame is removed so that a later call waits for its own command instead of finding
        // this one.
        driver->frames.pop_front();
    }

    // A target WQE of `type` with its SGL; returns the request tag.
    uint16_t post_target(uint8_t type, uint16_t xri, uint16_t ox_id, uint32_t length) {
        uint16_t tag = driver->next_tag();
        std::array<uint32_t, 16> w{};
        // The upper half stays 0, so target_peer looks up RPI 0 and, with none registered, finds
        // the initiator by the OX_ID in word 9.
        w[6] = xri;
        w[7] = (0x90u << 8) | (2u << 16);
        w[9] = tag | uint32_t(ox_id) << 16;
        w[10] = (1u << 8) | (1u << 9) | (1u << 14);
        w[11] = type | 0xFFFF0000u;
        // For TSEND and TRESP this caps the bytes gathered from the SGL. TRECEIVE ignores it and
        // takes its length from the transfer-ready.
        w[12] = length;
        driver->post_wqe(driver->wq[0], w);
        return tag;
    }

    uint32_t initiator = 0;
};

TEST_F(Dhi4Target, TsendSendsReadDataAndTrespTheResponseOnTheInitiatorsExchange) {
    receive_command(0x0300, true, 1024);
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ 0x5A);
    DmaBlock buffer = driver->alloc(1024, "test read data");
    std::memcpy(buffer.va, data.data(), data.size());
    uint16_t xri = driver->next_xri();
    driver->write_sgl(xri, {{0, 0}, {0, 0}, {buffer.pa, 1024, 0}});
    // Entries 0 and 1 are skip entries for TSEND.
    put_le32(driver->sgl_page(xri).va, 8, 0xCu << 27);
    // An SGE is 16 bytes with its type in the third word, so entry 1 is marked at 16 + 8 = 24.
    put_le32(driver->sgl_page(xri).va, 24, 0xCu << 27);
    auto c = driver->wait_work(post_target(7, xri, 0x0300, 1024));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
    // Word 1 of the completion carries the number of bytes sent.
    EXPECT_EQ(c->w[1], 1024u);
    const fc::Sequence* d = sent_with(fc::rctl::kSolicitedData);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->d_id, initiator);
    EXPECT_EQ(d->ox_id, 0x0300);
    EXPECT_EQ(d->rx_id, xri);
    EXPECT_EQ(d->parameter, 0u);
    EXPECT_TRUE(d->from_responder());
    EXPECT_EQ(d->payload, data);

    std::vector<uint8_t> rsp(24);
    DmaBlock r = driver->alloc(24, "test FCP_RSP");
    std::memcpy(r.va, rsp.data(), rsp.size());
    // The response uses an XRI of its own; the OX_ID is what ties it to the initiator's exchange.
    // TRESP gathers from SGE 0, so its SGL needs no skip entries.
    uint16_t rsp_xri = driver->next_xri();
    driver->write_sgl(rsp_xri, {{r.pa, 24}});
    c = driver->wait_work(post_target(3, rsp_xri, 0x0300, 24));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
    const fc::Sequence* s = sent_with(fc::rctl::kCommandStatus);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ox_id, 0x0300);
    EXPECT_EQ(s->payload.size(), 24u);
    // TRESP marks the last sequence of the exchange, which TSEND does not.
    EXPECT_TRUE(s->f_ctl & fc::fctl::kLastSequence);
}

TEST_F(Dhi4Target, TreceiveSendsTransferReadyAndCompletesWhenTheBurstIsIn) {
    receive_command(0x0301, false, 2048);
    DmaBlock ready = driver->alloc(12, "test XFER_RDY");
    // Bytes 4 to 7 are the big-endian burst length, 0x00000800 = 2048. The model completes the
    // TRECEIVE against this number.
    const uint8_t xfer_rdy[12] = {0,    0,    0, 0, 0, 0,
                                  0x08, 0x00, 0, 0, 0, 0};  // offset 0, 2048 bytes
    std::memcpy(ready.va, xfer_rdy, 12);
    DmaBlock buffer = driver->alloc(2048, "test write data");
    uint16_t xri = driver->next_xri();
    // SGE 0 supplies the transfer-ready, and received data is placed from SGE 2 on, so entry 1 is
    // only a skipped filler.
    driver->write_sgl(xri, {{ready.pa, 12}, {0, 0}, {buffer.pa, 2048, 0}});
    put_le32(driver->sgl_page(xri).va, 24, 0xCu << 27);
    uint16_t tag = post_target(2, xri, 0x0301, 2048);
    // Once the transfer-ready is out, the exchange is already stored, so the data sent below finds
    // it.
    ASSERT_TRUE(driver->run_until([&] { return sent_with(fc::rctl::kDataDescriptor) != nullptr; }));
    const fc::Sequence* x = sent_with(fc::rctl::kDataDescriptor);
    EXPECT_EQ(x->ox_id, 0x0301);
    EXPECT_EQ(x->rx_id, xri);
    EXPECT_EQ(std::vector<uint8_t>(x->payload.begin(), x->payload.end()),
              std::vector<uint8_t>(xfer_rdy, xfer_rdy + 12));

    // The initiator's data in two sequences; the work completes after the second.
    for (uint32_t offset : {0u, 1024u}) {
        fc::Sequence d;
        d.r_ctl = fc::rctl::kSolicitedData;
        d.type = fc::fctype::kFcp;
        d.s_id = initiator;
        d.d_id = nport_id;
        d.ox_id = 0x0301;
        d.rx_id = xri;
        d.f_ctl = fc::fctl::kEndSequence | fc::fctl::kRelativeOffset;
        // The offset selects the place in the buffer, and a different fill byte per half shows a
        // misplaced sequence.
        d.parameter = offset;
        d.payload.assign(1024, uint8_t(offset ? 0xBB : 0xAA));
        net->inject(d);
        // A fixed run time is used because the first pass checks that nothing completes: 1024 of
        // 2048 bytes are in.
        host.run_for(1 * kMillisecond);
        driver->service();
        EXPECT_EQ(driver->work.count(tag), offset ? 1u : 0u) << offset;
    }
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
    EXPECT_EQ(c->w[1], 2048u);
    EXPECT_EQ(buffer.va[0], 0xAA);
    EXPECT_EQ(buffer.va[1023], 0xAA);
    EXPECT_EQ(buffer.va[1024], 0xBB);
    EXPECT_EQ(buffer.va[2047], 0xBB);
}

TEST_F(Dhi4Target, TargetWqeForAnExchangeNobodyOpenedIsRejectedLocally) {
    uint16_t xri = driver->next_xri();
    DmaBlock buffer = driver->alloc(512, "test data");
    driver->write_sgl(xri, {{0, 0}, {0, 0}, {buffer.pa, 512, 0}});
    // No command arrived with OX_ID 0x0777, so target_peer finds no initiator and the WQE ends
    // before its type is looked at.
    auto c = driver->wait_work(post_target(7, xri, 0x0777, 512));
    ASSERT_TRUE(c);
    // Status 3 is the local reject, and word 2 gives its reason, the invalid RPI code.
    EXPECT_EQ(c->status(), 3);
    EXPECT_EQ(c->w[2], 0x04u);
}

}  // namespace
}  // namespace sim::corvane::testing
