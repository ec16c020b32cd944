// The upper driver's set-up requests: the down-call vector exchange, the PCI bus number, the
// device object and DMA adapter hand-over, the cancel of its CT receives and its shutdown
// notice. Every request here carries a kernel address; the dispatcher serves them only to
// kernel-mode callers. Memory behind those addresses belongs to the upper driver: crvcna writes
// the fields named below and never frees it.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/ct_els_passthru.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/mgmt/mgmt_services.h"

// The kernel address of the pointer requests: a 64-bit field at byte 32 of the request,
// whichever caller layout bit 16 names.
#define UDI_ADDRESS_OFFSET 32

#define UDI_VECTOR_VERSION 258
#define UDI_FIRST_FULL_REVISION 2   // below: a down-rev caller
#define UDI_FIRST_FLAGS_REVISION 3  // the flags word at 72

// The device object and DMA adapter in the record of the hand-over.
#define UDI_DMA_RECORD_DEVICE_OBJECT 16
#define UDI_DMA_RECORD_DMA_ADAPTER 24

// The kernel address at byte 32, or null when the request is too short for it or names none.
static PUCHAR UdiKernelAddress(PVOID Srb) {
    PUCHAR field = CrvStorIoctlGetRequestBytes(Srb, UDI_ADDRESS_OFFSET, sizeof(ULONG64));
    if (field == nullptr) {
        return nullptr;
    }
    ULONG64 address = 0;
    RtlCopyMemory(&address, field, sizeof(address));
    return (PUCHAR)(ULONG_PTR)address;
}

// The down-call a down-rev caller gets for both entries: nothing is ever issued.
static BOOLEAN UdiRefuseDownCall(PVOID Adapter, PVOID Request, PVOID Completion) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Completion);
    return FALSE;
}

// 0x80000133. Start-I/O, without the adapter lock.
BOOLEAN CrvStorIoctlInquireDownCalls(CrvDeviceExtension* Adapter, PVOID Srb) {
    auto* vector = (CrvDownCallVector*)UdiKernelAddress(Srb);
    if (vector == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    if (vector->callerRevision < UDI_FIRST_FULL_REVISION) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIoctlInquireDownCalls: Upper driver is down-rev: returning NULL vector...\n");
        vector->version = UDI_VECTOR_VERSION;
        vector->ctCommandDownCall = (PVOID)UdiRefuseDownCall;
        vector->ctResponseDownCall = (PVOID)UdiRefuseDownCall;
        vector->adapterHandle = Adapter;
        return FALSE;
    }
    CrvBridgeIoState* io = &Adapter->ioState;
    io->upperFlags = vector->callerRevision >= UDI_FIRST_FLAGS_REVISION ? vector->flags : 0;
    if (vector->ctCommandDownCall != nullptr) {
        RtlCopyMemory(io->upperInformation, vector->ctCommandDownCall,
                      sizeof(io->upperInformation));
    }
    if (vector->ctResponseDownCall != nullptr) {
        RtlCopyMemory(io->upperName, vector->ctResponseDownCall, sizeof(io->upperName));
    }
    vector->networkChild = 0;
    vector->ctCommandDownCall = (PVOID)CrvBridgeCtCommandDowncall;
    vector->ctResponseDownCall = (PVOID)CrvBridgeCtResponseDowncall;
    vector->version = UDI_VECTOR_VERSION;
    vector->adapterHandle = Adapter;
    vector->TargetOption = Adapter->TargetOption;
    vector->RmaDepth = Adapter->RmaDepth;
    vector->TraceBufSiz = Adapter->TraceBufSiz;
    io->upperLockContext = vector->upperContext;
    io->upperLockRoutine = vector->lockRoutine;
    io->downCallVector = vector;
    vector->status = 0;
    return FALSE;
}

// 0x80000123. Start-I/O; the cancel itself runs under the adapter lock.
BOOLEAN CrvStorIoctlCancelCtReceive(CrvDeviceExtension* Adapter, PVOID Srb) {
    CrvSanityRunSynchronized(Adapter, CrvBridgeCancelCtReceive, Srb, Adapter->perMessageLock,
                             CRV_ALL_MESSAGES);
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    return FALSE;
}

// 0x80000124. Start-I/O: the PCI bus number and a zero word at the caller's address.
BOOLEAN CrvStorIoctlGetBusNumber(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR target = UdiKernelAddress(Srb);
    if (target == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    ULONG words[2] = {Adapter->pciBusNumber, 0};
    RtlCopyMemory(target, words, sizeof(words));
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    return FALSE;
}

// 0x80000125. Start-I/O, without the adapter lock: the port's device object and DMA adapter,
// which the port object uses for AllocateAdapter.
BOOLEAN CrvStorIoctlSetDmaAdapter(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR record = UdiKernelAddress(Srb);
    if (record == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    RtlCopyMemory(&Adapter->ioState.deviceObject, record + UDI_DMA_RECORD_DEVICE_OBJECT,
                  sizeof(PVOID));
    RtlCopyMemory(&Adapter->ioState.dmaAdapter, record + UDI_DMA_RECORD_DMA_ADAPTER, sizeof(PVOID));
    if (Adapter->portObject != nullptr) {
        CrvBridgeSetDmaAdapter(Adapter->portObject);
    }
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    return FALSE;
}

// 0x80000126. Start-I/O: the upper driver is going away, and with it everything it lent.
BOOLEAN CrvStorIoctlEnumShutdown(CrvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Srb);
    CrvDebugTraceAdapter(Adapter, "CrvStorIoctlEnumShutdown: Executing...\n");
    CrvBridgeIoState* io = &Adapter->ioState;
    Adapter->hostName = nullptr;
    io->upperLockRoutine = nullptr;
    io->upperLockContext = nullptr;
    io->downCallVector = nullptr;
    RtlZeroMemory(io->upperInformation, sizeof(io->upperInformation));
    RtlZeroMemory(io->upperName, sizeof(io->upperName));
    io->upperFlags = 0;
    // The common ring may be the one the upper driver handed over, which it frees next.
    CrvSanityDetachCommonTrace();
    if (CrvDriver.commonTraceHandedOver) {
        CrvDriver.commonTraceOwner = nullptr;
        CrvDriver.commonTraceHandedOver = 0;
    }
    return FALSE;
}
