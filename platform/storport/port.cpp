// The test-facing faces (Port, Miniport, Adapter) over Storport's records, the per-host port
// record, the lookups the StorPort* routines use, and small helpers. The work itself is done in
// the topic files of this folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "port_internal.h"

namespace sim::storport {

namespace detail {

// ---- aligned memory --------------------------------------------------------------------------

AlignedBuffer::AlignedBuffer(size_t size, size_t alignment, bool zeroed) {
    reset(size, alignment, zeroed);
}

AlignedBuffer::~AlignedBuffer() {
    std::free(data_);
}

// The block itself stays where it is, so pointers into it remain valid under the new owner; the
// uncached extension relies on this, being mapped for DMA before it is moved into the adapter. The
// source is emptied so that its destructor frees nothing.
AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(other.data_),
      size_(other.size_),
      capacity_(other.capacity_),
      alignment_(other.alignment_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = other.alignment_ = 0;
}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    // Without this test a self-assignment would free the block and then keep the dangling pointer.
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        alignment_ = other.alignment_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = other.alignment_ = 0;
    }
    return *this;
}

// Makes the buffer hold size bytes, reusing the present block when it is large enough and equally
// aligned. Contents are not carried over to a new block, and pointers into the old one die with
// it. The alignment must not be zero, since it is divided by.
void AlignedBuffer::reset(size_t size, size_t alignment, bool zeroed) {
    // Rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at 64 become
    // 128. A size of 0 still takes one full unit, so the data pointer is not null.
    size_t rounded = (size + alignment - 1) / alignment * alignment;
    if (rounded == 0)
        rounded = alignment;
    if (data_ == nullptr || rounded > capacity_ || alignment != alignment_) {
        std::free(data_);
        data_ = static_cast<uint8_t*>(std::aligned_alloc(alignment, rounded));
        if (data_ == nullptr)
            throw std::bad_alloc();
        capacity_ = rounded;
        alignment_ = alignment;
    }
    // Clears the rounded size, not the whole capacity, so bytes beyond it in a reused larger block
    // keep their old values. Without zeroed, a reused block keeps all of them.
    if (zeroed)
        std::memset(data_, 0, rounded);
    // The size asked for is kept, not the rounded one, so range checks against size() leave out
    // the padding.
    size_ = size;
}

void AlignedBuffer::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = alignment_ = 0;
}

// ---- lookups ---------------------------------------------------------------------------------

namespace {

// The port of the host asked for last: nearly every call comes from the same host. Forgotten
// when that port goes with its host.
Host* g_port_host = nullptr;
// Belongs to g_port_host: Port::of sets the two together and ~Port clears them together, so a
// match on the host is enough to use the record.
PortRecord* g_port_record = nullptr;

}  // namespace

// Returns the current host's port record. A change of host misses the cached pair and goes through
// Port::of, which refreshes it.
PortRecord& port() {
    Host& host = Host::current();
    if (&host == g_port_host)
        return *g_port_record;
    return Port::of(host).record();
}

// The adapter found last is kept: a miniport's calls name one device extension after another.
AdapterRecord* find_adapter(PVOID hw_device_extension) {
    if (!Host::exists())
        return nullptr;
    PortRecord& p = port();
    // Null is kept away from the shortcut, because it would match a last_extension that is itself
    // null and return whatever last_adapter holds.
    if (hw_device_extension != nullptr && hw_device_extension == p.last_extension)
        return p.last_adapter;
    auto it = p.by_extension.find(hw_device_extension);
    if (it == p.by_extension.end())
        return nullptr;
    // Only hits are remembered. Code that takes an adapter out of by_extension must also clear
    // this pair, or the shortcut would go on returning the removed record.
    p.last_extension = hw_device_extension;
    p.last_adapter = it->second;
    return it->second;
}

