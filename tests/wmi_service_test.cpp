// The host's WMI service with testmini's wmi=lib provider: registration at adapter start and
// after WMIReregister, the MOF resource read from the module, instance names from the device
// instance paths, queries, changes and methods (one pended past Storport's default time-out),
// events from the library and by reference, and a stopped adapter's instances gone.
#include "wmi/service.h"

#include <cstring>

#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

using sim::wmi::Instance;
using sim::wmi::Service;
using sim::wmi::Value;

// The tests use the service as a WMI client would, by class and instance name. adapter_ is set by
// a successful start, so path() may be called only after one.
class WmiService : public StorportTest {
  protected:
    void SetUp() override { service_ = &Service::of(host); }
    // Two units: 0:0:0 and 0:1:2.
    Adapter* start_lib(const std::string& more = "") {
        // Only the second unit is added, as the default configuration already holds 0:0:0. The
        // model must be in place before the start that finds the units. more is appended
        // unchanged, so a caller brings its own separator.
        sim::fixtures::RamdiskConfig config;
        sim::fixtures::RamLunSpec second;
        second.target = 1;
        second.lun = 2;
        config.luns.push_back(second);
        add_model(config);
        return start("wmi=lib" + more);
    }
    // The adapter's own provider is the one whose lun is unset. The result is null when no such
    // provider is registered.
    const sim::wmi::Provider* adapter_provider() {
        for (const auto* p : service_->providers()) {
            if (!p->lun)
                return p;
        }
        return nullptr;
    }
    std::string path() { return Service::instance_path(*adapter_); }
    Service* service_ = nullptr;
};

TEST_F(WmiService, AdapterStartRegistersTheProviderAndReadsItsMof) {
    ASSERT_NE(start_lib(), nullptr);
    // Registered during the start: the adapter and both units.
    ASSERT_EQ(service_->providers().size(), 3u);
    const sim::wmi::Provider* p = adapter_provider();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->registered);
    EXPECT_EQ(p->mof_resource, "TestMiniWmi");
    ASSERT_EQ(p->guids.size(), 3u);  // the removed row is not registered
    EXPECT_EQ(p->guids[2].flags & WMIREG_FLAG_EVENT_ONLY_GUID, 0x40u);
    EXPECT_EQ(p->guids[0].instances, 2u);
    EXPECT_NE(service_->schemas().find("TestMini_Methods"), nullptr);
    EXPECT_NE(service_->schemas().find(TmWmiLunEventGuid), nullptr);
    // front() runs only when the check fails, because the streamed message is evaluated on failure
    // alone, so an empty list is never asked for its first entry.
    EXPECT_TRUE(service_->errors().empty()) << service_->errors().front();
    // The instance path of the ramdisk function: its ids and its bus location.
    EXPECT_EQ(path().rfind("PCI\\VEN_1D5A&DEV_0D15&SUBSYS_", 0), 0u) << path();
    // A unit's path holds the port number padded to eight digits, then path, target and LUN at two
    // digits apiece. Port 3 would give 5&00000003&0&000102 for unit 0:1:2.
    EXPECT_EQ(Service::instance_path(*adapter_, {0, 1, 2}),
              "SCSI\\Disk&Ven_SIMRAM&Prod_RAMDISK\\5&" +
                  std::string(8 - std::to_string(adapter_->port_number()).size(), '0') +
                  std::to_string(adapter_->port_number()) + "&0&000102");
}

TEST_F(WmiService, EnumerationNamesEachInstanceByThePathAndItsIndex) {
    ASSERT_NE(start_lib(), nullptr);
    std::vector<Instance> all;
    ASSERT_EQ(service_->enumerate("TestMini_Block", all), 0u);
    ASSERT_EQ(all.size(), 2u);
    std::string base = path();
    for (uint32_t i = 0; i < 2; ++i) {
        // The path is plain ASCII, so copying it char by char gives the UTF-16 name. Adding i to
        // u'0' yields one digit, enough for indexes 0 and 1.
        EXPECT_EQ(all[i].get("InstanceName")->s,
                  std::u16string(base.begin(), base.end()) + u"_" + char16_t(u'0' + i));
        EXPECT_EQ(all[i].get("Instance")->u, i);
        EXPECT_TRUE(all[i].get("Active")->b);
    }
    // 0x80041010 is WBEM_E_INVALID_CLASS: a class that no schema describes is an error, unlike a
    // known class without a provider.
    EXPECT_EQ(service_->enumerate("NoSuchClass", all), 0x80041010u);
    // A known class that no provider serves has no instances.
    EXPECT_EQ(service_->enumerate("MSFC_FCAdapterHBAAttributes", all), 0u);
    // The vector held two instances after the first call, so this also shows that old results do
    // not linger in it.
    EXPECT_TRUE(all.empty());
    // Each unit has its own instance of the unit block.
    ASSERT_EQ(service_->enumerate("TestMini_LunBlock", all), 0u);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].get("Target")->u, 1u);
    EXPECT_EQ(all[1].get("Lun")->u, 2u);
}

