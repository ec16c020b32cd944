// Register windows and configuration space: StorPortGetDeviceBase maps one of the adapter's
// assigned ranges into an inaccessible address range, the register and port read/write
// routines route to the device model through it, and StorPortGetBusData and
// StorPortSetBusDataByOffset reach the function's configuration space.
#include <algorithm>

#include "mmio.h"
#include "port_internal.h"

using namespace sim;
using namespace sim::storport;
using namespace sim::storport::detail;

// Maps a window for the miniport and returns its address, or null when a check fails. Calls at the
// wrong IRQL, outside HwFindAdapter or for a range Storport did not assign are refused before
// anything is mapped. BusType plays no part in the decision. A successful mapping is remembered in
// device_bases, the list StorPortFreeDeviceBase consults.
extern "C" PVOID StorPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                       ULONG SystemIoBusNumber, STOR_PHYSICAL_ADDRESS IoAddress,
                                       ULONG NumberOfBytes, BOOLEAN InIoSpace) {
    Host& host = Host::current();
    const char* call = "StorPortGetDeviceBase";
    AdapterRecord* a = adapter_of(call, HwDeviceExtension);
    if (a == nullptr)
        return nullptr;
    (void)BusType;
    if (!host.require_irql_at_most(call, kPassiveLevel))
        return nullptr;
    if (a->phase != Phase::FindAdapter) {
        host.violation(call, "only during HwFindAdapter",
                       "register ranges can only be mapped in HwFindAdapter (adapter " +
                           std::to_string(a->port_number) + ")");
        return nullptr;
    }
    // Comes after the IRQL and phase rules, so an injected failure does not hide a breach of
    // those. It returns null without reporting a violation, and the range check below is then not
    // reached.
    if (host.faults().fire(call))
        return nullptr;
    // Only a range Storport handed to HwFindAdapter, on the adapter's own bus, can be mapped.
    uint64_t start = static_cast<uint64_t>(IoAddress.QuadPart);
    // A length of zero has to be refused here, because zero bytes would pass the size comparison
    // in the loop.
    bool given = SystemIoBusNumber == a->function->address().bus && NumberOfBytes != 0;
    bool found = false;
    // Each range is tested alone, so a request running across two adjoining ranges is refused. The
    // space must match too: a memory range does not satisfy a request with InIoSpace set.
    for (const ACCESS_RANGE& r : a->given_ranges) {
        uint64_t base = static_cast<uint64_t>(r.RangeStart.QuadPart);
        bool io = r.RangeInMemory == FALSE;
        // Written with subtractions so that no sum can wrap; the earlier tests keep both
        // differences from going negative. For a range at 0x1000 of length 0x100, a start of
        // 0x10F0 leaves 0x100 - 0xF0 = 0x10 bytes, so 0x10 bytes fit and 0x11 do not.
        found = found ||
                (r.RangeLength != 0 && io == (InIoSpace != FALSE) && start >= base &&
                 start - base <= r.RangeLength && NumberOfBytes <= r.RangeLength - (start - base));
    }
    if (!given || !found) {
        host.violation(call, "range not given to the adapter",
                       std::to_string(NumberOfBytes) + " bytes of " +
                           (InIoSpace ? "port" : "memory") + " space at " + hex(start) +
                           " on bus " + std::to_string(SystemIoBusNumber) +
                           " are not within a range Storport gave adapter " +
                           std::to_string(a->port_number) + " of " + a->function->name());
        return nullptr;
    }
    void* mapped =
        host.mmio().map_bus_address(start, NumberOfBytes, InIoSpace != FALSE, a->instance);
    // A failed mapping is not recorded, so device_bases holds no null entry and the null goes back
    // to the caller.
    if (mapped != nullptr)
        a->device_bases.push_back(mapped);
    return mapped;
}

// Releases a window by the exact address StorPortGetDeviceBase returned; an address further inside
// the window is not found in device_bases and is reported.
extern "C" VOID StorPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress) {
    Host& host = Host::current();
    const char* call = "StorPortFreeDeviceBase";
    AdapterRecord* a = adapter_of(call, HwDeviceExtension);
    if (a == nullptr)
        return;
    auto it = std::find(a->device_bases.begin(), a->device_bases.end(), MappedAddress);
    if (it == a->device_bases.end()) {
        host.violation(call, "not mapped",
                       "the address was not returned by StorPortGetDeviceBase for this adapter");
        return;
    }
    // Dropping the entry along with the mapping is what lets a second free of the same address be
    // reported as not mapped.
    a->device_bases.erase(it);
    host.mmio().unmap(MappedAddress);
}

