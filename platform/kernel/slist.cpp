// Interlocked singly linked lists on the 16-byte SLIST_HEADER. Each change is one 16-byte
// compare-exchange of the whole header, as on x64, so the operations are exact even though the
// host runs one processor. Never takes a lock or changes the IRQL.
#include <cstdint>
#include <cstring>

#include "kernel_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

// First word: depth in bits 0-15, sequence in bits 16-63. Second word: the first entry's
// address (its low four bits are always zero).
using Image = unsigned __int128;

constexpr uint64_t kDepthMask = 0xFFFF;
// Adding this steps the sequence by one and leaves the depth bits as they are.
constexpr uint64_t kSequenceUnit = uint64_t(1) << 16;

// The copy itself is not atomic. Push, pop and flush pass it on as the expected value, and nothing
// is stored unless the header still holds the same 16 bytes.
Image read_header(PSLIST_HEADER head) {
    Image image;
    std::memcpy(&image, const_cast<SLIST_HEADER*>(head), sizeof(image));
    return image;
}

uint64_t low_word(Image image) {
    return static_cast<uint64_t>(image);
}
PSLIST_ENTRY first_of(Image image) {
    return reinterpret_cast<PSLIST_ENTRY>(static_cast<uintptr_t>(image >> 64));
}
Image make_image(uint64_t low, PSLIST_ENTRY first) {
    return (Image(reinterpret_cast<uintptr_t>(first)) << 64) | low;
}

// The 16-byte exchange needs an aligned operand, so callers run check_header first.
bool compare_exchange(PSLIST_HEADER head, Image expected, Image desired) {
    auto* word = reinterpret_cast<volatile Image*>(head);
    return __sync_bool_compare_and_swap(word, expected, desired);
}

// Null passes this test, so callers check for it separately.
bool aligned16(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 0xF) == 0;
}

bool check_header(const char* call, PSLIST_HEADER head) {
    if (head != nullptr && aligned16(head))
        return true;
    host().violation(call, "SList alignment", "SLIST_HEADER is not 16-byte aligned");
    return false;
}

}  // namespace

extern "C" void InitializeSListHead(PSLIST_HEADER SListHead) {
    if (!check_header("InitializeSListHead", SListHead))
        return;
    // These are two plain stores, not an exchange, so the header must not be in use by anyone else
    // yet.
    SListHead->Alignment = 0;
    SListHead->Region = 0;
}

extern "C" PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
    const char* call = "InterlockedPushEntrySList";
    if (!check_header(call, ListHead))
        return nullptr;
    if (ListEntry == nullptr || !aligned16(ListEntry)) {
        host().violation(call, "SList alignment", "SLIST_ENTRY is not 16-byte aligned");
        return nullptr;
    }
    for (;;) {
        Image old = read_header(ListHead);
        uint64_t low = low_word(old);
        PSLIST_ENTRY first = first_of(old);
        // The entry is reachable as soon as the exchange succeeds, so its link must be set before;
        // a retry sets it again.
        ListEntry->Next = first;
        uint64_t depth = ((low & kDepthMask) + 1) & kDepthMask;
        // A pop keeps the sequence and a push advances it. If an entry is popped and pushed back,
        // address and depth may match an old image, but the sequence does not. A low word of
        // 0x50002 becomes 0x60003.
        uint64_t sequence = (low & ~kDepthMask) + kSequenceUnit;
        if (compare_exchange(ListHead, old, make_image(sequence | depth, ListEntry)))
            return first;
    }
}

extern "C" PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
    if (!check_header("InterlockedPopEntrySList", ListHead))
        return nullptr;
    for (;;) {
        Image old = read_header(ListHead);
        PSLIST_ENTRY first = first_of(old);
        if (first == nullptr)
            return nullptr;
        uint64_t low = low_word(old);
        uint64_t depth = ((low & kDepthMask) - 1) & kDepthMask;
        // Next is read before the exchange, so an entry's memory must stay readable while another
        // pop may still hold it as first.
        if (compare_exchange(ListHead, old, make_image((low & ~kDepthMask) | depth, first->Next)))
            return first;
    }
}

// Detaches the whole chain in one exchange; the caller walks it through Next.
extern "C" PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead) {
    if (!check_header("InterlockedFlushSList", ListHead))
        return nullptr;
    for (;;) {
        Image old = read_header(ListHead);
        PSLIST_ENTRY first = first_of(old);
        if (first == nullptr)
            return nullptr;
        // The depth goes to zero but the sequence stays, so images taken before the flush do not
        // match after later pushes.
        if (compare_exchange(ListHead, old, make_image(low_word(old) & ~kDepthMask, nullptr)))
            return first;
    }
}