TEST_F(WmiService, PutChangesTheBlockAndGetReadsItBack) {
    ASSERT_NE(start_lib(), nullptr);
    Instance one;
    ASSERT_EQ(service_->get("TestMini_Block", path() + "_1", one), 0u);
    one.put("Value", Value::of_unsigned(4242));
    EXPECT_EQ(service_->put(one), 0u);
    Instance again;
    ASSERT_EQ(service_->get("TestMini_Block", path() + "_1", again), 0u);
    EXPECT_EQ(again.get("Value")->u, 4242u);
    // The block's instances are 0 and 1, so _2 is past the end. The other names lack an index,
    // lack the separator too, have a character after the index, or name another device. Each gives
    // 0x80041002, WBEM_E_NOT_FOUND.
    for (std::string bad :
         {path() + "_2", path() + "_", path(), path() + "_1x", std::string("x_0")})
        EXPECT_EQ(service_->get("TestMini_Block", bad, again), 0x80041002u) << bad;
}

TEST_F(WmiService, MethodsRunWithTheirParametersEvenWhenPendedForFiftyEightSeconds) {
    ASSERT_NE(start_lib(), nullptr);
    std::string methods = path() + "_0";
    Instance in, out;
    in.put("Data", Value::of_bytes({0, 1, 2, 3, 4, 5, 6, 0xFF}));
    ASSERT_EQ(service_->exec_method("TestMini_Methods", methods, "Invert", &in, out), 0u);
    EXPECT_EQ(out.get("Inverted")->bytes(),
              (std::vector<uint8_t>{0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0}));
    ASSERT_EQ(service_->exec_method("TestMini_Methods", methods, "Large", nullptr, out), 0u);
    EXPECT_EQ(out.get("Bytes")->items.size(), 64u);
    EXPECT_EQ(out.get("Bytes")->items[63].u, 63u);

    // The wait is measured on the host's clock: 58000 ms must show as at least 58 s. The zero
    // time-out count then shows that the miniport's own completion ended the request.
    Nanoseconds before = host.now();
    Instance wait;
    wait.put("Milliseconds", Value::of_unsigned(58000));
    ASSERT_EQ(service_->exec_method("TestMini_Methods", methods, "Pend", &wait, out), 0u);
    EXPECT_GE(host.now() - before, 58 * kSecond);
    EXPECT_EQ(out.get("Answer")->u, static_cast<uint64_t>(TM_WMI_PENDED_ANSWER));
    EXPECT_EQ(adapter_->counters().timeouts, 0u);

    EXPECT_EQ(service_->exec_method("TestMini_Methods", methods, "NoSuch", nullptr, out),
              0x8004102Eu);  // WBEM_E_INVALID_METHOD
    // The methods block has a single instance, so index 1 is not found although the method exists.
    EXPECT_EQ(service_->exec_method("TestMini_Methods", path() + "_1", "Large", nullptr, out),
              0x80041002u);
}

