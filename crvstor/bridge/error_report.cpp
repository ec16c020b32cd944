// The bridge's error reporters: Storport error-log entries for the adapter-level failures of
// every layer, gated by the LogErrors parameter. Callable at any IRQL; takes no lock and touches
// only the adapter record.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/hostif/port_object.h"

namespace {

// TRUE when LogErrors lets a report of Severity through.
BOOLEAN CrvBridgeIsReportEnabled(CrvDeviceExtension* Adapter, UCHAR Severity) {
    return (BOOLEAN)(Adapter->LogErrors <= Severity);
}

void CrvBridgeLogInternalError(CrvDeviceExtension* Adapter, ULONG UniqueId) {
    StorPortLogError(Adapter, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, UniqueId);
}

}  // namespace

void CrvBridgeReportError(CrvDeviceExtension* Adapter, UCHAR Severity, UCHAR Identifier,
                          ULONG Value) {
    if (Adapter == nullptr || !CrvBridgeIsReportEnabled(Adapter, Severity)) {
        return;
    }
    ULONG uniqueId = Identifier | Value;
    CrvBridgeLogInternalError(Adapter, uniqueId);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeReportError: Error reported: ident: %X...\n", uniqueId);
}

void CrvBridgeReportDhiError(PortObject* Port, UCHAR Severity, UCHAR Identifier, ULONG Value) {
    CrvDeviceExtension* adapter = Port != nullptr ? Port->upperContext : nullptr;
    if (adapter == nullptr || !CrvBridgeIsReportEnabled(adapter, Severity)) {
        return;
    }
    ULONG uniqueId = Identifier | Value;
    CrvBridgeLogInternalError(adapter, uniqueId);
    CrvDebugTraceAdapter(adapter, "CrvBridgeReportDhiError: Error reported: ident: %X...\n",
                         uniqueId);
}