// Copies configuration space from offset 0 and returns the number of bytes copied. Every refusal
// returns 0, which is also the result for a Length of 0.
extern "C" ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType,
                                    ULONG SystemIoBusNumber, ULONG SlotNumber, PVOID Buffer,
                                    ULONG Length) {
    Host& host = Host::current();
    const char* call = "StorPortGetBusData";
    AdapterRecord* a = adapter_of(call, DeviceExtension);
    if (a == nullptr || Buffer == nullptr)
        return 0;
    if (!host.require_irql_at_most(call, kDispatchLevel))
        return 0;
    // Only the adapter's own bus and slot, as held in its configuration, can be read; another
    // address gives 0 without a violation.
    if (BusDataType != PCIConfiguration || SystemIoBusNumber != a->config.SystemIoBusNumber ||
        SlotNumber != a->config.SlotNumber) {
        return 0;
    }
    if (host.faults().fire(call))
        return 0;
    // A longer request is shortened, not refused: a Length of 512 copies 256 bytes and returns
    // 256.
    ULONG n = std::min<ULONG>(Length, 256);
    for (ULONG i = 0; i < n; ++i)
        static_cast<UCHAR*>(Buffer)[i] = static_cast<UCHAR>(a->function->config_read(i, 1));
    return n;
}

// Writes configuration space from Offset on and returns the bytes written, or 0 when refused. The
// bytes are grouped into aligned accesses of 4, 2 or 1 bytes.
extern "C" ULONG StorPortSetBusDataByOffset(PVOID DeviceExtension, ULONG BusDataType,
                                            ULONG SystemIoBusNumber, ULONG SlotNumber, PVOID Buffer,
                                            ULONG Offset, ULONG Length) {
    Host& host = Host::current();
    const char* call = "StorPortSetBusDataByOffset";
    AdapterRecord* a = adapter_of(call, DeviceExtension);
    if (a == nullptr || Buffer == nullptr)
        return 0;
    if (!host.require_irql_at_most(call, kDispatchLevel))
        return 0;
    // Refusing an Offset of 256 or more here also keeps the subtraction 256 - Offset below from
    // wrapping.
    if (BusDataType != PCIConfiguration || SystemIoBusNumber != a->config.SystemIoBusNumber ||
        SlotNumber != a->config.SlotNumber || Offset >= 256) {
        return 0;
    }
    if (host.faults().fire(call))
        return 0;
    // A write running past the end is cut short: Offset 250 with Length 10 writes 6 bytes.
    ULONG n = std::min<ULONG>(Length, 256 - Offset);
    const auto* bytes = static_cast<const UCHAR*>(Buffer);
    ULONG done = 0;
    while (done < n) {
        ULONG at = Offset + done;
        // Takes the widest access that is aligned at this offset and still fits. Offset 5 with 7
        // bytes becomes one byte at 5, two at 6 and four at 8, so no access touches bytes outside
        // the request.
        unsigned width = (at % 4 == 0 && n - done >= 4)   ? 4
                         : (at % 2 == 0 && n - done >= 2) ? 2
                                                          : 1;
        // Assembles the value with the lowest offset in the lowest byte: 0x34, 0x12 becomes
        // 0x1234. Going byte by byte also means Buffer needs no alignment.
        uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i)
            value |= uint32_t{bytes[done + i]} << (8 * i);
        a->function->config_write(at, width, value);
        done += width;
    }
    return n;
}

// ---- register and port access ------------------------------------------------------------------

namespace {

// T sets the access width through sizeof(T), and the value read is narrowed to T.
template <class T>
T read_one(const char* call, const volatile void* address) {
    return static_cast<T>(Host::current().mmio().read(call, address, sizeof(T)));
}

// T is deduced from the value alone, since the address is untyped; the type of a caller's Value
// parameter therefore decides the access width.
template <class T>
void write_one(const char* call, volatile void* address, T value) {
    Host::current().mmio().write(call, address, sizeof(T), value);
}

// The buffer forms: a register buffer is `count` consecutive registers (a memory copy from the
// window), a port buffer is `count` accesses of the one port (string I/O).
template <class T>
void read_buffer(const char* call, const volatile T* address, T* buffer, ULONG count,
                 bool consecutive) {
    // With three ULONGs at window offset 0x10, consecutive reads go to 0x10, 0x14 and 0x18, while
    // the port form reads 0x10 three times. A count of 0 touches nothing.
    for (ULONG i = 0; i < count; ++i)
        buffer[i] = read_one<T>(call, consecutive ? address + i : address);
}

template <class T>
void write_buffer(const char* call, volatile T* address, const T* buffer, ULONG count,
                  bool consecutive) {
    // Accesses go out in buffer order. Two USHORTs written at offset 2 land at 2 and 4 in the
    // consecutive form, and both at 2 in the port form, the second after the first.
    for (ULONG i = 0; i < count; ++i)
        write_one<T>(call, consecutive ? address + i : address, buffer[i]);
}

}  // namespace

