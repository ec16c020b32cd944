// The SCSI port device of each adapter ("\\.\Scsi<N>:") and its IOCTL_SCSI_MINIPORT: the
// caller's SRB_IO_CONTROL and data become the DataBuffer of an SRB_FUNCTION_IO_CONTROL request
// to the adapter; the buffer comes back as the miniport left it, with the request's status.
#include <algorithm>
#include <cstring>

#include "devices.h"
#include "port_internal.h"

namespace sim::storport::detail {

namespace {

// Maps the SRB's status byte to the NTSTATUS the IOCTL caller sees. SRB_STATUS first strips the
// flag bits for valid sense data and a frozen queue, so 0x84 (an error with sense) is compared as
// 0x04, matches no case and ends as kStatusIoDeviceError.
NTSTATUS status_of(uint8_t srb_status) {
    switch (SRB_STATUS(srb_status)) {
        case SRB_STATUS_SUCCESS:
            return STATUS_SUCCESS;
        case SRB_STATUS_BUSY:
            return STATUS_DEVICE_BUSY;
        case SRB_STATUS_INVALID_REQUEST:
        case SRB_STATUS_BAD_FUNCTION:
            return STATUS_INVALID_DEVICE_REQUEST;
        case SRB_STATUS_TIMEOUT:
        case SRB_STATUS_COMMAND_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        case SRB_STATUS_NO_HBA:
        case SRB_STATUS_NO_DEVICE:
        case SRB_STATUS_SELECTION_TIMEOUT:
            return STATUS_DEVICE_DOES_NOT_EXIST;
        case SRB_STATUS_DATA_OVERRUN:
            return STATUS_DATA_OVERRUN;
        default:
            return kStatusIoDeviceError;
    }
}

// METHOD_BUFFERED: one system buffer as large as the larger of the two; the header says how
// much of it the miniport sees.
IoctlResult handle_ioctl(AdapterRecord& a, const IoctlRequest& request) {
    IoctlResult result;
    // ioctl_miniport reads these two fields after the device call returns. They are cleared before
    // the first early return so that a rejected request does not report the codes of an earlier
    // one.
    a.last_ioctl_srb_status = 0;
    a.last_ioctl_return_code = 0;
    if (request.code != IOCTL_SCSI_MINIPORT) {
        result.status = STATUS_INVALID_DEVICE_REQUEST;
        return result;
    }
    RequestPlan plan;
    result.status = plan_miniport_request(a, request.input, request.input_length,
                                          std::max(request.input_length, request.output_length),
                                          request.requestor_mode, &plan);
    if (!NT_SUCCESS(result.status))
        return result;
    // Kept apart because the plan is moved from in the next call. A header whose Timeout is 0 gets
    // an explicit 60-second deadline; for others the deadline argument is 0.
    uint32_t timeout = plan.timeout_seconds;
    ScsiResult r = execute_request(a, std::move(plan), timeout != 0 ? 0 : 60 * kSecond);
    if (!r.completed) {
        result.status = STATUS_IO_TIMEOUT;
        return result;
    }
    a.last_ioctl_srb_status = r.srb_status;
    // The return code is recorded whatever the SRB status turns out to be, so a failed request
    // still shows what the miniport wrote. The size test keeps the read inside the buffer.
    if (r.data.size() >= sizeof(SRB_IO_CONTROL)) {
        a.last_ioctl_return_code =
            reinterpret_cast<const SRB_IO_CONTROL*>(r.data.data())->ReturnCode;
    }
    result.status = miniport_request_status(r);
    // Output is copied on success only. With room for 100 bytes, a 540-byte buffer and 28 bytes
    // transferred, 28 are copied and reported.
    if (NT_SUCCESS(result.status) && request.output != nullptr) {
        // At most what the miniport returned (its DataTransferLength) and the caller's room.
        size_t n = std::min({request.output_length, r.data.size(), size_t{r.transferred}});
        std::memcpy(request.output, r.data.data(), n);
        result.returned = n;
    }
    return result;
}

}  // namespace

NTSTATUS port_state_status(const AdapterRecord& a) {
    switch (a.phase) {
        case Phase::Running:
            return a.paused ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
        case Phase::Stopping:
        case Phase::Stopped:
            return STATUS_DEVICE_DOES_NOT_EXIST;
        default:
            return STATUS_DEVICE_BUSY;  // still starting
    }
}

// Checks the caller's header and turns the buffer into an adapter request without sending it. The
// plan is written only once every check has passed, so on failure it stays as the caller made it.
NTSTATUS plan_miniport_request(const AdapterRecord& a, const void* input, size_t input_length,
                               size_t system_length, int8_t requestor_mode, RequestPlan* plan) {
    if (input == nullptr || input_length < sizeof(SRB_IO_CONTROL))
        return STATUS_INVALID_PARAMETER;
    SRB_IO_CONTROL header;
    std::memcpy(&header, input, sizeof header);
    // Added in 64 bits: a HeaderLength of 28 with a Length of 0xFFFFFFF0 gives 0x10000000C and is
    // refused, where a 32-bit sum would wrap to 12 and pass for a tiny buffer.
    uint64_t total = uint64_t{header.HeaderLength} + header.Length;
    if (header.HeaderLength < sizeof(SRB_IO_CONTROL) || total > system_length ||
        total > 0xFFFFFFFFull)
        return STATUS_INVALID_PARAMETER;
    // The port's state is looked at after the arguments, so a malformed header gets
    // STATUS_INVALID_PARAMETER even while the adapter is paused or stopped.
    NTSTATUS state = port_state_status(a);
    if (!NT_SUCCESS(state))
        return state;
    // The miniport sees exactly the header's total. An input of 28 bytes that declares 100 data
    // bytes, with an output buffer of 128, becomes 128 bytes whose last 100 are zero; input beyond
    // the total is cut off.
    std::vector<uint8_t> buffer(static_cast<size_t>(total), 0);
    std::memcpy(buffer.data(), input, std::min<size_t>(input_length, buffer.size()));
    plan->function = SRB_FUNCTION_IO_CONTROL;
    plan->adapter_request = true;
    plan->both_ways = true;
    plan->data = std::move(buffer);
    plan->timeout_seconds = header.Timeout;
    plan->requestor_mode = requestor_mode;
    return STATUS_SUCCESS;
}

// An error recorded by the port itself outranks the SRB status, which is consulted only when
// port_error is empty.
NTSTATUS miniport_request_status(const ScsiResult& r) {
    return r.port_error.empty() ? status_of(r.srb_status) : STATUS_INVALID_DEVICE_REQUEST;
}

void register_scsi_device(AdapterRecord& a) {
    Host& host = Host::current();
    AdapterRecord* record = &a;
    std::weak_ptr<bool> alive = a.alive;
    host.devices().add(a.face->device_name(), a.instance,
                       [record, alive](const IoctlRequest& request) {
                           // The handler holds a bare record pointer, so the weak flag must be
                           // tested before the record is touched: both an expired flag and one set
                           // to false answer that the device is gone.
                           std::shared_ptr<bool> live = alive.lock();
                           if (!live || !*live)
                               return IoctlResult{STATUS_DEVICE_DOES_NOT_EXIST, 0};
                           return handle_ioctl(*record, request);
                       });
    create_port_device(a);
}

void remove_scsi_device(AdapterRecord& a) {
    if (a.dump_mode || a.state == Adapter::State::Starting)
        return;
    // The name is built from the port number, which must therefore still be the one used at
    // registration.
    Host::current().devices().remove(a.face->device_name());
    delete_port_device(a);
}

IoctlMiniportResult ioctl_miniport(AdapterRecord& a, std::string_view signature,
                                   uint32_t control_code, std::vector<uint8_t> data,
                                   uint32_t timeout_seconds, size_t output_length,
                                   int8_t requestor_mode) {
    Host& host = Host::current();
    std::vector<uint8_t> input(sizeof(SRB_IO_CONTROL) + data.size(), 0);
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof(SRB_IO_CONTROL);
    // The signature field holds eight bytes and need not end in a zero: shorter names are
    // zero-padded by the cleared header, longer ones are cut.
    std::memcpy(header.Signature, signature.data(),
                std::min<size_t>(signature.size(), sizeof header.Signature));
    header.Timeout = timeout_seconds;
    header.ControlCode = control_code;
    header.Length = static_cast<ULONG>(data.size());
    std::memcpy(input.data(), &header, sizeof header);
    if (!data.empty())
        std::memcpy(input.data() + sizeof header, data.data(), data.size());
    // output_length counts the header as well as the data; 0 asks for as much room as the input
    // takes.
    std::vector<uint8_t> output(output_length != 0 ? output_length : input.size(), 0);

    IoctlRequest request;
    request.code = IOCTL_SCSI_MINIPORT;
    request.input = input.data();
    request.input_length = input.size();
    request.output = output.data();
    request.output_length = output.size();
    request.requestor_mode = requestor_mode;
    IoctlResult r = host.devices().ioctl(a.face->device_name(), request);

    IoctlMiniportResult result;
    result.status = r.status;
    result.returned = r.returned;
    result.srb_status = a.last_ioctl_srb_status;
    result.return_code = a.last_ioctl_return_code;
    // The header is dropped from the returned data, so 540 returned bytes give 512 and a bare
    // header leaves the data empty.
    if (r.returned > sizeof(SRB_IO_CONTROL)) {
        result.data.assign(output.begin() + sizeof(SRB_IO_CONTROL),
                           output.begin() + static_cast<std::ptrdiff_t>(r.returned));
    }
    return result;
}

}  // namespace sim::storport::detail
