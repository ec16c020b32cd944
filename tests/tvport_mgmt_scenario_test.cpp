// tvport's management interfaces end to end: a 25xx and a 27xx-class adapter on one switch (the
// adapter pair of the bundled lab), each driven as a management tool drives it: the trace ring by
// IOCTL and by the internal WMI methods (whole, chunks, stream), the debug level, every extended
// query, the internal methods found by class name in root\wmi (decoding values, both firmware
// traces, a forced dump that the adapter recovers from), and the beacon on and off. Every request
// completes exactly once (the host checks), and unload leaves nothing allocated.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/pool.h"
#include "tvport/testing/tv_fixture.h"
#include "wmi/service.h"

namespace tv::testing {
namespace {

// Offsets in the management request's data (after the 28-byte SRB_IO_CONTROL header).
constexpr size_t kSubCode = 12, kStatus = 16, kRequestLen = 28, kResponseLen = 32, kData = 88;

uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    std::memcpy(d.data() + at, &v, 4);
}

struct Hba {
    uint16_t device;
    sim::tavrin::Name wwpn;
    std::shared_ptr<sim::tavrin::TavrinAdapter> model;
    std::shared_ptr<sim::fabric::HostPort> port;
    sim::storport::Adapter* adapter = nullptr;
};

class MgmtScenario : public TvTest {
  protected:
    void TearDown() override {
        TvTest::TearDown();
        for (Hba& h : hbas_)
            if (h.model != nullptr)
                h.model->disconnect();
    }
    void Build() {
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::SwitchConfig sw;
        sw.name = "sw1";
        switch_ = &fabric_->add_switch(sw);
        auto& array = fabric_->add_target(ArrayConfig(1, 2));
        fabric_->attach(array, *switch_);
        hbas_ = {{0x2532, {0x21, 0, 0, 0, 0x5E, 0x25, 0x32, 0x01}, nullptr, nullptr},
                 {0x2261, {0x21, 0, 0, 0, 0x5E, 0x22, 0x61, 0x01}, nullptr, nullptr}};
        for (Hba& h : hbas_) {
            sim::fabric::HostPortConfig hp;
            hp.name = h.device == 0x2532 ? "hba0" : "hba1";
            hp.wwpn = 0;
            for (uint8_t b : h.wwpn)
                hp.wwpn = hp.wwpn << 8 | b;
            hp.wwnn = hp.wwpn & ~(sim::fabric::Wwn(0x0F) << 56);
            h.port = fabric_->add_host_port(hp);
            fabric_->attach(*h.port, *switch_);
            sim::tavrin::TavrinConfig config = ConfigFor(h.device);
            sim::tavrin::NvramSpec nvram;
            nvram.port_name = h.wwpn;
            nvram.node_name = h.wwpn;
            nvram.node_name[0] = 0x20;
            config.flash_spec->nvram.push_back(nvram);
            h.model = AddAdapter(config);
            h.model->connect(h.port);
        }
        SetParameters("fwtb=2;fctb=1");
        for (Hba& h : hbas_) {
            sim::storport::StartOptions options;
            options.scan = true;
            h.adapter = Start(*h.model, options);
            ASSERT_NE(h.adapter, nullptr) << h.device;
            ASSERT_TRUE(RunUntilDiscoveryQuiet(Ext(h.adapter))) << h.device;
        }
    }
    // An NRVT request of `length` data bytes with the extended header's sub-code and lengths.
    static std::vector<uint8_t> Request(size_t length, uint16_t sub = 0, uint32_t request_len = 0,
                                        uint32_t response_len = 0) {
        std::vector<uint8_t> d(length, 0);
        std::memcpy(d.data() + kSubCode, &sub, 2);
        Put32(d, kRequestLen, request_len);
        Put32(d, kResponseLen, response_len);
        return d;
    }
    sim::storport::IoctlMiniportResult Ioctl(Hba& h, uint32_t code, std::vector<uint8_t> d) {
        auto r = h.adapter->ioctl_miniport("NRVT", code, std::move(d));
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS) << std::hex << code;
        EXPECT_EQ(h.adapter->outstanding(), 0u) << "completed, once";
        return r;
    }
    uint32_t Method(const std::string& instance, const char* method, sim::wmi::Instance& out,
                    const sim::wmi::Instance* in = nullptr) {
        return service().exec_method("TavrinFC_InternalMethods", instance, method, in, out);
    }
    sim::wmi::Service& service() { return sim::wmi::Service::of(host); }
    // The instance name of `h` among the class's instances.
    std::string InstanceOf(Hba& h, const std::vector<sim::wmi::Instance>& all) {
        const std::string path = sim::wmi::Service::instance_path(*h.adapter);
        for (const auto& i : all) {
            const std::u16string n = i.get("InstanceName")->s;
            std::string name(n.begin(), n.end());
            if (name.rfind(path, 0) == 0)
                return name;
        }
        return {};
    }

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::vector<Hba> hbas_;
};