extern "C" {

// The device extension is ignored here and in the routines below, so the address alone selects the
// target; the tests pass null for it. Port and register forms of a single access differ only in
// the call name they pass on.
UCHAR StorPortReadPortUchar(PVOID, PUCHAR Port) {
    return read_one<UCHAR>("StorPortReadPortUchar", Port);
}
USHORT StorPortReadPortUshort(PVOID, PUSHORT Port) {
    return read_one<USHORT>("StorPortReadPortUshort", Port);
}
ULONG StorPortReadPortUlong(PVOID, PULONG Port) {
    return read_one<ULONG>("StorPortReadPortUlong", Port);
}
// The final false keeps the address fixed for every element; passing true would walk on to
// neighbouring ports.
VOID StorPortReadPortBufferUchar(PVOID, PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    read_buffer("StorPortReadPortBufferUchar", Port, Buffer, Count, false);
}
VOID StorPortReadPortBufferUshort(PVOID, PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    read_buffer("StorPortReadPortBufferUshort", Port, Buffer, Count, false);
}
VOID StorPortReadPortBufferUlong(PVOID, PULONG Port, PULONG Buffer, ULONG Count) {
    read_buffer("StorPortReadPortBufferUlong", Port, Buffer, Count, false);
}
UCHAR StorPortReadRegisterUchar(PVOID, PUCHAR Register) {
    return read_one<UCHAR>("StorPortReadRegisterUchar", Register);
}
USHORT StorPortReadRegisterUshort(PVOID, PUSHORT Register) {
    return read_one<USHORT>("StorPortReadRegisterUshort", Register);
}
ULONG StorPortReadRegisterUlong(PVOID, PULONG Register) {
    return read_one<ULONG>("StorPortReadRegisterUlong", Register);
}
// Issued as one 8-byte access, not as two 4-byte halves.
ULONG64 StorPortReadRegisterUlong64(PVOID, PULONG64 Register) {
    return read_one<ULONG64>("StorPortReadRegisterUlong64", Register);
}
// The final true advances the address by one element per access, unlike the port buffer forms.
VOID StorPortReadRegisterBufferUchar(PVOID, PUCHAR Register, PUCHAR Buffer, ULONG Count) {
    read_buffer("StorPortReadRegisterBufferUchar", Register, Buffer, Count, true);
}
VOID StorPortReadRegisterBufferUshort(PVOID, PUSHORT Register, PUSHORT Buffer, ULONG Count) {
    read_buffer("StorPortReadRegisterBufferUshort", Register, Buffer, Count, true);
}
VOID StorPortReadRegisterBufferUlong(PVOID, PULONG Register, PULONG Buffer, ULONG Count) {
    read_buffer("StorPortReadRegisterBufferUlong", Register, Buffer, Count, true);
}
VOID StorPortWritePortUchar(PVOID, PUCHAR Port, UCHAR Value) {
    write_one("StorPortWritePortUchar", Port, Value);
}
VOID StorPortWritePortUshort(PVOID, PUSHORT Port, USHORT Value) {
    write_one("StorPortWritePortUshort", Port, Value);
}
VOID StorPortWritePortUlong(PVOID, PULONG Port, ULONG Value) {
    write_one("StorPortWritePortUlong", Port, Value);
}
VOID StorPortWritePortBufferUchar(PVOID, PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    write_buffer("StorPortWritePortBufferUchar", Port, Buffer, Count, false);
}
VOID StorPortWritePortBufferUshort(PVOID, PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    write_buffer("StorPortWritePortBufferUshort", Port, Buffer, Count, false);
}
VOID StorPortWritePortBufferUlong(PVOID, PULONG Port, PULONG Buffer, ULONG Count) {
    write_buffer("StorPortWritePortBufferUlong", Port, Buffer, Count, false);
}
VOID StorPortWriteRegisterUchar(PVOID, PUCHAR Register, UCHAR Value) {
    write_one("StorPortWriteRegisterUchar", Register, Value);
}
VOID StorPortWriteRegisterUshort(PVOID, PUSHORT Register, USHORT Value) {
    write_one("StorPortWriteRegisterUshort", Register, Value);
}
VOID StorPortWriteRegisterUlong(PVOID, PULONG Register, ULONG Value) {
    write_one("StorPortWriteRegisterUlong", Register, Value);
}
// Value is 64 bits wide, so this is a single 8-byte write.
VOID StorPortWriteRegisterUlong64(PVOID, PULONG64 Register, ULONG64 Value) {
    write_one("StorPortWriteRegisterUlong64", Register, Value);
}
VOID StorPortWriteRegisterBufferUchar(PVOID, PUCHAR Register, PUCHAR Buffer, ULONG Count) {
    write_buffer("StorPortWriteRegisterBufferUchar", Register, Buffer, Count, true);
}
VOID StorPortWriteRegisterBufferUshort(PVOID, PUSHORT Register, PUSHORT Buffer, ULONG Count) {
    write_buffer("StorPortWriteRegisterBufferUshort", Register, Buffer, Count, true);
}
VOID StorPortWriteRegisterBufferUlong(PVOID, PULONG Register, PULONG Buffer, ULONG Count) {
    write_buffer("StorPortWriteRegisterBufferUlong", Register, Buffer, Count, true);
}

}  // extern "C"
