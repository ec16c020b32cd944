// WMI events as a consumer of the host's WMI service receives them: the class precedence
// (TV_Event over MSFC_PortEvent over MSFC_LinkEvent), each class's data, the RSCN word, the RLIR
// payload and its bound by the staging area, and the events nobody enabled or that carry no RLIR.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tvport/mgmt/wmi.h"
#include "tvport/testing/tv_fixture.h"
#include "wmi/service.h"

namespace {

using tv::testing::IoTest;

class WmiEventTest : public IoTest {
  protected:
    void SetUp() override { service_ = &sim::wmi::Service::of(host); }
    TvDeviceExtension* Begin() {
        TvDeviceExtension* a = Boot(0x2532);
        service_->refresh();
        return a;
    }
    void Subscribe(const std::string& name) {
        ids_.push_back(service_->subscribe(name, [this, name](const sim::wmi::Instance& e) {
            got_.push_back({name, e});
        }));
    }
    void Send(TvDeviceExtension* a, USHORT code, ULONG word, std::vector<uint8_t> frame = {}) {
        AsDriver(DISPATCH_LEVEL, [&] {
            TvWmiSendEventNotification(a, code, word, frame.empty() ? nullptr : frame.data(),
                                       ULONG(frame.size()));
        });
        service_->deliver_events();
    }
    static std::vector<uint8_t> Name(const TvDeviceExtension* a) {
        return {a->PortName, a->PortName + 8};
    }
    sim::wmi::Service* service_ = nullptr;
    std::vector<int> ids_;
    std::vector<std::pair<std::string, sim::wmi::Instance>> got_;
};

TEST_F(WmiEventTest, TvEventTakesPrecedenceOverThePortEvent) {
    TvDeviceExtension* a = Begin();
    ASSERT_NE(a, nullptr);
    Subscribe("TV_Event");
    Subscribe("MSFC_PortEvent");
    ASSERT_EQ(a->WmiEventFlags & 0x10002u, 0x10002u);
    const struct {
        USHORT code;
        uint32_t type;
    } cases[] = {{0x8010, 0x2000}, {0x8011, 0x2002}, {0x8012, 0x2001},
                 {0x8013, 0x2000}, {0x8014, 0x2000}, {0x8015, 0x2004}};
    for (const auto& c : cases) {
        got_.clear();
        Send(a, c.code, 0x00010203);
        ASSERT_EQ(got_.size(), 1u) << std::hex << c.code;
        EXPECT_EQ(got_[0].first, "TV_Event");
        EXPECT_EQ(got_[0].second.get("EventType")->u, c.type) << std::hex << c.code;
        EXPECT_EQ(got_[0].second.get("PortWWN")->bytes(), Name(a));
    }
    got_.clear();
    Send(a, 0x8200, 0);  // a link incident has no TV_Event type and no port-event type
    Send(a, 0x8020, 0);  // not an event of the table
    EXPECT_TRUE(got_.empty());
}

TEST_F(WmiEventTest, PortEventCarriesTheRscnWordOnlyForRscn) {
    TvDeviceExtension* a = Begin();
    ASSERT_NE(a, nullptr);
    Subscribe("MSFC_PortEvent");
    const struct {
        USHORT code;
        uint32_t type, word;
    } cases[] = {
        {0x8011, 0x202, 0}, {0x8012, 0x201, 0}, {0x8014, 0x200, 0}, {0x8015, 0x204, 0x00010203}};
    for (const auto& c : cases) {
        got_.clear();
        Send(a, c.code, 0x00010203);
        ASSERT_EQ(got_.size(), 1u) << std::hex << c.code;
        EXPECT_EQ(got_[0].first, "MSFC_PortEvent");
        EXPECT_EQ(got_[0].second.get("EventType")->u, c.type);
        EXPECT_EQ(got_[0].second.get("FabricPortId")->u, c.word);
        EXPECT_EQ(got_[0].second.get("PortWWN")->bytes(), Name(a));
    }
}

TEST_F(WmiEventTest, LinkEventCarriesAnRlirPayloadBoundedByTheStagingArea) {
    TvDeviceExtension* a = Begin();
    ASSERT_NE(a, nullptr);
    Subscribe("MSFC_LinkEvent");
    // 24-byte frame header, then the ELS payload with its command code first.
    auto frame = [](size_t payload, uint8_t command) {
        std::vector<uint8_t> f(24 + payload);
        for (size_t i = 0; i < payload; ++i)
            f[24 + i] = uint8_t(i + 1);
        f[24] = command;
        return f;
    };
    Send(a, 0x8200, 0, frame(40, 0x79));
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0].second.get("EventType")->u, 0x501u);
    EXPECT_EQ(got_[0].second.get("AdapterWWN")->bytes(), Name(a));
    EXPECT_EQ(got_[0].second.get("RLIRBufferSize")->u, 40u);
    std::vector<uint8_t> payload = got_[0].second.get("RLIRBuffer")->bytes();
    ASSERT_EQ(payload.size(), 40u);
    EXPECT_EQ(payload[0], 0x79);
    EXPECT_EQ(payload[39], 40);
    // A long frame: the payload stops at the 256-byte area (64 + 16 + 176).
    got_.clear();
    Send(a, 0x8200, 0, frame(300, 0x79));
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0].second.get("RLIRBufferSize")->u, 176u);
    // No frame, a frame of only its header, or an ELS that is not an RLIR: nothing fired.
    got_.clear();
    Send(a, 0x8200, 0);
    Send(a, 0x8200, 0, std::vector<uint8_t>(24, 0));
    Send(a, 0x8200, 0, frame(40, 0x52));
    Send(a, 0x8011, 0);  // loop up has no link-event type
    EXPECT_TRUE(got_.empty());
}

TEST_F(WmiEventTest, NothingIsFiredWithoutAConsumerAndALinkDownReachesOne) {
    TvDeviceExtension* a = Begin();
    ASSERT_NE(a, nullptr);
    Send(a, 0x8011, 0);
    EXPECT_TRUE(got_.empty());
    Subscribe("TV_Event");
    model_->link_down();
    host.run_for(100 * sim::kMillisecond);
    service_->deliver_events();
    bool offline = false;
    for (const auto& [name, e] : got_)
        offline = offline || e.get("EventType")->u == 0x2001u;
    EXPECT_TRUE(offline) << "the firmware's loop-down event as TV_EVENT_PORT_OFFLINE";
    for (int id : ids_)
        service_->unsubscribe(id);
    EXPECT_EQ(a->WmiEventFlags, 0u);
}

}  // namespace
