// The host's WMI service: one provider record per started adapter (and per LUN of an adapter
// that registers LUN classes), registered through the reginfo request; the classes of each
// driver's MOF resource and the standard classes; instance enumeration, queries, changes,
// method calls and event enables sent as SRB_FUNCTION_WMI requests through Storport's start-I/O
// path; events raised by providers delivered to subscribers. Host code, PASSIVE level: every
// call runs the host until its requests complete.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "port.h"
#include "wmi/schema.h"

namespace sim::wmi {

// WBEMSTATUS values the service answers with.
constexpr uint32_t kWbemNoError = 0;
constexpr uint32_t kWbemFailed = 0x80041001;
constexpr uint32_t kWbemNotFound = 0x80041002;
constexpr uint32_t kWbemProviderFailure = 0x80041004;
constexpr uint32_t kWbemTypeMismatch = 0x80041005;
constexpr uint32_t kWbemInvalidParameter = 0x80041008;
constexpr uint32_t kWbemNotSupported = 0x8004100C;
constexpr uint32_t kWbemInvalidClass = 0x80041010;
constexpr uint32_t kWbemInvalidMethod = 0x8004102E;
constexpr uint32_t kWbemInvalidMethodParameters = 0x8004102F;

// TimeOutValue of every WMI request the service sends. A provider may pend a method for as
// long as its firmware takes (58 s is the longest any driver here pends); the service waits
// longer than that before Storport treats the request as lost.
constexpr uint32_t kRequestTimeoutSeconds = 120;
// Largest answer the service accepts from a provider.
constexpr uint32_t kMaxAnswerBytes = 16u << 20;

struct RegisteredGuid {
    GUID guid{};
    uint32_t flags = 0;  // WMIREG_FLAG_*
    uint32_t instances = 0;
};

struct Provider {
    storport::Adapter* adapter = nullptr;
    std::optional<storport::LunAddress> lun;  // set for a LUN's provider
    std::string instance_path;                // the device's instance path
    std::string mof_resource;                 // as the reginfo named it (empty: none)
    std::vector<RegisteredGuid> guids;
    bool registered = false;
    unsigned registrations = 0;  // reginfo answers taken (the first, then re-registrations)
    const RegisteredGuid* find(const GUID& guid) const;
    std::string instance_name(uint32_t index) const;  // instance path + "_" + index
};

class Service {
  public:
    // The service of `host`, made on first use; it takes over Storport's WMI event and
    // re-registration hooks.
    static Service& of(Host& host);

    Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const SchemaSet& schemas() const { return schemas_; }
    // Makes a class unknown to clients (WBEM_E_INVALID_CLASS) until it is restored.
    void withdraw_class(std::string_view name) { schemas_.withdraw(name); }
    void restore_class(std::string_view name) { schemas_.restore(name); }
    // Problems met while registering providers (reginfo, MOF resource, schema), one line each,
    // naming the driver: "testmini: MOF resource TestMiniWmi: class X: line 3: ...".
    const std::vector<std::string>& errors() const { return errors_; }

    // The instances of `class_name` across its providers (WBEM_E_INVALID_CLASS when no such
    // class is known).
    uint32_t enumerate(std::string_view class_name, std::vector<Instance>& out);
    uint32_t get(std::string_view class_name, std::string_view instance_name, Instance& out);
    // Writes the whole data block of an instance (its InstanceName names it).
    uint32_t put(const Instance& instance);
    // Calls `method` on an instance; `in` holds the input parameters (may be null when the
    // method takes none); `out` receives the output parameters.
    uint32_t exec_method(std::string_view class_name, std::string_view instance_name,
                         std::string_view method, const Instance* in, Instance& out);

    // Event consumers of `class_name`: the first one enables the class's events at every
    // provider, the last one leaving disables them. Delivered by deliver_events().
    using Subscriber = std::function<void(const Instance&)>;
    int subscribe(const std::string& class_name, Subscriber subscriber);
    void unsubscribe(int id);
    // Turns what providers raised since the last call into instances: an event item is decoded
    // by its class; an event reference is followed by a query of its target block and instance.
    void deliver_events();

    // Registers adapters started since the last call and re-registers those that asked.
    void refresh();
    std::vector<const Provider*> providers() const;

    // The device instance paths the instance names are made of.
    static std::string instance_path(const storport::Adapter& adapter);
    static std::string instance_path(const storport::Adapter& adapter, storport::LunAddress lun);

  private:
    struct RaisedEvent {
        storport::Adapter* adapter = nullptr;
        uint8_t path = 0, target = 0, lun = 0;
        std::vector<uint8_t> node;
    };
    struct Subscription {
        int id;
        std::string class_name;
        Subscriber subscriber;
    };

    void attach(Host& host);
    void register_provider(Provider& p);
    void load_mof(const Provider& p);
    void note(const Provider& p, std::string message);
    storport::WmiResult send(const Provider& p, uint8_t minor, std::vector<uint8_t> buffer);
    // Sends a request whose answer may be the too-small node, growing the buffer as asked.
    bool send_sized(const Provider& p, uint8_t minor, std::vector<uint8_t> node,
                    const std::function<void(std::vector<uint8_t>&, size_t)>& grow,
                    storport::WmiResult& r);
    const Provider* provider_of(std::string_view instance_name, const GUID& guid,
                                uint32_t& index) const;
    void set_events(const std::string& class_name, bool enable);
    bool decode_event(const RaisedEvent& e, Instance& out);

    Host* host_ = nullptr;
    SchemaSet schemas_;
    std::vector<std::string> loaded_mofs_;  // module file + resource name
    std::vector<std::string> errors_;
    std::vector<std::unique_ptr<Provider>> providers_;
    std::vector<storport::Adapter*> reregister_;
    std::vector<RaisedEvent> raised_;
    std::vector<Subscription> subscriptions_;
    int next_subscription_ = 1;
};

// The MOF text of the standard classes the service knows from the start.
std::string_view standard_mof();

}  // namespace sim::wmi
