// Test support for the crvstor unit tests.
#include "crvstor/testing/crv_fixture.h"

#include <cstring>

#include "crvstor/hostif/port_object.h"
#include "platform/host/pci.h"

namespace crv::testing {

namespace {

// A function with one register window that reads as zero.
class NullDevice : public sim::PciDevice {
  public:
    uint64_t bar_read(int, uint64_t, unsigned) override { return 0; }
    void bar_write(int, uint64_t, unsigned, uint64_t) override {}
};

}  // namespace

// Zeroing drops pointers without freeing their targets, which suits commonTraceBuffer, since the
// test owns that memory.
void ResetDriverState() {
    std::memset(&CrvDriver, 0, sizeof(CrvDriver));
    std::memset(&DhiDriver, 0, sizeof(DhiDriver));
}

// One zeroed block holds the header and then the text area. writePosition is an absolute pointer
// into memory_, so a copied TraceRing would still point at the original's text.
TraceRing::TraceRing(ULONG capacity, bool common) : memory_(capacity + CRV_TRACE_RING_OVERHEAD, 0) {
    CrvTraceBufferHeader* ring = header();
    // Without the common flag the magic stays zero.
    if (common)
        std::memcpy(ring->magic, CRV_TRACE_MAGIC, sizeof(CRV_TRACE_MAGIC));
    ring->capacity = capacity;
    ring->used = 0;
    ring->writePosition = reinterpret_cast<PCHAR>(memory_.data()) + CRV_TRACE_HEADER_SIZE;
}

std::vector<std::string> TraceRing::records() const {
    const auto* ring = reinterpret_cast<const CrvTraceBufferHeader*>(memory_.data());
    const char* text = reinterpret_cast<const char*>(memory_.data()) + CRV_TRACE_HEADER_SIZE;
    // Older records follow the write offset, newer ones precede it.
    std::vector<std::string> older, newer;
    // Skips NULs and blanks, then takes the text up to the next NUL, so "AB", NUL, two blanks,
    // "CD", NUL gives AB and CD. Leading blanks of a record are lost.
    auto split = [&](size_t from, size_t to, std::vector<std::string>& out) {
        size_t i = from;
        while (i < to) {
            if (text[i] == '\0' || text[i] == ' ') {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < to && text[end] != '\0')
                ++end;
            if (end == to)
                break;  // a record cut by the wrap
            out.emplace_back(text + i, end - i);
            i = end + 1;
        }
    };
    // used serves as the write offset. Until the ring first wraps, the area beyond it is still
    // zero and yields no records.
    split(ring->used, ring->capacity, older);
    split(0, ring->used, newer);
    older.insert(older.end(), newer.begin(), newer.end());
    return older;
}

// Looks within single records, so text spread over two of them is not found. The ring is split
// again on each call.
bool TraceRing::contains(const std::string& text) const {
    for (const std::string& r : records()) {
        if (r.find(text) != std::string::npos)
            return true;
    }
    return false;
}

CrvAdapterTest::CrvAdapterTest() {
    // Clears what an earlier test left before the miniport loads.
    ResetDriverState();
    std::string error;
    miniport_ = sim::storport::Port::of(host).load(kDriverName, {}, &error);
    if (miniport_ == nullptr) {
        ADD_FAILURE() << "shell miniport: " << error;
        return;
    }
    adapter_ = StartAdapter();
    storAdapter_ = lastStarted_;
    scope_ = std::make_unique<sim::DriverScope>(host, kDriverName);
}

// Adds a new PCI function on each call. A failed start is recorded as a test failure and returns
// null.
CrvDeviceExtension* CrvAdapterTest::StartAdapter(unsigned messages) {
    if (miniport_ == nullptr)
        return nullptr;
    sim::PciFunction& fn = host.pci().add(std::make_shared<NullDevice>());
    fn.set_ids(0x10DF, 0xF100, 0x10DF, 0xF100);
    fn.add_bar(0, 4096, sim::BarKind::Memory32);
    fn.add_msix_capability(64);
    sim::storport::StartOptions options;
    options.scan = false;
    options.msix_messages = messages;
    std::string error;
    sim::storport::Adapter* started = miniport_->start(fn, options, &error);
    if (started == nullptr) {
        ADD_FAILURE() << "shell adapter: " << error;
        return nullptr;
    }
    // Only the constructor copies this into storAdapter_, so starting further adapters leaves
    // storAdapter() on the first.
    lastStarted_ = started;
    auto* record = started->extension<CrvDeviceExtension>();
    record->instance = 3;
    return record;
}

using ShellHookSetter = void (*)(void (*)(PVOID, PVOID, PSCSI_REQUEST_BLOCK), PVOID);

// The shell takes a plain function pointer, so the fixture travels as Context and the call is
// passed on to its std::function.
void CrvAdapterTest::StartIoTrampoline(PVOID Context, PVOID DeviceExtension,
                                       PSCSI_REQUEST_BLOCK Srb) {
    (void)DeviceExtension;
    static_cast<CrvAdapterTest*>(Context)->startIoHook_(Srb);
}

void CrvAdapterTest::SetStartIoHook(std::function<void(PSCSI_REQUEST_BLOCK)> hook) {
    if (miniport_ == nullptr)
        return;
    // The hook variable lives in the loaded module, so its setter is looked up by export name, and
    // ShellHookSetter must match that export's signature.
    auto setter = reinterpret_cast<ShellHookSetter>(miniport_->symbol("CrvShellSetStartIoHook"));
    ASSERT_NE(setter, nullptr);
    startIoHook_ = std::move(hook);
    setter(startIoHook_ ? &StartIoTrampoline : nullptr, this);
}

// The order matters: the hook is cleared while the module holding its setter is still loaded, the
// driver state lets go of the ring before ring_ is destroyed with the fixture, and the scope
// closes before the unload.
void CrvAdapterTest::TearDown() {
    if (startIoHook_)
        SetStartIoHook(nullptr);
    ResetDriverState();
    scope_.reset();
    if (miniport_ != nullptr)
        miniport_->unload();
    miniport_ = nullptr;
    HostTest::TearDown();
}

// Later calls return the same ring with its earlier records, and do not reinstall it if another
// ring has been installed since.
TraceRing& CrvAdapterTest::CommonRing() {
    if (ring_ == nullptr) {
        ring_ = std::make_unique<TraceRing>(1 << 20);
        InstallCommonRing(*ring_);
    }
    return *ring_;
}

void CrvAdapterTest::InstallCommonRing(TraceRing& ring) {
    CrvDriver.commonTraceBuffer = ring.header();
}

}  // namespace crv::testing
