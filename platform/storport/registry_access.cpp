// StorPortRegistryRead and StorPortRegistryWrite: values of the driver's device-parameters key
// ("<service>\Parameters\Device", Global 1) or of the adapter's own key ("...\Device<N>",
// Global 0), exchanged through a registry buffer. REG_SZ travels in ANSI on the miniport's side.
#include <cstring>

#include "pool.h"
#include "port_internal.h"
#include "registry.h"

using namespace sim;
using namespace sim::storport;
using namespace sim::storport::detail;

namespace {

// Any nonzero Global selects the key shared by the driver's adapters. For Global 0 the adapter's
// ordinal, not its port number, is appended without a separator: ordinal 2 gives "Device2".
std::string key_of(const AdapterRecord& a, ULONG global) {
    std::string key = a.driver->registry_path + "\\Parameters\\Device";
    if (global == 0)
        key += std::to_string(a.ordinal);
    return key;
}

// The buffer must come from StorPortAllocateRegistryBuffer and hold `length` bytes.
bool check_buffer(const char* call, PUCHAR buffer, ULONG length) {
    // Requiring the block's own start address refuses a pointer into the middle of a buffer, for
    // which the size comparison below would allow too much.
    Host& host = Host::current();
    const PoolBlock* block = host.pool().find(buffer);
    if (block == nullptr || block->kind != PoolKind::RegistryBuffer || block->address != buffer) {
        host.violation(call, "not a registry buffer",
                       "the buffer was not allocated by StorPortAllocateRegistryBuffer");
        return false;
    }
    if (length > block->size) {
        host.violation(call, "buffer overrun",
                       "length " + std::to_string(length) +
                           " is larger than the registry buffer of " + std::to_string(block->size) +
                           " bytes");
        return false;
    }
    return true;
}

// None marks a type StorPortRegistryRead refuses. StorPortRegistryWrite has its own switch over
// the same constants, so a further type needs a case in both.
RegType reg_type_of(ULONG type) {
    switch (type) {
        case MINIPORT_REG_SZ:
            return RegType::Sz;
        case MINIPORT_REG_BINARY:
            return RegType::Binary;
        case MINIPORT_REG_DWORD:
            return RegType::Dword;
        default:
            return RegType::None;
    }
}

}  // namespace

// BufferLength goes in as the capacity and comes out as the value's size on success, or as the
// size needed when the buffer is too small. Other failures leave it unchanged.
extern "C" BOOLEAN StorPortRegistryRead(PVOID HwDeviceExtension, PUCHAR ValueName, ULONG Global,
                                        ULONG Type, PUCHAR Buffer, PULONG BufferLength) {
    Host& host = Host::current();
    const char* call = "StorPortRegistryRead";
    AdapterRecord* a = adapter_of(call, HwDeviceExtension);
    if (a == nullptr || ValueName == nullptr || BufferLength == nullptr)
        return FALSE;
    if (!host.require_irql_at_most(call, kPassiveLevel))
        return FALSE;
    if (!check_buffer(call, Buffer, *BufferLength))
        return FALSE;
    if (host.faults().fire(call))
        return FALSE;
    RegType expected = reg_type_of(Type);
    const RegValue* v =
        host.registry().get(key_of(*a, Global), reinterpret_cast<const char*>(ValueName));
    // The stored type must equal the requested one, except that an expandable string may be read
    // as a plain string.
    if (v == nullptr || expected == RegType::None ||
        (v->type != expected && !(expected == RegType::Sz && v->type == RegType::ExpandSz))) {
        return FALSE;
    }
    std::vector<uint8_t> bytes;
    if (expected == RegType::Sz) {
        std::string text = v->as_string().value_or(std::string());
        bytes.assign(text.begin(), text.end());
        // The terminator counts towards the size, so "abc" needs 4 bytes.
        bytes.push_back(0);
    } else {
        bytes = v->data;
    }
    // Nothing is copied in this case: reading "abc" with a length of 3 sets the length to 4 and
    // returns FALSE.
    if (bytes.size() > *BufferLength) {
        *BufferLength = static_cast<ULONG>(bytes.size());
        return FALSE;
    }
    // Cannot overrun: the size is at most *BufferLength, which check_buffer held to the size of
    // the pool block.
    std::memcpy(Buffer, bytes.data(), bytes.size());
    *BufferLength = static_cast<ULONG>(bytes.size());
    return TRUE;
}

// Stores one value under the key key_of selects. Refusals come before any registry call, so they
// leave the stored value as it was.
extern "C" BOOLEAN StorPortRegistryWrite(PVOID HwDeviceExtension, PUCHAR ValueName, ULONG Global,
                                         ULONG Type, PUCHAR Buffer, ULONG BufferLength) {
    Host& host = Host::current();
    const char* call = "StorPortRegistryWrite";
    AdapterRecord* a = adapter_of(call, HwDeviceExtension);
    if (a == nullptr || ValueName == nullptr)
        return FALSE;
    if (!host.require_irql_at_most(call, kPassiveLevel))
        return FALSE;
    if (!check_buffer(call, Buffer, BufferLength))
        return FALSE;
    if (host.faults().fire(call))
        return FALSE;
    std::string key = key_of(*a, Global);
    std::string name(reinterpret_cast<const char*>(ValueName));
    switch (Type) {
        case MINIPORT_REG_SZ: {
            // The text ends at the first NUL or at BufferLength, whichever comes first, so an
            // unterminated buffer is not read past its stated length.
            size_t n = strnlen(reinterpret_cast<const char*>(Buffer), BufferLength);
            host.registry().set_sz(key, name,
                                   std::string(reinterpret_cast<const char*>(Buffer), n));
            return TRUE;
        }
        case MINIPORT_REG_DWORD: {
            // Fewer than 4 bytes are refused; of a longer buffer only the first 4 are used. The
            // copy avoids relying on Buffer's alignment.
            if (BufferLength < 4)
                return FALSE;
            uint32_t value;
            std::memcpy(&value, Buffer, 4);
            host.registry().set_dword(key, name, value);
            return TRUE;
        }
        // All BufferLength bytes are stored as they are, embedded zeros included.
        case MINIPORT_REG_BINARY:
            host.registry().set_binary(key, name,
                                       std::vector<uint8_t>(Buffer, Buffer + BufferLength));
            return TRUE;
        default:
            return FALSE;
    }
}