TEST_F(WmiService, EventsReachSubscribersAndReferencesAreFollowedByAQuery) {
    ASSERT_NE(start_lib(), nullptr);
    std::vector<Instance> events, lun_events, blocks;
    int a = service_->subscribe("TestMini_Event", [&](const Instance& i) { events.push_back(i); });
    service_->subscribe("TestMini_LunEvent", [&](const Instance& i) { lun_events.push_back(i); });
    service_->subscribe("TestMini_Block", [&](const Instance& i) { blocks.push_back(i); });
    // The first subscriber enabled the class's events at the provider.
    Instance block;
    ASSERT_EQ(service_->get("TestMini_Block", path() + "_0", block), 0u);
    // Controls has a bit for a row's events at the row's own number, so this reads the switch as
    // the miniport sees it.
    EXPECT_EQ(block.get("Controls")->u & (1u << TM_WMI_EVENT_ROW), 1u << TM_WMI_EVENT_ROW);

    std::string methods = path() + "_0";
    Instance in, out;
    in.put("Data", Value::of_bytes({0xDE, 0xAD, 0xBE, 0xEF}));
    ASSERT_EQ(service_->exec_method("TestMini_Methods", methods, "Fire", &in, out), 0u);
    EXPECT_EQ(out.get("Fired")->u, 1u);
    Instance lun_in;
    lun_in.put("Target", Value::of_unsigned(1));
    lun_in.put("Lun", Value::of_unsigned(2));
    lun_in.put("Data", Value::of_bytes({1, 2, 3, 4}));
    ASSERT_EQ(service_->exec_method("TestMini_Methods", methods, "FireLun", &lun_in, out), 0u);
    ASSERT_EQ(service_->exec_method("TestMini_Methods", methods, "Reference", nullptr, out), 0u);
    EXPECT_TRUE(events.empty());  // delivered at PASSIVE level, by the service's own pass
    service_->deliver_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("Data")->bytes(), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    ASSERT_EQ(lun_events.size(), 1u);
    // The event came from unit 0:1:2, so its instance name is built on the unit's path and not on
    // the adapter's.
    std::string lun_path = Service::instance_path(*adapter_, {0, 1, 2}) + "_0";
    EXPECT_EQ(lun_events[0].get("InstanceName")->s,
              std::u16string(lun_path.begin(), lun_path.end()));
    ASSERT_EQ(blocks.size(), 1u);  // the reference named instance 1 of the block
    EXPECT_EQ(blocks[0].get("Instance")->u, 1u);

    // The last subscriber of a class leaving disables its events.
    service_->unsubscribe(a);
    // The block is queried again because Controls is a copy taken at query time; the instance read
    // earlier still holds the set bit.
    ASSERT_EQ(service_->get("TestMini_Block", path() + "_0", block), 0u);
    EXPECT_EQ(block.get("Controls")->u & (1u << TM_WMI_EVENT_ROW), 0u);
}

TEST_F(WmiService, ReregisterSendsANewReginfo) {
    ASSERT_NE(start_lib(), nullptr);
    ASSERT_EQ(adapter_provider()->registrations, 1u);
    // The method is not in the MOF: sent as a client of Storport would send it.
    std::vector<uint8_t> request(96, 0);
    // Fields by offset: total size at 0, GUID at 24, flags at 44, method id at 56, data offset at
    // 60. The instance index at 52 and data size at 64 stay zero: instance 0, no input.
    ULONG size = 96, flags = WNODE_FLAG_METHOD_ITEM, method = TM_WMI_METHOD_REREGISTER, at = 72;
    std::memcpy(request.data(), &size, 4);
    std::memcpy(request.data() + 24, &TmWmiMethodsGuid, 16);
    std::memcpy(request.data() + 44, &flags, 4);
    std::memcpy(request.data() + 56, &method, 4);
    std::memcpy(request.data() + 60, &at, 4);
    ASSERT_EQ(adapter_->wmi(IRP_MN_EXECUTE_METHOD, nullptr, request).srb_status,
              SRB_STATUS_SUCCESS);
    // The request went straight to the adapter, so the service has to catch up before its
    // providers are read. The provider is looked up after that, not kept across the refresh.
    service_->refresh();
    const sim::wmi::Provider* p = adapter_provider();
    EXPECT_EQ(p->registrations, 2u);
    ASSERT_EQ(p->guids.size(), 4u);
    EXPECT_NE(p->find(TmWmiRemovedGuid), nullptr);
}

TEST_F(WmiService, AStoppedAdaptersInstancesAreGone) {
    ASSERT_NE(start_lib(), nullptr);
    // The name is built while the adapter runs, so the later lookup fails because of the stop and
    // not because of a malformed name.
    std::string name = path() + "_0";
    adapter_->stop();
    std::vector<Instance> all;
    // The class is still known from its schema, so the answer is success with no instances, not
    // the invalid-class error.
    EXPECT_EQ(service_->enumerate("TestMini_Block", all), 0u);
    EXPECT_TRUE(all.empty());
    Instance one;
    EXPECT_EQ(service_->get("TestMini_Block", name, one), 0x80041002u);
    EXPECT_TRUE(service_->providers().empty());
}

TEST_F(WmiService, AMiniportWithoutWmiIsNoProvider) {
    ASSERT_NE(start(""), nullptr);
    EXPECT_TRUE(service_->providers().empty());
    EXPECT_EQ(query(*adapter_).WmiRequests, 0u);
}

}  // namespace
}  // namespace sim::storport::testing
