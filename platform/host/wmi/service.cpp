// The WMI service: provider records and their registration, the MOF resources read from the
// driver modules, and every client request turned into an SRB_FUNCTION_WMI request whose
// answer is checked against its buffer before it is decoded. Events are copied when Storport
// passes them on and decoded later, at PASSIVE level, as the service process of Windows works
// them off.
#include "wmi/service.h"

#include <wmistr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "module.h"
#include "names.h"

namespace sim::wmi {

namespace {

using storport::Adapter;
using storport::LunAddress;
using storport::WmiResult;

// Space first offered to a provider for an answer. One that needs more replies with a too-small
// node, and send_sized() tries again with the size it names.
constexpr uint32_t kFirstBuffer = 4096;
constexpr uint32_t kMethodData = 72;  // the first 8-byte boundary after WNODE_METHOD_ITEM's fields
// Offset 64: the 48-byte WNODE_HEADER and four ULONGs come first. get() tells the provider to put
// its data here, and put() writes its own data here.
constexpr uint32_t kSingleData = FIELD_OFFSET(WNODE_SINGLE_INSTANCE, VariableData);
// The size of an event item is its own claim, so this bounds how much the event hook copies.
constexpr uint32_t kMaxEvent = 0x10000 + 256;

// A read that does not fit in the buffer yields zero instead of failing, so a short answer shows
// up as zero fields. The memcpy lets the offset be unaligned.
template <class T>
T at(const std::vector<uint8_t>& b, size_t offset) {
    T v{};
    if (offset + sizeof(T) <= b.size())
        std::memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

// Unlike at(), this checks nothing: the caller must have sized the buffer to hold offset +
// sizeof(T) bytes.
template <class T>
void store(std::vector<uint8_t>& b, size_t offset, T v) {
    std::memcpy(b.data() + offset, &v, sizeof(T));
}

bool same_guid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Two empty addresses match, which is how an adapter's own provider is found; an empty one does
// not match any LUN, not even 0/0/0.
bool same_unit(const std::optional<LunAddress>& a, const std::optional<LunAddress>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a.has_value() || (a->path == b->path && a->target == b->target && a->lun == b->lun);
}

// Builds a zeroed request with the WNODE_HEADER fields the service uses: BufferSize at 0, Guid at
// 24, Flags at 44. The size must be at least 48, or the store of the flags runs past the end;
// set_events() passes exactly 48.
std::vector<uint8_t> node(const GUID& guid, size_t size, uint32_t flags) {
    std::vector<uint8_t> b(size, 0);
    store<ULONG>(b, 0, static_cast<ULONG>(size));
    store(b, 24, guid);
    store<ULONG>(b, 44, flags);
    return b;
}

// A provider short of room still completes the SRB with success, so the flag in the node, not the
// SRB status, tells this answer from real data. SizeNeeded follows the 48-byte header.
bool too_small(const WmiResult& r, uint32_t& needed) {
    if (SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS || r.transferred < sizeof(WNODE_TOO_SMALL))
        return false;
    if (!(at<ULONG>(r.buffer, 44) & WNODE_FLAG_TOO_SMALL))
        return false;
    needed = at<ULONG>(r.buffer, 48);
    return true;
}

// Each char becomes one UTF-16 unit with no UTF-8 decoding, so this suits ASCII text such as
// instance paths.
std::u16string widen(std::string_view s) {
    return std::u16string(s.begin(), s.end());
}

// The instance index of "<path>_<n>".
bool split_name(std::string_view name, std::string_view path, uint32_t& index) {
    // At least one character must follow the underscore, so "<path>_" alone is refused.
    if (name.size() <= path.size() + 1 || !same_name(name.substr(0, path.size()), path) ||
        name[path.size()] != '_') {
        return false;
    }
    uint64_t n = 0;
    for (char c : name.substr(path.size() + 1)) {
        // Testing n before the multiplication keeps the 64-bit value from wrapping however many
        // digits follow. For "4294967296" the loop ends with n one above the 32-bit limit, and the
        // return below refuses it.
        if (c < '0' || c > '9' || n > 0xFFFFFFFFu)
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Written even when the result is false, so callers may use the index only after a true
    // return.
    index = static_cast<uint32_t>(n);
    return n <= 0xFFFFFFFFu;
}

// Applied after decode(), since the provider's data block is addressed by index and does not
// supply the name. The InstanceName set here is what get(), put() and exec_method() take to find
// the provider again.
void name_instance(Instance& i, const std::string& name) {
    i.put("InstanceName", Value::of_string(widen(name)));
    i.put("Active", Value::of_bool(true));
}

}  // namespace

// Null when the provider did not register the GUID. The pointer goes into guids and is good only
// until register_provider() refills that list.
const RegisteredGuid* Provider::find(const GUID& guid) const {
    for (const auto& g : guids) {
        if (same_guid(g.guid, guid))
            return &g;
    }
    return nullptr;
}

// The inverse of split_name(): index 2 gives "<instance_path>_2". Changing one form means changing
// the other.
std::string Provider::instance_name(uint32_t index) const {
    return instance_path + "_" + std::to_string(index);
}

// host_ doubles as the mark that the hooks are installed, so attach() runs on the first call and
// later calls just return the service.
Service& Service::of(Host& host) {
    Service& s = host.service_state<Service>();
    if (s.host_ == nullptr)
        s.attach(host);
    return s;
}

// No host or provider exists yet, so a failure goes straight into errors_; note() needs both.
Service::Service() {
    std::string error;
    bool ok = schemas_.add_mof(standard_mof(), &error);
    if (!ok)
        errors_.push_back("standard classes: " + error);
}

// The hooks capture this, so the service must stay at one address while the port can call them.
// The event and re-registration hooks only queue work: deliver_events() and refresh() send the
// requests that follow from it.
void Service::attach(Host& host) {
    host_ = &host;
    storport::Port& port = storport::Port::of(host);
    port.on_wmi_event = [this](Adapter& a, uint8_t path, uint8_t target, uint8_t lun,
                               const void* item) {
        // Storport's event item is the miniport's memory: copied now, decoded later.
        ULONG size = 0;
        if (item != nullptr)
            std::memcpy(&size, item, sizeof size);
        // A null item leaves size at 0 and is reported like a short one. The lower bound also
        // matters later: decode_event() reads the GUID at 24 and the flags at 44 relying on a
        // complete header.
        if (item == nullptr || size < sizeof(WNODE_HEADER) || size > kMaxEvent) {
            host_->violation("StorPortNotification", "WMI event",
                             "an event item of " + std::to_string(size) + " bytes (at least " +
                                 std::to_string(sizeof(WNODE_HEADER)) + ", at most " +
                                 std::to_string(kMaxEvent) + ")");
            return;
        }
        const auto* bytes = static_cast<const uint8_t*>(item);
        raised_.push_back({&a, path, target, lun, std::vector<uint8_t>(bytes, bytes + size)});
    };
    port.on_wmi_reregister = [this](Adapter& a) { reregister_.push_back(&a); };
    port.on_adapter_started = [this](Adapter&) { refresh(); };
}

// SUBSYS takes the subsystem ID (config offset 0x2E) before the subsystem vendor ID (0x2C), and
// REV is the byte at 0x08. The last field packs slot and function into one byte: slot 3, function
// 1 gives 0x19.
std::string Service::instance_path(const Adapter& adapter) {
    const PciFunction& fn = adapter.function();
    char text[160];
    std::snprintf(text, sizeof text,
                  "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X\\3&%08X&0&%02X", fn.vendor_id(),
                  fn.device_id(), fn.config_read(0x2E, 2), fn.config_read(0x2C, 2),
                  fn.config_read(0x08, 1), fn.address().bus,
                  (fn.address().slot << 3) | fn.address().function);
    return text;
}

// Device type 0 is a direct-access disk; other types, and a LUN the adapter does not know, become
// "Other". Spaces in vendor and product turn into underscores. Port 2 with path 0, target 1, LUN 3
// ends in "\5&00000002&0&000103".
std::string Service::instance_path(const Adapter& adapter, LunAddress lun) {
    const storport::Lun* found = adapter.find_lun(lun);
    std::string kind = found != nullptr && found->device_type == 0 ? "Disk" : "Other";
    std::string vendor = found != nullptr ? found->vendor : "";
    std::string product = found != nullptr ? found->product : "";
    for (auto* s : {&vendor, &product})
        std::replace(s->begin(), s->end(), ' ', '_');
    char tail[64];
    std::snprintf(tail, sizeof tail, "\\5&%08X&0&%02X%02X%02X", adapter.port_number(), lun.path,
                  lun.target, lun.lun);
    return "SCSI\\" + kind + "&Ven_" + vendor + "&Prod_" + product + tail;
}

// Keeps the line for errors() and also warns through the host, so a bad provider is visible
// without asking the service.
void Service::note(const Provider& p, std::string message) {
    std::string line = p.adapter->miniport().name() + ": " + message;
    errors_.push_back(line);
    host_->warn("WMI service", line);
}

// Every request of the service goes through here, which gives them all the same timeout and
// addresses them by the provider's lun, empty for the adapter itself.
WmiResult Service::send(const Provider& p, uint8_t minor, std::vector<uint8_t> buffer) {
    return p.adapter->wmi(minor, nullptr, std::move(buffer), p.lun, storport::SrbKind::Default,
                          kRequestTimeoutSeconds);
}

// The client calls run this first, so they see the adapters as they are now. It drops the
// providers of adapters no longer live, adds records for new adapters and LUNs, then serves queued
// re-registrations. Provider pointers held from before may dangle afterwards.
void Service::refresh() {
    if (host_ == nullptr)
        return;
    // Adapters that went away (stopped, failed, unloaded) leave with their providers.
    std::vector<Adapter*> live;
    for (storport::Miniport* m : storport::Port::of(*host_).miniports()) {
        if (!m->loaded())
            continue;
        for (Adapter* a : m->adapters()) {
            if (a->state() == Adapter::State::Started && a->config().WmiDataProvider)
                live.push_back(a);
        }
    }
    // Only pointer values are compared; nothing is read through p->adapter, whose adapter may no
    // longer exist.
    providers_.erase(std::remove_if(providers_.begin(), providers_.end(),
                                    [&](const std::unique_ptr<Provider>& p) {
                                        return std::find(live.begin(), live.end(), p->adapter) ==
                                               live.end();
                                    }),
                     providers_.end());
    for (Adapter* a : live) {
        bool again = std::find(reregister_.begin(), reregister_.end(), a) != reregister_.end();
        auto known = [&](const std::optional<LunAddress>& lun) -> Provider* {
            for (auto& p : providers_) {
                if (p->adapter == a && same_unit(p->lun, lun))
                    return p.get();
            }
            return nullptr;
        };
        Provider* adapter_provider = known(std::nullopt);
        // The record joins the list even if its reginfo then fails. It stays there with no GUIDs,
        // so later refreshes do not ask again until the adapter requests re-registration. Records
        // are held by unique_ptr, so adapter_provider stays valid as the vector grows.
        if (adapter_provider == nullptr) {
            auto p = std::make_unique<Provider>();
            p->adapter = a;
            p->instance_path = instance_path(*a);
            adapter_provider = p.get();
            providers_.push_back(std::move(p));
            register_provider(*adapter_provider);
        } else if (again) {
            register_provider(*adapter_provider);
        }
        // Each LUN gets its own provider and its own reginfo request, because a driver may
        // register different GUIDs for a unit than for the adapter.
        for (const storport::Lun& lun : a->luns()) {
            Provider* lp = known(lun.address);
            if (lp == nullptr) {
                auto p = std::make_unique<Provider>();
                p->adapter = a;
                p->lun = lun.address;
                p->instance_path = instance_path(*a, lun.address);
                lp = p.get();
                providers_.push_back(std::move(p));
                register_provider(*lp);
            } else if (again) {
                register_provider(*lp);
            }
        }
    }
    reregister_.clear();
}

// The reginfo request and its answer: the GUID rows, their instance counts and flags, and the
// MOF resource name, each offset checked against the answer.
void Service::register_provider(Provider& p) {
    uint32_t size = 512;
    for (int attempt = 0; attempt < 4; ++attempt) {
        WmiResult r = send(p, IRP_MN_REGINFO, std::vector<uint8_t>(size, 0));
        if (!r.completed || !r.port_error.empty()) {
            note(p, "reginfo not answered" + (r.port_error.empty() ? "" : ": " + r.port_error));
            return;
        }
        // Reginfo reports a short buffer differently from the data queries: the SRB ends in
        // DATA_OVERRUN and the first ULONG holds the size needed. That is why this loop does not
        // use send_sized().
        if (SRB_STATUS(r.srb_status) == SRB_STATUS_DATA_OVERRUN && r.transferred >= 4) {
            uint32_t needed = at<ULONG>(r.buffer, 0);
            // The size must grow on each round and stay within the cap. After 512 bytes, a request
            // for 700 is retried with 700, while one for 512 or less ends the registration.
            if (needed <= size || needed > kMaxAnswerBytes) {
                note(p, "reginfo asks for " + std::to_string(needed) + " bytes after " +
                            std::to_string(size));
                return;
            }
            size = needed;
            continue;
        }
        if (SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS) {
            note(p, "reginfo failed with SRB status " + std::to_string(r.srb_status));
            return;
        }
        const std::vector<uint8_t>& b = r.buffer;
        // 64-bit values keep the sum below from wrapping for a huge GUID count. On a 64-bit build
        // the rows start at 24 and take 32 bytes each, so 3 GUIDs need a total of at least 24 + 3
        // * 32 = 120.
        uint64_t total = at<ULONG>(b, 0);
        uint64_t count = at<ULONG>(b, 16);
        uint32_t guids_at = FIELD_OFFSET(WMIREGINFOW, WmiRegGuid);
        if (r.transferred > b.size() || total > r.transferred ||
            guids_at + count * sizeof(WMIREGGUIDW) > total) {
            note(p, "reginfo of " + std::to_string(r.transferred) + " bytes claims " +
                        std::to_string(total) + " bytes and " + std::to_string(count) + " GUIDs");
            return;
        }
        // Cleared only once the row table has passed its checks, so a re-registration that fails
        // above leaves the earlier GUIDs in force.
        p.guids.clear();
        for (uint64_t i = 0; i < count; ++i) {
            size_t row = guids_at + i * sizeof(WMIREGGUIDW);
            RegisteredGuid g;
            std::memcpy(&g.guid, b.data() + row, sizeof(GUID));
            g.flags = at<ULONG>(b, row + 16);
            g.instances = at<ULONG>(b, row + 20);
            // As the list was just emptied, leaving out a row marked for removal is enough to
            // unregister its GUID.
            if (!(g.flags & WMIREG_FLAG_REMOVE_GUID))
                p.guids.push_back(g);
        }
        p.mof_resource.clear();
        uint32_t mof = at<ULONG>(b, 12);
        // The name is a counted string: a USHORT length in bytes, then UTF-16 characters. Offset
        // zero means the provider names no resource.
        if (mof != 0) {
            uint16_t bytes = mof + 2 <= total ? at<USHORT>(b, mof) : 0;
            if (mof + 2 > total || mof + 2 + uint64_t{bytes} > total) {
                note(p, "reginfo's MOF resource name lies outside its " + std::to_string(total) +
                            " bytes");
                return;
            }
            // Two bytes make one character, of which the low byte is kept: a length of 20 gives
            // ten characters. An odd last byte is ignored.
            for (uint16_t k = 0; k + 1 < bytes; k += 2)
                p.mof_resource += static_cast<char>(at<USHORT>(b, mof + 2 + k));
        }
        p.registered = true;
        ++p.registrations;
        if (!p.mof_resource.empty())
            load_mof(p);
        return;
    }
    note(p, "reginfo kept asking for a larger buffer");
}

// The driver's MOF resource, read from its module file once per file and name.
void Service::load_mof(const Provider& p) {
    const std::string& file = p.adapter->miniport().module_file();
    std::string key = file + "|" + p.mof_resource;
    // Several adapters of one driver, and each re-registration, name the same resource. The key is
    // recorded before the read, so a resource that cannot be read or parsed is reported once and
    // not tried again.
    for (const auto& k : loaded_mofs_) {
        if (same_name(k, key))
            return;
    }
    loaded_mofs_.push_back(key);
    std::string error;
    auto bytes = read_resource(file, "MOFDATA", p.mof_resource, &error);
    if (!bytes) {
        note(p, "MOF resource " + p.mof_resource + ": " + error);
        return;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!schemas_.add_mof(text, &error))
        note(p, "MOF resource " + p.mof_resource + ": " + error);
}

std::vector<const Provider*> Service::providers() const {
    std::vector<const Provider*> out;
    for (const auto& p : providers_)
        out.push_back(p.get());
    return out;
}

// True means the last answer was not a too-small node, not that the request succeeded: callers
// still check the SRB status. False covers a request that was not completed, a port error, a size
// that does not grow or exceeds the cap, and four rounds without a fit.
bool Service::send_sized(const Provider& p, uint8_t minor, std::vector<uint8_t> request,
                         const std::function<void(std::vector<uint8_t>&, size_t)>& grow,
                         WmiResult& r) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The request is passed as a copy, so the answer does not overwrite it and grow() starts
        // from what was sent.
        r = send(p, minor, request);
        if (!r.completed || !r.port_error.empty())
            return false;
        uint32_t needed = 0;
        if (!too_small(r, needed))
            return true;
        if (needed <= request.size() || needed > kMaxAnswerBytes)
            return false;
        grow(request, needed);
    }
    return false;
}

uint32_t Service::enumerate(std::string_view class_name, std::vector<Instance>& out) {
    out.clear();
    refresh();
    const ClassSchema* c = schemas_.find(class_name);
    if (c == nullptr)
        return kWbemInvalidClass;
    // A class without a GUID has no data block to query, so it is known but has no instances.
    if (!c->guid)
        return kWbemNoError;
    for (const auto& p : providers_) {
        const RegisteredGuid* g = p->find(*c->guid);
        // Event-only blocks cannot be queried; their data arrives only with events.
        if (g == nullptr || (g->flags & WMIREG_FLAG_EVENT_ONLY_GUID))
            continue;
        WmiResult r;
        // BufferSize in the header must follow the new length, as it tells the provider how much
        // room it has.
        auto grow = [](std::vector<uint8_t>& b, size_t needed) {
            b.resize(needed, 0);
            store<ULONG>(b, 0, static_cast<ULONG>(needed));
        };
        if (!send_sized(*p, IRP_MN_QUERY_ALL_DATA,
                        node(*c->guid, kFirstBuffer, WNODE_FLAG_ALL_DATA), grow, r) ||
            SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS) {
            continue;  // a provider that fails contributes no instances
        }
        const std::vector<uint8_t>& b = r.buffer;
        // Trusts neither figure alone: instances must lie within both what the node claims and
        // what was transferred.
        uint64_t total = std::min<uint64_t>(at<ULONG>(b, 0), r.transferred);
        uint32_t flags = at<ULONG>(b, 44);
        uint32_t count = at<ULONG>(b, 52);
        uint32_t data = at<ULONG>(b, 48);
        // More instances than registered would yield names that provider_of() refuses. Without the
        // fixed-size flag, a table of offset and length pairs starts at 60 with 8 bytes per
        // instance, so 4 instances need 92 bytes before any data.
        if (r.transferred > b.size() || count > g->instances ||
            (!(flags & WNODE_FLAG_FIXED_INSTANCE_SIZE) && 60 + uint64_t{count} * 8 > total)) {
            note(*p, "all-data answer of " + std::to_string(r.transferred) + " bytes for " +
                         c->name + " does not hold its " + std::to_string(count) + " instances");
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t offset, length;
            if (flags & WNODE_FLAG_FIXED_INSTANCE_SIZE) {
                length = at<ULONG>(b, 60);
                // Fixed-size instances start on 8-byte boundaries: a length of 20 gives a step of
                // 24, so instance 2 lies at data + 48.
                offset = data + i * ((length + 7) & ~uint64_t{7});
            } else {
                offset = at<ULONG>(b, 60 + i * 8);
                length = at<ULONG>(b, 64 + i * 8);
            }
            // A bad position ends the reading of this provider's answer, whereas an instance that
            // merely fails to decode below is skipped alone.
            if (offset + length > total) {
                note(*p, c->name + " instance " + std::to_string(i) + " lies outside the answer");
                break;
            }
            Instance inst;
            inst.class_name = c->name;
            std::string error;
            if (!decode(schemas_, c->properties, b.data() + offset, length, inst, &error)) {
                note(*p, c->name + " instance " + std::to_string(i) + ": " + error);
                continue;
            }
            // Named by its index in the answer, not its place in out, so a skipped instance does
            // not shift the names of those after it.
            name_instance(inst, p->instance_name(i));
            out.push_back(std::move(inst));
        }
    }
    return kWbemNoError;
}

// The provider must have registered the GUID, own the path in the name and have that many
// instances: with 2 registered, "_0" and "_1" match and "_2" does not. The index has meaning only
// when the result is not null.
const Provider* Service::provider_of(std::string_view name, const GUID& guid,
                                     uint32_t& index) const {
    for (const auto& p : providers_) {
        const RegisteredGuid* g = p->find(guid);
        if (g != nullptr && split_name(name, p->instance_path, index) && index < g->instances)
            return p.get();
    }
    return nullptr;
}

uint32_t Service::get(std::string_view class_name, std::string_view instance_name, Instance& out) {
    refresh();
    const ClassSchema* c = schemas_.find(class_name);
    if (c == nullptr)
        return kWbemInvalidClass;
    uint32_t index = 0;
    const Provider* p = c->guid ? provider_of(instance_name, *c->guid, index) : nullptr;
    if (p == nullptr)
        return kWbemNotFound;
    // With static instance names the request carries the index in place of a name string.
    std::vector<uint8_t> request =
        node(*c->guid, kFirstBuffer, WNODE_FLAG_SINGLE_INSTANCE | WNODE_FLAG_STATIC_INSTANCE_NAMES);
    store<ULONG>(request, 52, index);
    store<ULONG>(request, 56, kSingleData);
    auto grow = [](std::vector<uint8_t>& b, size_t needed) {
        b.resize(needed, 0);
        store<ULONG>(b, 0, static_cast<ULONG>(needed));
    };
    WmiResult r;
    if (!send_sized(*p, IRP_MN_QUERY_SINGLE_INSTANCE, request, grow, r))
        return kWbemProviderFailure;
    // An answered but failed query counts as a missing instance; a request that got no usable
    // answer was already reported as a provider failure above.
    if (SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS)
        return kWbemNotFound;
    uint64_t offset = at<ULONG>(r.buffer, 56);
    uint64_t length = at<ULONG>(r.buffer, 60);
    // Both fields are 32 bits wide and added as 64-bit values, so a huge offset cannot wrap back
    // into range.
    if (r.transferred > r.buffer.size() || offset + length > r.transferred) {
        note(*p, c->name + " single instance lies outside the answer");
        return kWbemProviderFailure;
    }
    Instance inst;
    inst.class_name = c->name;
    std::string error;
    if (!decode(schemas_, c->properties, r.buffer.data() + offset, length, inst, &error)) {
        note(*p, c->name + ": " + error);
        return kWbemProviderFailure;
    }
    name_instance(inst, p->instance_name(index));
    // out is assigned only here, so a caller's instance is unchanged by every failing path.
    out = std::move(inst);
    return kWbemNoError;
}

uint32_t Service::put(const Instance& instance) {
    refresh();
    const ClassSchema* c = schemas_.find(instance.class_name);
    if (c == nullptr)
        return kWbemInvalidClass;
    const Value* name = instance.get("InstanceName");
    if (name == nullptr || name->kind != Value::Kind::String || !c->guid)
        return kWbemInvalidParameter;
    std::string text(name->s.begin(), name->s.end());
    uint32_t index = 0;
    const Provider* p = provider_of(text, *c->guid, index);
    if (p == nullptr)
        return kWbemNotFound;
    std::vector<uint8_t> data;
    std::string error;
    if (!encode(schemas_, c->properties, instance, data, &error))
        return kWbemTypeMismatch;
    // Sized exactly, 64 bytes plus the encoded block. No data is expected back, so plain send() is
    // used and there is no growing.
    std::vector<uint8_t> request =
        node(*c->guid, kSingleData + data.size(),
             WNODE_FLAG_SINGLE_INSTANCE | WNODE_FLAG_STATIC_INSTANCE_NAMES);
    store<ULONG>(request, 52, index);
    store<ULONG>(request, 56, kSingleData);
    store<ULONG>(request, 60, static_cast<ULONG>(data.size()));
    if (!data.empty())
        std::memcpy(request.data() + kSingleData, data.data(), data.size());
    WmiResult r = send(*p, IRP_MN_CHANGE_SINGLE_INSTANCE, request);
    if (!r.completed || !r.port_error.empty())
        return kWbemProviderFailure;
    return SRB_STATUS(r.srb_status) == SRB_STATUS_SUCCESS ? kWbemNoError : kWbemFailed;
}

uint32_t Service::exec_method(std::string_view class_name, std::string_view instance_name,
                              std::string_view method, const Instance* in, Instance& out) {
    refresh();
    const ClassSchema* c = schemas_.find(class_name);
    if (c == nullptr)
        return kWbemInvalidClass;
    const Method* m = c->method(method);
    if (m == nullptr)
        return kWbemInvalidMethod;
    uint32_t index = 0;
    const Provider* p = c->guid ? provider_of(instance_name, *c->guid, index) : nullptr;
    if (p == nullptr)
        return kWbemNotFound;
    std::vector<uint8_t> input;
    std::string error;
    // Stands in for a null input, so encode() runs against the method's parameter list either way.
    Instance none;
    if (!encode(schemas_, m->in, in != nullptr ? *in : none, input, &error))
        return kWbemInvalidMethodParameters;
    // Builds a complete request for any size: instance index at 52, method id at 56, then the
    // offset and length of the input at 60 and 64. The size must be at least kMethodData plus the
    // input.
    auto request_of = [&](size_t size) {
        std::vector<uint8_t> b =
            node(*c->guid, size, WNODE_FLAG_METHOD_ITEM | WNODE_FLAG_STATIC_INSTANCE_NAMES);
        store<ULONG>(b, 52, index);
        store<ULONG>(b, 56, m->id);
        store<ULONG>(b, 60, kMethodData);
        store<ULONG>(b, 64, static_cast<ULONG>(input.size()));
        if (!input.empty())
            std::memcpy(b.data() + kMethodData, input.data(), input.size());
        return b;
    };
    // send_sized() calls this only with a size above the current one, so the rebuilt request still
    // has room for the input.
    auto grow = [&](std::vector<uint8_t>& b, size_t needed) { b = request_of(needed); };
    WmiResult r;
    // Input and output share the area after the fields, so it is as large as the bigger of the
    // input and 4096: no input gives 4168 bytes, 5000 bytes of input give 5072.
    if (!send_sized(*p, IRP_MN_EXECUTE_METHOD,
                    request_of(kMethodData + std::max<size_t>(input.size(), kFirstBuffer)), grow,
                    r)) {
        return kWbemProviderFailure;
    }
    if (SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS)
        return kWbemFailed;
    // In the answer the same two fields that described the input describe the output.
    uint64_t offset = at<ULONG>(r.buffer, 60);
    uint64_t length = at<ULONG>(r.buffer, 64);
    if (r.transferred > r.buffer.size() || offset + length > r.transferred) {
        note(*p, c->name + "." + m->name + " output lies outside the answer");
        return kWbemProviderFailure;
    }
    Instance result;
    result.class_name = "__PARAMETERS";
    if (!decode(schemas_, m->out, r.buffer.data() + offset, length, result, &error)) {
        note(*p, c->name + "." + m->name + " output: " + error);
        return kWbemProviderFailure;
    }
    out = std::move(result);
    return kWbemNoError;
}

// Sends a bare header, as enabling needs no more than the GUID. The answers are not looked at, and
// a class that is unknown or has no GUID is passed over.
void Service::set_events(const std::string& class_name, bool enable) {
    const ClassSchema* c = schemas_.find(class_name);
    if (c == nullptr || !c->guid)
        return;
    for (const auto& p : providers_) {
        if (p->find(*c->guid) != nullptr)
            send(*p, enable ? IRP_MN_ENABLE_EVENTS : IRP_MN_DISABLE_EVENTS, node(*c->guid, 48, 0));
    }
}

int Service::subscribe(const std::string& class_name, Subscriber subscriber) {
    refresh();
    // Worked out before the new entry is added, which would otherwise always be found. The refresh
    // above lets newly started adapters receive the enable as well.
    bool first =
        std::none_of(subscriptions_.begin(), subscriptions_.end(),
                     [&](const Subscription& s) { return same_name(s.class_name, class_name); });
    int id = next_subscription_++;
    subscriptions_.push_back({id, class_name, std::move(subscriber)});
    if (first)
        set_events(class_name, true);
    return id;
}

void Service::unsubscribe(int id) {
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                           [&](const Subscription& s) { return s.id == id; });
    if (it == subscriptions_.end())
        return;
    // Copied because erasing the entry destroys its string, and the name is still needed to look
    // for other subscribers.
    std::string name = it->class_name;
    subscriptions_.erase(it);
    bool last = std::none_of(subscriptions_.begin(), subscriptions_.end(),
                             [&](const Subscription& s) { return same_name(s.class_name, name); });
    if (last)
        set_events(name, false);
}

