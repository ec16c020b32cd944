// Test support for the fabric model's unit tests: a host fixture with a fabric, a scripted
// N_Port on it, and byte helpers for expected wire images. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/fabric/fabric.h"
#include "sim/fabric/scripted_nport.h"

namespace sim::fabric::testing {

using Bytes = std::vector<uint8_t>;

// Bytes from a hex string with optional spaces: "02 00 00 00 20 20".
inline Bytes hex(const std::string& text) {
    Bytes b;
    int nibble = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0)
            continue;
        if (nibble < 0)
            nibble = v;
        else {
            b.push_back(uint8_t(nibble << 4 | v));
            nibble = -1;
        }
    }
    return b;
}

inline Bytes slice(const Bytes& b, size_t at, size_t n) {
    if (at >= b.size())
        return {};
    return Bytes(b.begin() + at, b.begin() + std::min(b.size(), at + n));
}

// A host with a fabric; `nport(...)` adds a host port with a scripted N_Port driving it.
class FabricTest : public sim::testing::HostTest {
  protected:
    Fabric fabric{host};

    std::unique_ptr<ScriptedNport> nport(const std::string& name, Wwn wwpn, Switch* sw = nullptr,
                                         int f_port = -1) {
        HostPortConfig c;
        c.name = name;
        c.wwpn = wwpn;
        c.wwnn = wwpn ^ (1ull << 56);
        auto p = fabric.add_host_port(c);
        if (sw)
            fabric.attach(*p, *sw, f_port);
        return std::make_unique<ScriptedNport>(host, p);
    }

    Switch& add_switch(const std::string& name, uint8_t domain) {
        SwitchConfig c;
        c.name = name;
        c.domain = domain;
        return fabric.add_switch(c);
    }

    Target& add_target(const std::string& name, Wwn wwpn, Switch* sw,
                       std::vector<LunConfig> luns = {{}}, int f_port = -1) {
        TargetConfig c;
        c.name = name;
        c.wwpn = wwpn;
        c.wwnn = wwpn ^ (1ull << 56);
        c.luns = std::move(luns);
        Target& t = fabric.add_target(c);
        if (sw)
            fabric.attach(t, *sw, f_port);
        return t;
    }

    void settle(Nanoseconds d = 5 * kMillisecond) { host.run_for(d); }
};

// One switch (domain 1) with the scripted host port "hba" on F_Port 0 (0x010000) and the
// target "t" with one LUN on F_Port 1 (0x010100); SetUp brings the host's link up and logs
// it in to the fabric.
class HostAndTargetTest : public FabricTest {
  protected:
    Switch& sw = add_switch("sw1", 1);
    std::unique_ptr<ScriptedNport> n = nport("hba", make_wwpn(1), &sw, 0);
    Target& t = add_target("t", make_wwpn(0x10), &sw, {{}}, 1);

    void SetUp() override {
        ASSERT_TRUE(n->link_up());
        ASSERT_TRUE(n->flogi());
    }
};

}  // namespace sim::fabric::testing