// The lookup for StorPort routines: a miss is reported here as a violation under the calling
// routine's name, so callers need only test for null and leave.
AdapterRecord* adapter_of(const char* call, PVOID hw_device_extension) {
    AdapterRecord* a = find_adapter(hw_device_extension);
    if (a == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "%p", hw_device_extension);
        Host::current().violation(
            call, "unknown device extension",
            std::string("HwDeviceExtension ") + text + " is no adapter's device extension");
    }
    return a;
}

DriverRecord* driver_in_entry() {
    for (auto& m : port().miniports) {
        if (m->record().in_driver_entry)
            return &m->record();
    }
    return nullptr;
}

// Brackets a call into miniport code: while the object lives, the driver is the current one and
// callback_depth counts the call. Nested calls add up, and the destructor takes back exactly one.
MiniportCall::MiniportCall(const std::string& instance)
    : scope_(Host::current(), instance), port_(port()) {
    ++port_.callback_depth;
}

MiniportCall::MiniportCall(AdapterRecord& a)
    : scope_(Host::current(), instance_of(a)), port_(port()) {
    ++port_.callback_depth;
    // The violation is recorded but the call is not stopped; the depth has already been raised and
    // the destructor lowers it as usual.
    if (a.frozen) {
        Host::current().violation("Storport", "call into a frozen adapter",
                                  a.instance + " runs after the machine crashed (Adapter::freeze)");
    }
}

// Looks the name up on first use and keeps the pointer in the record, sparing later calls into the
// same adapter the lookup.
const std::string* instance_of(AdapterRecord& a) {
    if (a.kept_instance == nullptr)  // the name is set once, when the adapter is made
        a.kept_instance = Host::current().driver_name(a.instance);
    return a.kept_instance;
}

MiniportCall::~MiniportCall() {
    --port_.callback_depth;
}

// ---- text helpers ----------------------------------------------------------------------------

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string address_text(LunAddress address) {
    char text[32];
    std::snprintf(text, sizeof text, "%u:%u:%u", address.path, address.target, address.lun);
    return text;
}

