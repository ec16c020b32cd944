// Simulated processes (their bitness, token and user address range), the probes of user buffers
// and the platform's structured exception handling: __try blocks registered as frames, a raised
// status jumping to the innermost one with __builtin_longjmp. Driver code has no destructors, so
// a jump over its frames loses nothing; the routines here keep no C++ objects alive at a raise.
#include <cstdlib>
#include <cstring>
#include <string>

#include "io_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using namespace sim;
using namespace sim::kernel::detail;

namespace sim::kernel::detail {

namespace {

ProcessRecord& make_process(IoState& state, uint32_t id, const ProcessOptions& options) {
    auto record = std::make_unique<ProcessRecord>();
    record->id = id;
    record->name = options.name;
    record->wow64 = options.wow64;
    record->token = options.token;
    record->size = options.user_bytes;
    if (record->size != 0) {
        record->memory.reset(new uint8_t[record->size]);
        std::memset(record->memory.get(), 0, record->size);
    }
    ProcessRecord& p = *record;
    state.processes[id] = std::move(record);
    return p;
}

// The status a probe raises, or STATUS_SUCCESS.
NTSTATUS probe_status(const volatile void* address, SIZE_T length, ULONG alignment) {
    if (length == 0)
        return STATUS_SUCCESS;
    auto start = reinterpret_cast<uintptr_t>(address);
    if (alignment != 0 && start % alignment != 0)
        return STATUS_DATATYPE_MISALIGNMENT;
    const ProcessRecord& p = current_process();
    auto base = reinterpret_cast<uintptr_t>(p.memory.get());
    if (p.size == 0 || start < base || length > p.size || start - base > p.size - length)
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

}  // namespace

ProcessRecord* process(uint32_t id) {
    auto& processes = io().processes;
    auto it = processes.find(id);
    return it == processes.end() ? nullptr : it->second.get();
}

// The system process (no user range) runs kernel work; user-mode requests without a scope come
// from a default user process.
ProcessRecord& current_process() {
    IoState& state = io();
    if (ProcessRecord* p = process(state.current_process))
        return *p;
    ProcessOptions system;
    system.name = "System";
    system.token = ProcessToken::System;
    system.user_bytes = 0;
    return make_process(state, IoState::kSystemProcess, system);
}

uint32_t requesting_process(int8_t mode) {
    IoState& state = io();
    if (mode != UserMode || current_process().id != IoState::kSystemProcess)
        return state.current_process;
    if (process(IoState::kDefaultUserProcess) == nullptr)
        make_process(state, IoState::kDefaultUserProcess, ProcessOptions{});
    return IoState::kDefaultUserProcess;
}

}  // namespace sim::kernel::detail

extern "C" void ExRaiseStatus(NTSTATUS Status) {
    IoState& state = io();
    PKERNEL_SEH_FRAME frame = state.seh;
    if (frame == nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "status 0x%08x raised with no __try block to handle it",
                      static_cast<unsigned>(Status));
        host().violation("ExRaiseStatus", "unhandled exception", text);
        std::fprintf(stderr, "ExRaiseStatus: unhandled exception: %s\n", text);
        std::abort();
    }
    state.seh = frame->Next;
    frame->Linked = FALSE;
    frame->Code = Status;
#if defined(__SANITIZE_ADDRESS__)
    __asan_handle_no_return();
#endif
    __builtin_longjmp(frame->Buffer, 1);
}

extern "C" void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
    NTSTATUS status = probe_status(Address, Length, Alignment);
    if (status != STATUS_SUCCESS)
        ExRaiseStatus(status);
}

extern "C" void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
    NTSTATUS status = probe_status(Address, Length, Alignment);
    if (status != STATUS_SUCCESS)
        ExRaiseStatus(status);
}

// A frame below the new one belongs to a routine that has returned: its __try block was left
// without reaching its end.
extern "C" void KeSehPushFrame(PKERNEL_SEH_FRAME Frame) {
    IoState& state = io();
    bool stale = false;
    while (state.seh != nullptr && (state.seh == Frame || reinterpret_cast<uintptr_t>(state.seh) <
                                                              reinterpret_cast<uintptr_t>(Frame))) {
        stale = true;
        state.seh->Linked = FALSE;
        state.seh = state.seh->Next;
    }
    if (stale) {
        host().violation("__try", "structured exception handling",
                         "an earlier __try block was left without reaching its end (return, "
                         "break or goto inside it)");
    }
    Frame->Next = state.seh;
    Frame->Code = 0;
    Frame->Linked = TRUE;
    state.seh = Frame;
}

extern "C" void KeSehPopFrame(PKERNEL_SEH_FRAME Frame) {
    IoState& state = io();
    if (!Frame->Linked)
        return;  // a raise took it off already
    if (state.seh != Frame) {
        host().violation("__try", "structured exception handling",
                         "an inner __try block was left without reaching its end");
    }
    state.seh = Frame->Next;
    Frame->Linked = FALSE;
}

extern "C" BOOLEAN KeSehFilter(PKERNEL_SEH_FRAME Frame, LONG Verdict) {
    if (Verdict > 0)
        return TRUE;
    if (Verdict == EXCEPTION_CONTINUE_SEARCH)
        ExRaiseStatus(Frame->Code);
    host().violation("__except", "structured exception handling",
                     "EXCEPTION_CONTINUE_EXECUTION is not supported on this host");
    return TRUE;
}

// ---- the host-side API ----------------------------------------------------------------------

namespace sim::kernel {

uint32_t create_process(Host&, const ProcessOptions& options) {
    IoState& state = io();
    uint32_t id = state.next_process;
    state.next_process += 4;
    make_process(state, id, options);
    return id;
}

void end_process(Host&, uint32_t id) {
    IoState& state = io();
    if (state.current_process == id)
        state.current_process = IoState::kSystemProcess;
    state.processes.erase(id);
}

void* user_memory(Host&, uint32_t id, size_t bytes) {
    ProcessRecord* p = process(id);
    if (p == nullptr)
        return nullptr;
    size_t start = (p->used + 15) & ~size_t{15};
    if (bytes > p->size || start > p->size - bytes)
        return nullptr;
    p->used = start + bytes;
    return p->memory.get() + start;
}

ProcessScope::ProcessScope(Host& host, uint32_t process) : host_(host) {
    (void)host_;
    IoState& state = io();
    previous_ = state.current_process;
    state.current_process = process;
}

ProcessScope::~ProcessScope() {
    io().current_process = previous_;
}

}  // namespace sim::kernel