bool Service::decode_event(const RaisedEvent& e, Instance& out) {
    const std::vector<uint8_t>& b = e.node;
    std::optional<LunAddress> lun;
    // Path 0xFF marks an event of the adapter itself, which goes to the provider without a LUN
    // address.
    if (e.path != 0xFF)
        lun = LunAddress{e.path, e.target, e.lun};
    const Provider* p = nullptr;
    for (const auto& x : providers_) {
        if (x->adapter == e.adapter && same_unit(x->lun, lun))
            p = x.get();
    }
    // The adapter went away between the event and its delivery, or has no record for the unit, so
    // the event is dropped.
    if (p == nullptr)
        return false;
    GUID guid;
    std::memcpy(&guid, b.data() + 24, sizeof guid);
    uint32_t flags = at<ULONG>(b, 44);
    if (flags & WNODE_FLAG_EVENT_REFERENCE) {
        // Followed by a query of the block it names, as Windows follows one.
        if (b.size() < sizeof(WNODE_EVENT_REFERENCE))
            return false;
        GUID target;
        std::memcpy(&target, b.data() + 48, sizeof target);
        const ClassSchema* c = schemas_.find(target);
        if (c == nullptr)
            return false;
        // The target instance index at 68 becomes a name of the same provider, and get() then
        // queries it like a client would, with its own checks on the index.
        return get(c->name, p->instance_name(at<ULONG>(b, 68)), out) == kWbemNoError;
    }
    // Beyond references, only single-instance items are decoded, and they must reach the start of
    // the data at 64 so that the fields read below exist.
    if (!(flags & WNODE_FLAG_SINGLE_INSTANCE) || b.size() < kSingleData)
        return false;
    const ClassSchema* c = schemas_.find(guid);
    if (c == nullptr || p->find(guid) == nullptr)
        return false;
    uint64_t offset = at<ULONG>(b, 56), length = at<ULONG>(b, 60);
    if (offset + length > b.size())
        return false;
    Instance inst;
    inst.class_name = c->name;
    std::string error;
    if (!decode(schemas_, c->properties, b.data() + offset, length, inst, &error)) {
        note(*p, c->name + " event: " + error);
        return false;
    }
    name_instance(inst, p->instance_name(at<ULONG>(b, 52)));
    out = std::move(inst);
    return true;
}

void Service::deliver_events() {
    refresh();
    std::vector<RaisedEvent> raised;
    // Following an event reference runs the host, which may raise more events. They land in the
    // emptied raised_ and wait for the next call, leaving this loop's list untouched.
    raised.swap(raised_);
    for (const RaisedEvent& e : raised) {
        Instance inst;
        if (!decode_event(e, inst))
            continue;
        // The callbacks are copied first, so one that subscribes or unsubscribes does not disturb
        // the walk over subscriptions_. One removed during this event is still called for it.
        // Subscribers to "WMIEvent" get the events of every class.
        std::vector<Subscriber> to;
        for (const auto& s : subscriptions_) {
            if (same_name(s.class_name, inst.class_name) || same_name(s.class_name, "WMIEvent"))
                to.push_back(s.subscriber);
        }
        for (auto& s : to)
            s(inst);
    }
}

}  // namespace sim::wmi