// Converts UTF-16 to UTF-8, stopping at a zero or after max_chars units, whichever comes first.
// Null text gives an empty string.
std::string utf8_of_wide(const WCHAR* text, size_t max_chars) {
    std::string out;
    if (text == nullptr)
        return out;
    // The bound is tested before the character is read, so text that fills its field without a
    // terminator is not overrun.
    for (size_t i = 0; i < max_chars && text[i] != 0; ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one is joined into one code point: 0xD83D 0xDE00
        // becomes 0x1F600 and is written below as F0 9F 98 80. The low half is looked at only if
        // it lies within max_chars, and is then skipped.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < max_chars && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 11 bits, five in the first and six in the second: 0xE9 becomes C3
            // A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Packs the address into one number for the units map, so 1:2:3 becomes 0x010203. Keys order by
// path, then target, then LUN.
uint32_t unit_key(LunAddress address) {
    return (static_cast<uint32_t>(address.path) << 16) |
           (static_cast<uint32_t>(address.target) << 8) | address.lun;
}

}  // namespace detail

using namespace detail;

namespace {

// The plan for a test's SCSI request: its fields carried over, the rest left at the defaults.
RequestPlan plan_of(ScsiRequest&& request) {
    RequestPlan plan;
    plan.address = request.address;
    plan.kind = request.kind;
    plan.cdb = std::move(request.cdb);
    plan.direction = request.direction;
    plan.data = std::move(request.data);
    plan.data_offset = request.data_offset;
    plan.timeout_seconds = request.timeout_seconds;
    plan.sense_length = request.sense_length;
    plan.extra_flags = request.extra_flags;
    plan.processor = request.processor;
    return plan;
}

}  // namespace

// ---- Port ------------------------------------------------------------------------------------

Port& Port::of(Host& host) {
    // Fetches the host's port and points the record back at its host. It also moves the cached
    // pair to this host, so the next port() call takes the short way.
    Port& p = host.service_state<Port>();
    p.record_->host = &host;
    g_port_host = &host;
    g_port_record = p.record_.get();
    return p;
}

Port::Port() : record_(std::make_unique<PortRecord>()) {}

// The host's services are gone when its service state is destroyed: nothing here calls the
// host; modules are closed and memory released.
Port::~Port() {
    // The cache is cleared only if it points at this port's record; a pair that belongs to another
    // host stays.
    if (g_port_record == record_.get()) {
        g_port_host = nullptr;
        g_port_record = nullptr;
    }
}

std::vector<Miniport*> Port::miniports() const {
    std::vector<Miniport*> out;
    for (auto& m : record_->miniports)
        out.push_back(m.get());
    return out;
}

void Port::place_next_uncached(uint64_t physical) {
    // Used up by the next uncached extension that passes its checks, which takes the value out as
    // it reads it; a second call before then replaces it.
    record_->next_uncached = physical;
}

Adapter* Port::adapter(uint32_t port_number) const {
    for (auto& m : record_->miniports) {
        for (auto& a : m->record().adapters) {
            // Only a started adapter answers to its number. Failed or stopped attempts stay in the
            // list and may carry a number too, so the state must be checked.
            if (a->port_number() == port_number && a->state() == Adapter::State::Started)
                return a.get();
        }
    }
    return nullptr;
}

// ---- Miniport --------------------------------------------------------------------------------

Miniport::Miniport(std::unique_ptr<DriverRecord> record) : record_(std::move(record)) {
    // The record points back at its face, so callbacks that know only the record can reach the
    // test-facing object. That pointer holds for as long as the face stays at this address.
    record_->face = this;
}

Miniport::~Miniport() = default;

const std::string& Miniport::name() const {
    return record_->instance;
}
const std::string& Miniport::service() const {
    return record_->service;
}
std::string Miniport::registry_path() const {
    return record_->registry_path;
}
bool Miniport::crash_dump() const {
    return record_->crash_dump;
}
const std::string& Miniport::module_file() const {
    return record_->module_file;
}
void* Miniport::symbol(const char* name) const {
    // Without a loaded module there is nothing to look up, and the answer is null.
    return record_->module ? record_->module->symbol(name) : nullptr;
}
NTSTATUS Miniport::entry_status() const {
    return record_->entry_status;
}
bool Miniport::tracing_registered() const {
    return record_->trace_registered;
}
bool Miniport::loaded() const {
    return record_->loaded;
}

std::vector<HW_INITIALIZATION_DATA> Miniport::registrations() const {
    std::vector<HW_INITIALIZATION_DATA> out;
    for (const Registration& r : record_->registrations)
        out.push_back(r.data);
    return out;
}

Adapter* Miniport::start(PciFunction& fn, StartOptions options, std::string* error) {
    return start_adapter(*record_, fn, options, error);
}

// Lists only adapters in the Started state; attempts() lists each one kept, whatever became of it.
// The pointers are borrowed from the driver's record.
std::vector<Adapter*> Miniport::adapters() const {
    std::vector<Adapter*> out;
    for (auto& a : record_->adapters) {
        if (a->state() == Adapter::State::Started)
            out.push_back(a.get());
    }
    return out;
}

std::vector<Adapter*> Miniport::attempts() const {
    std::vector<Adapter*> out;
    for (auto& a : record_->adapters)
        out.push_back(a.get());
    return out;
}

void Miniport::unload() {
    unload_driver(*record_);
}

// ---- Adapter ---------------------------------------------------------------------------------

Adapter::Adapter(std::unique_ptr<AdapterRecord> record) : record_(std::move(record)) {
    record_->face = this;
}

Adapter::~Adapter() = default;

Adapter::State Adapter::state() const {
    return record_->state;
}
Miniport& Adapter::miniport() const {
    return *record_->driver->face;
}
PciFunction& Adapter::function() const {
    return *record_->function;
}
uint32_t Adapter::port_number() const {
    return record_->port_number;
}
std::string Adapter::device_name() const {
    // The escapes yield \\.\Scsi2: for port 2. Registration, removal and the IOCTL path all use
    // this text as the key, so they agree as long as the port number does not change.
    return "\\\\.\\Scsi" + std::to_string(record_->port_number) + ":";
}
void* Adapter::device_extension() const {
    return record_->extension.data();
}
const PORT_CONFIGURATION_INFORMATION& Adapter::config() const {
    return record_->config;
}
bool Adapter::msix() const {
    return record_->msix;
}
unsigned Adapter::message_count() const {
    // The record's message number counts only with MSI-X in use; otherwise the answer is 0.
    return record_->msix ? record_->messages : 0;
}
const AdapterCounters& Adapter::counters() const {
    return record_->counters;
}

std::vector<ContiguousAllocation> Adapter::contiguous_allocations() const {
    std::vector<ContiguousAllocation> out;
    for (const auto& [address, block] : record_->contiguous)
        out.push_back(block);
    return out;
}
const std::vector<Lun>& Adapter::luns() const {
    return record_->luns;
}

// The pointer leads into the adapter's LUN list and must not be kept across a change to that list,
// such as a rescan may make.
const Lun* Adapter::find_lun(LunAddress address) const {
    for (const Lun& l : record_->luns) {
        if (l.address == address)
            return &l;
    }
    return nullptr;
}

void Adapter::rescan() {
    if (record_->state == State::Started)
        scan_buses(*record_);
}

void Adapter::fail_port_number(unsigned count) {
    record_->port_number_failures = count;
}

bool Adapter::rescan_pending() const {
    // True from the moment a rescan is scheduled until its scan is over, since either flag is
    // enough.
    return record_->rescan_pending || record_->scanning;
}

ScsiResult Adapter::execute(ScsiRequest request, Nanoseconds deadline) {
    return execute_request(*record_, plan_of(std::move(request)), deadline);
}

// Hands back an id rather than the record, because the record is retired once its result is taken.
// The id then serves done(), take_result() and abort().
uint64_t Adapter::submit(ScsiRequest request) {
    RequestRecord* r = submit_request(*record_, plan_of(std::move(request)));
    return r->id;
}

uint64_t Adapter::submit_class(ScsiRequest request) {
    RequestPlan plan = plan_of(std::move(request));
    plan.class_driver = true;
    return submit_request(*record_, std::move(plan))->id;
}

ScsiResult Adapter::execute_class(ScsiRequest request, Nanoseconds deadline) {
    RequestPlan plan = plan_of(std::move(request));
    plan.class_driver = true;
    return execute_request(*record_, std::move(plan), deadline);
}

ScsiResult Adapter::send_function(uint8_t function, std::optional<LunAddress> lun, SrbKind kind,
                                  uint32_t timeout_seconds) {
    RequestPlan plan;
    plan.function = function;
    plan.kind = kind;
    // No address means the function is for the adapter as a whole, and the plan's address keeps
    // its default.
    plan.adapter_request = !lun.has_value();
    if (lun)
        plan.address = *lun;
    plan.timeout_seconds = timeout_seconds;
    return execute_request(*record_, std::move(plan));
}

ScsiResult Adapter::abort(uint64_t victim, SrbKind kind) {
    RequestPlan plan;
    plan.function = SRB_FUNCTION_ABORT_COMMAND;
    plan.kind = kind;
    plan.victim = victim;
    // The abort goes where its victim went. If the victim is no longer known, the abort is still
    // sent, with the plan's default address, so a test can see how the miniport handles a late
    // one.
    if (const RequestRecord* r = find_request(*record_, victim)) {
        plan.address = r->address;
        plan.adapter_request = r->adapter_request;
    }
    return execute_request(*record_, std::move(plan));
}

uint64_t Adapter::submit_raw(RawRequest request, uint32_t timeout_seconds) {
    RequestPlan plan;
    // The caller's own request block travels in the plan, with the address, direction and data
    // given beside it.
    plan.raw = true;
    plan.raw_block = std::move(request.block);
    plan.address = request.address;
    plan.adapter_request = request.adapter_request;
    plan.direction = request.direction;
    plan.data = std::move(request.data);
    plan.timeout_seconds = timeout_seconds;
    return submit_request(*record_, std::move(plan))->id;
}

ScsiResult Adapter::execute_raw(RawRequest request, uint32_t timeout_seconds) {
    uint64_t id = submit_raw(std::move(request), timeout_seconds);
    RequestRecord* r = find_request(*record_, id);
    // The wait is bounded by the request's timeout, with 30 seconds standing in when it is 0 so
    // that the bound is not derived from zero.
    return wait_request(*record_, r, attempt_bound(timeout_seconds != 0 ? timeout_seconds : 30));
}

// False both for a request still under way and for an id that is unknown or already taken, so it
// cannot tell the two apart.
bool Adapter::done(uint64_t id) const {
    const RequestRecord* r = find_request(*record_, id);
    return r != nullptr && r->state == RequestState::Done;
}

ScsiResult Adapter::take_result(uint64_t id) {
    RequestRecord* r = find_request(*record_, id);
    if (r == nullptr || r->state != RequestState::Done)
        return ScsiResult{};
    // The result is moved out before the record is retired, which ends the id's life. A second
    // call with the same id finds nothing and returns a default ScsiResult, as does a call made
    // too early.
    ScsiResult result = std::move(r->result);
    retire_request(*record_, r);
    return result;
}

size_t Adapter::outstanding() const {
    return record_->outstanding;
}
size_t Adapter::queued() const {
    return record_->pending.size();
}

IoctlMiniportResult Adapter::ioctl_miniport(std::string_view signature, uint32_t control_code,
                                            std::vector<uint8_t> data, uint32_t timeout_seconds,
                                            size_t output_length, int8_t requestor_mode) {
    return detail::ioctl_miniport(*record_, signature, control_code, std::move(data),
                                  timeout_seconds, output_length, requestor_mode);
}

bool Adapter::paused() const {
    return record_->paused;
}

bool Adapter::device_paused(LunAddress lun) const {
    // A LUN without a unit record counts as not paused; the lookup does not create one.
    auto it = record_->units.find(unit_key(lun));
    return it != record_->units.end() && it->second->paused;
}

bool Adapter::busy() const {
    // Busy if the adapter or at least one of its units still has a busy count to work off.
    if (record_->busy_remaining > 0)
        return true;
    for (auto& [key, u] : record_->units) {
        if (u->busy_remaining > 0)
            return true;
    }
    return false;
}

uint32_t Adapter::queue_depth(LunAddress lun) const {
    auto it = record_->units.find(unit_key(lun));
    // 0 stands for an address without a unit record.
    return it == record_->units.end() ? 0 : it->second->queue_depth;
}

bool Adapter::timer_armed() const {
    if (record_->dump_mode)
        return record_->timer_routine != nullptr;  // due on stall time
    // The timer counts as armed from its event being set until its DPC has left the queue, so the
    // gap between expiry and the routine's run is covered.
    return record_->timer_event != 0 || record_->timer_dpc.queued;
}

// Stops the adapter as a machine crash would. It acts once, on a started adapter only, and a later
// MiniportCall on the frozen adapter is reported as a violation.
void Adapter::freeze() {
    AdapterRecord& a = *record_;
    if (a.state != State::Started || a.frozen)
        return;
    a.frozen = true;
    freeze_interrupts(a);
}

bool Adapter::frozen() const {
    return record_->frozen;
}
Nanoseconds Adapter::timer_due() const {
    return record_->timer_due;
}

}  // namespace sim::storport