TEST_F(MgmtScenario, AToolReachesBothAdaptersByIoctlAndByWmi) {
    Build();
    service().refresh();
    std::vector<sim::wmi::Instance> all;
    ASSERT_EQ(service().enumerate("TavrinFC_InternalMethods", all), 0u);
    ASSERT_EQ(all.size(), 2u);
    for (Hba& h : hbas_) {
        SCOPED_TRACE(h.device);
        TvDeviceExtension* a = Ext(h.adapter);
        const ULONG ring = (a->TraceRingData != nullptr ? a->TraceRingDwords : 1024) * 4;

        // The trace ring by IOCTL, then the debug level.
        auto r = Ioctl(h, 0xF0006C88, Request(kData + 8 + ring, 0, 0, ring));
        EXPECT_EQ(Get32(r.data, kStatus), 0u);
        EXPECT_EQ(Get32(r.data, kResponseLen), ring);
        auto level = Request(kData + 2);
        level[kData] = 2;
        r = Ioctl(h, 0xF0006C8C, level);
        EXPECT_EQ(Get32(r.data, kStatus), 0u);

        // Every question of the extended query.
        const struct {
            uint16_t sub;
            size_t bytes;
            uint32_t status;
        } questions[] = {{1, 696, 0}, {2, 56, 0}, {6, 200, 0}, {7, 200, 0}, {8, 80, 0}, {5, 0, 12}};
        uint16_t targets = 0;
        for (const auto& q : questions) {
            r = Ioctl(h, 0xF0001001, Request(kData + q.bytes + 4, q.sub));
            EXPECT_EQ(Get32(r.data, kStatus), q.status) << q.sub;
            EXPECT_EQ(Get32(r.data, kResponseLen), q.bytes) << q.sub;
            if (q.sub == 2)
                targets = uint16_t(r.data[kData + 18] | r.data[kData + 19] << 8);
        }
        // The discovered ports and targets: each ordinal below the count, then one past it.
        for (uint16_t sub : {uint16_t(3), uint16_t(4)}) {
            for (uint16_t ordinal = 0; ordinal <= targets; ++ordinal) {
                auto d = Request(kData + 64, sub);
                std::memcpy(d.data() + kData + 2, &ordinal, 2);
                r = Ioctl(h, 0xF0001001, d);
                EXPECT_EQ(Get32(r.data, kStatus), ordinal < targets ? 0u : 6u) << sub;
            }
        }
        r = Ioctl(h, 0xF0001001, Request(kData + 60, 8));
        EXPECT_EQ(r.data[kData + 2] | r.data[kData + 3] << 8, h.device);

        // The internal methods of this adapter's instance.
        const std::string instance = InstanceOf(h, all);
        ASSERT_FALSE(instance.empty());
        sim::wmi::Instance out;
        ASSERT_EQ(Method(instance, "TvGetTraceBuffer", out), 0u);
        EXPECT_EQ(out.get("DataSize")->u, ring + 8);
        ASSERT_EQ(Method(instance, "TvGetTraceBufferInfo", out), 0u);
        EXPECT_EQ(out.get("TotalDataSize")->u, ring);
        ASSERT_EQ(Method(instance, "TvGetTraceBufferChunks", out), 0u);
        EXPECT_EQ(out.get("ChunkNumber")->u, 0u);
        ASSERT_EQ(Method(instance, "TvGetTraceStreamInfo", out), 0u);
        ASSERT_EQ(Method(instance, "TvGetTraceStream", out), 0u);
        EXPECT_EQ(out.get("Status")->u, 0u);
        ASSERT_EQ(Method(instance, "TvGetTraceBufferInitParams", out), 0u);
        EXPECT_EQ(out.get("DataSize")->u, 32u);
        const struct { uint32_t code, bytes; } traces[] = {{1, 2 * 0x4000}, {3, 0x4000}};
        for (const auto& t : traces) {
            sim::wmi::Instance in;
            in.put("CommandCode", sim::wmi::Value::of_unsigned(t.code));
            ASSERT_EQ(Method(instance, "TvGetExtFwTrace", out, &in), 0u) << t.code;
            EXPECT_EQ(out.get("Status")->u, 0u) << t.code;
            EXPECT_EQ(out.get("DataSize")->u, t.bytes + 64) << t.code;
        }

        // The beacon on and off through the node question.
        for (uint32_t code : {0x01ED0017u, 0x01ED00FFu}) {
            auto d = Request(kData + 700, 1, 700);
            Put32(d, kData + 656, code);
            Ioctl(h, 0xF0001001, d);
            EXPECT_EQ(a->LedBeacon != 0, code == 0x01ED0017u) << std::hex << code;
        }

        // A forced dump: the firmware stops with a system error and the adapter recovers.
        const UCHAR errors = a->SystemErrorCount;
        ASSERT_EQ(Method(instance, "TvForceFwDump", out), 0u);
        EXPECT_EQ(out.get("Status")->u, 0u);
        host.run_for(2 * sim::kSecond);
        EXPECT_TRUE(RunUntilDiscoveryQuiet(a));
        EXPECT_GE(a->SystemErrorCount, errors) << "counted again after the reset to 0";
        EXPECT_GE(a->SystemErrorCount, 1);
        EXPECT_EQ(a->AdapterFlags & TV_AF_DISABLED, 0u);
    }
    for (Hba& h : hbas_)
        h.adapter->stop();
    miniport_->unload();
    EXPECT_TRUE(host.pool().outstanding("tvport").empty());
}

}  // namespace
}  // namespace tv::testing
