// The DHI-2/3 port object's answers to the common layer: size, error attention, presence,
// the context DMA blocks of the ring pools, and the CONFIG_MSI auto-clear test. Reads the
// family part and the host status register only; callers hold the adapter lock.
#include "crvstor/hostif/dhi23/dhi23_port.h"

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/pools.h"

#define DHI23_IMAGE_ENTRY_SIZE 32         // DHI-2 command or response entry
#define DHI23_IMAGE_ENTRY_SIZE_DHI3 144   // with DHI-3 resources
#define DHI23_RECEIVE_STAGING_OFFSET 256  // in the image area, DHI-3 resources only

ULONG Dhi23AbGetPortObjectSize() {
    return sizeof(Dhi23PortObject);
}

BOOLEAN Dhi23AbIsErrorAttention(PortObject* Port) {
    return (BOOLEAN)(Port->errorAttention != 0 || Dhi23AbGetPort(Port)->disabled != 0);
}

BOOLEAN Dhi23AbValidateAdapter(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    if (Port->surpriseRemoved) {
        return FALSE;
    }
    if (port->disabled) {
        return TRUE;
    }
    if (port->registers == nullptr) {
        return FALSE;
    }
    ULONG hostStatus = Dhi23AbReadRegister(port, DHI_REG_HS);
    return (BOOLEAN)(hostStatus != 0 && hostStatus != 0xFFFFFFFFU);
}

BOOLEAN Dhi23AbIsMsiAutoClear(PortObject* Port) {
    return (BOOLEAN)(Port != nullptr && Dhi23AbGetPort(Port)->autoClear[0] != 0);
}

// Block layout: the BDE list, then (map limit not 0) a 340-byte request and a 340-byte response
// area, then the image area of two entries. A context of map limit 0 has no payload areas.
BOOLEAN Dhi23AbInitIocbRequestContext(PortObject* Port, IocbContext* Context, ULONG MapLimit,
                                      PVOID Block, ULONG PhysicalLow, ULONG PhysicalHigh) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    Context->bdeCapacity = (USHORT)(MapLimit + DHI_CONTEXT_EXTRA_BDES);
    Context->bdesInUse = DHI_CONTEXT_EXTRA_BDES;
    ULONG payload = MapLimit != 0 ? DHI_CONTEXT_PAYLOAD_SIZE : 0;
    ULONG entrySize = port->dhi3Resources ? DHI23_IMAGE_ENTRY_SIZE_DHI3 : DHI23_IMAGE_ENTRY_SIZE;
    ULONG listSize = Context->bdeCapacity * sizeof(DhiBde);
    ULONG blockSize = listSize + 2 * entrySize + payload;

    PUCHAR block = nullptr;
    ULONG64 physical = 0;
    if (!DhiCommonGetContextBlock(Port, Block, PhysicalLow, PhysicalHigh, blockSize,
                                  "Dhi23AbInitIocbRequestContext", &block, &physical)) {
        return FALSE;
    }
    DhiCommonLayOutContextBlock(Context, block, physical, listSize, payload, DHI_CONTEXT_AREA_SIZE);
    Context->iocb = (DhiIocb*)(block + listSize + payload);
    Context->iocbPhysical = physical + listSize + payload;
    Context->receiveStaging =
        port->dhi3Resources ? (PUCHAR)Context->iocb + DHI23_RECEIVE_STAGING_OFFSET : nullptr;
    return TRUE;
}
