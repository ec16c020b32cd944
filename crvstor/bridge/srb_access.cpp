// Readers of both request forms. An extended request's address and data blocks are found by
// offsets from its start; every offset is checked against the request's own length before it is
// followed, so a malformed request reads as one without the block.
#include "crvstor/bridge/srb_access.h"

namespace {

// The floor applies to the address block as well, since SrbExAt looks up both kinds. A table entry
// or address offset of 0 falls under it and reads as no block.
#define SRB_EX_FIRST_DATA_OFFSET 128  // no data block starts inside the fixed part

PSTORAGE_REQUEST_BLOCK SrbEx(PVOID Srb) {
    return (PSTORAGE_REQUEST_BLOCK)Srb;
}

PSCSI_REQUEST_BLOCK SrbClassic(PVOID Srb) {
    return (PSCSI_REQUEST_BLOCK)Srb;
}

// The block at Offset when Size bytes of it lie inside the request.
PUCHAR SrbExAt(PSTORAGE_REQUEST_BLOCK Srb, ULONG Offset, ULONG Size) {
    // The order of the tests matters: an Offset past SrbLength is ruled out before the unsigned
    // subtraction, which would otherwise wrap to a huge value and let the block through. With
    // SrbLength 200 and Size 8, Offset 192 leaves 8 bytes and passes, while Offset 196 leaves 4
    // and fails.
    if (Offset < SRB_EX_FIRST_DATA_OFFSET || Offset > Srb->SrbLength ||
        Srb->SrbLength - Offset < Size) {
        return nullptr;
    }
    return (PUCHAR)Srb + Offset;
}

// Data blocks the offset table names, 0 when the table itself does not fit the request.
ULONG SrbExBlockCount(PSTORAGE_REQUEST_BLOCK Srb) {
    // Computed in 64 bits because the count comes from the request: 0x40000000 entries of 4 bytes
    // make 2^32, which would wrap to 0 in a ULONG and let the table seem to fit.
    ULONG64 end = FIELD_OFFSET(STORAGE_REQUEST_BLOCK, SrbExDataOffset) +
                  (ULONG64)Srb->NumSrbExData * sizeof(ULONG);
    return end <= Srb->SrbLength ? Srb->NumSrbExData : 0;
}

// Block Index when it lies wholly inside the request, with its size (Type and Length counted).
PSRBEX_DATA SrbExBlock(PSTORAGE_REQUEST_BLOCK Srb, ULONG Index, PULONG Size) {
    // Index must be below SrbExBlockCount, which has checked that this table entry lies inside the
    // request; it is not checked again here.
    ULONG offset = Srb->SrbExDataOffset[Index];
    // Only the 8 header bytes are asked for at first, because Length cannot be read before the
    // header itself is known to lie inside.
    auto* block = (PSRBEX_DATA)SrbExAt(Srb, offset, FIELD_OFFSET(SRBEX_DATA, Data));
    if (block == nullptr) {
        return nullptr;
    }
    // Length counts the bytes after the header, so the header is added, in 64 bits: 0xFFFFFFFF + 8
    // would wrap to 7 in a ULONG and pass the test below. SrbLength - offset cannot wrap, as
    // SrbExAt has already refused an offset past the end.
    ULONG64 size = (ULONG64)block->Length + FIELD_OFFSET(SRBEX_DATA, Data);
    if (size > Srb->SrbLength - offset) {
        return nullptr;
    }
    *Size = (ULONG)size;
    return block;
}

}  // namespace

BOOLEAN CrvSrbIsExtended(PVOID Srb) {
    // Function sits at the same place in both forms, so it can be read through the classic type
    // before the form is known. Signature is read only once Function says extended, because in a
    // classic request those bytes belong to other fields.
    return (BOOLEAN)(SrbClassic(Srb)->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK &&
                     SrbEx(Srb)->Signature == SRB_SIGNATURE);
}

PVOID CrvSrbGetNextSrb(PVOID Srb) {
    return CrvSrbIsExtended(Srb) ? (PVOID)SrbEx(Srb)->NextSrb : (PVOID)SrbClassic(Srb)->NextSrb;
}

UCHAR CrvSrbGetFunction(PVOID Srb) {
    // In an extended request the leading Function byte only marks the form; the real function is
    // in SrbFunction, narrowed here to the UCHAR that callers compare with the SRB_FUNCTION_*
    // values.
    return CrvSrbIsExtended(Srb) ? (UCHAR)SrbEx(Srb)->SrbFunction : SrbClassic(Srb)->Function;
}

ULONG CrvSrbGetFlags(PVOID Srb) {
    return CrvSrbIsExtended(Srb) ? SrbEx(Srb)->SrbFlags : SrbClassic(Srb)->SrbFlags;
}

ULONG CrvSrbGetDataTransferLength(PVOID Srb) {
    return CrvSrbIsExtended(Srb) ? SrbEx(Srb)->DataTransferLength
                                 : SrbClassic(Srb)->DataTransferLength;
}

PVOID CrvSrbGetDataBuffer(PVOID Srb) {
    return CrvSrbIsExtended(Srb) ? SrbEx(Srb)->DataBuffer : SrbClassic(Srb)->DataBuffer;
}

ULONG CrvSrbGetTimeOutValue(PVOID Srb) {
    return CrvSrbIsExtended(Srb) ? SrbEx(Srb)->TimeOutValue : SrbClassic(Srb)->TimeOutValue;
}

UCHAR CrvSrbGetQueueAction(PVOID Srb) {
    if ((CrvSrbGetFlags(Srb) & SRB_FLAGS_QUEUE_ACTION_ENABLE) == 0) {
        return 0;
    }
    return CrvSrbIsExtended(Srb) ? (UCHAR)SrbEx(Srb)->RequestAttribute
                                 : SrbClassic(Srb)->QueueAction;
}

void CrvSrbGetAddress(PVOID Srb, PUCHAR Path, PUCHAR Target, PUCHAR Lun) {
    if (!CrvSrbIsExtended(Srb)) {
        *Path = SrbClassic(Srb)->PathId;
        *Target = SrbClassic(Srb)->TargetId;
        *Lun = SrbClassic(Srb)->Lun;
        return;
    }
    *Path = *Target = *Lun = 0;
    PSTORAGE_REQUEST_BLOCK srb = SrbEx(Srb);
    // The outputs are already 0 at this point, so an address that is absent, cut off or of another
    // type needs no failure path. The caller cannot tell it from a real 0, 0, 0.
    auto* address = (PSTOR_ADDR_BTL8)SrbExAt(srb, srb->AddressOffset, sizeof(STOR_ADDR_BTL8));
    if (address != nullptr && address->Type == STOR_ADDRESS_TYPE_BTL8) {
        *Path = address->Path;
        *Target = address->Target;
        *Lun = address->Lun;
    }
}

PVOID CrvSrbGetMiniportArea(PVOID Srb) {
    return CrvSrbIsExtended(Srb) ? SrbEx(Srb)->MiniportContext : SrbClassic(Srb)->SrbExtension;
}

PVOID CrvSrbGetExData(PVOID Srb, ULONG Type, ULONG MinimumSize) {
    if (!CrvSrbIsExtended(Srb)) {
        return nullptr;
    }
    PSTORAGE_REQUEST_BLOCK srb = SrbEx(Srb);
    for (ULONG i = 0, n = SrbExBlockCount(srb); i < n; i++) {
        ULONG size = 0;
        PSRBEX_DATA block = SrbExBlock(srb, i, &size);
        // A matching block that is too small does not end the search, as a later one of the same
        // type may still qualify. The callers in this file pass the size of the typed block, so
        // they can read its fixed fields after the cast. The pointer leads into the request and
        // lives no longer than it does.
        if (block != nullptr && (ULONG)block->Type == Type && size >= MinimumSize) {
            return block;
        }
    }
    return nullptr;
}

PUCHAR CrvSrbGetCdb(PVOID Srb, PUCHAR Length) {
    if (!CrvSrbIsExtended(Srb)) {
        *Length = SrbClassic(Srb)->CdbLength;
        return SrbClassic(Srb)->Cdb;
    }
    *Length = 0;
    PSTORAGE_REQUEST_BLOCK srb = SrbEx(Srb);
    // Table order decides when there are several blocks: a CDB16 listed before a variable-length
    // block wins, while the other way round the variable-length one ends the search.
    for (ULONG i = 0, n = SrbExBlockCount(srb); i < n; i++) {
        ULONG size = 0;
        PSRBEX_DATA block = SrbExBlock(srb, i, &size);
        // A block that does not fit is passed over instead of failing the whole request, so a good
        // CDB further down the table is still found.
        if (block == nullptr) {
            continue;
        }
        if (block->Type == SrbExDataTypeScsiCdbVar) {
            return nullptr;
        }
        if (block->Type == SrbExDataTypeScsiCdb16 && size >= sizeof(SRBEX_DATA_SCSI_CDB16)) {
            *Length = ((PSRBEX_DATA_SCSI_CDB16)block)->CdbLength;
            return ((PSRBEX_DATA_SCSI_CDB16)block)->Cdb;
        }
        if (block->Type == SrbExDataTypeScsiCdb32 && size >= sizeof(SRBEX_DATA_SCSI_CDB32)) {
            *Length = ((PSRBEX_DATA_SCSI_CDB32)block)->CdbLength;
            return ((PSRBEX_DATA_SCSI_CDB32)block)->Cdb;
        }
    }
    return nullptr;
}

namespace {

// The CDB16 or CDB32 block of an extended request that carries its status and sense fields.
PSRBEX_DATA_SCSI_CDB16 SrbExScsiBlock(PVOID Srb, PSRBEX_DATA_SCSI_CDB32* Long) {
    *Long = (PSRBEX_DATA_SCSI_CDB32)CrvSrbGetExData(Srb, SrbExDataTypeScsiCdb32,
                                                    sizeof(SRBEX_DATA_SCSI_CDB32));
    // Either result may be null. The callers test this CDB16 block first and turn to Long after
    // it.
    return (PSRBEX_DATA_SCSI_CDB16)CrvSrbGetExData(Srb, SrbExDataTypeScsiCdb16,
                                                   sizeof(SRBEX_DATA_SCSI_CDB16));
}

}  // namespace

void CrvSrbSetScsiStatus(PVOID Srb, UCHAR Status) {
    if (!CrvSrbIsExtended(Srb)) {
        SrbClassic(Srb)->ScsiStatus = Status;
        return;
    }
    // With neither block there is no place for the status, and it is dropped without a sign to the
    // caller.
    PSRBEX_DATA_SCSI_CDB32 wide = nullptr;
    PSRBEX_DATA_SCSI_CDB16 block = SrbExScsiBlock(Srb, &wide);
    if (block != nullptr) {
        block->ScsiStatus = Status;
    } else if (wide != nullptr) {
        wide->ScsiStatus = Status;
    }
}

void CrvSrbSetDataTransferLength(PVOID Srb, ULONG Length) {
    if (CrvSrbIsExtended(Srb)) {
        SrbEx(Srb)->DataTransferLength = Length;
    } else {
        SrbClassic(Srb)->DataTransferLength = Length;
    }
}

PVOID CrvSrbGetSenseBuffer(PVOID Srb, PUCHAR Length) {
    *Length = 0;
    if (!CrvSrbIsExtended(Srb)) {
        // The length field counts only with a buffer behind it: a null buffer is returned with
        // length 0 even when the request states a length.
        if (SrbClassic(Srb)->SenseInfoBuffer == nullptr) {
            return nullptr;
        }
        *Length = SrbClassic(Srb)->SenseInfoBufferLength;
        return SrbClassic(Srb)->SenseInfoBuffer;
    }
    PSRBEX_DATA_SCSI_CDB32 wide = nullptr;
    PSRBEX_DATA_SCSI_CDB16 block = SrbExScsiBlock(Srb, &wide);
    // A CDB16 block without a sense buffer does not settle the matter; the CDB32 block gets its
    // turn before the answer is null.
    if (block != nullptr && block->SenseInfoBuffer != nullptr) {
        *Length = block->SenseInfoBufferLength;
        return block->SenseInfoBuffer;
    }
    if (wide != nullptr && wide->SenseInfoBuffer != nullptr) {
        *Length = wide->SenseInfoBufferLength;
        return wide->SenseInfoBuffer;
    }
    return nullptr;
}

void CrvSrbSetSenseLength(PVOID Srb, UCHAR Length) {
    if (!CrvSrbIsExtended(Srb)) {
        SrbClassic(Srb)->SenseInfoBufferLength = Length;
        return;
    }
    PSRBEX_DATA_SCSI_CDB32 wide = nullptr;
    PSRBEX_DATA_SCSI_CDB16 block = SrbExScsiBlock(Srb, &wide);
    if (block != nullptr) {
        block->SenseInfoBufferLength = Length;
    } else if (wide != nullptr) {
        wide->SenseInfoBufferLength = Length;
    }
}

BOOLEAN CrvSrbGetPower(PVOID Srb, STOR_DEVICE_POWER_STATE* State, STOR_POWER_ACTION* Action,
                       PBOOLEAN ForAdapter) {
    if (CrvSrbIsExtended(Srb)) {
        auto* power =
            (PSRBEX_DATA_POWER)CrvSrbGetExData(Srb, SrbExDataTypePower, sizeof(SRBEX_DATA_POWER));
        // The outputs stay untouched on FALSE, so a caller has to preset them or heed the result.
        if (power == nullptr) {
            return FALSE;
        }
        *State = power->DevicePowerState;
        *Action = power->PowerAction;
        *ForAdapter = (BOOLEAN)((power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0);
        return TRUE;
    }
    // The classic power request is a structure of its own laid over the same memory. The function
    // is not checked here, so the caller must have seen SRB_FUNCTION_POWER first.
    auto* power = (PSCSI_POWER_REQUEST_BLOCK)Srb;
    *State = power->DevicePowerState;
    *Action = power->PowerAction;
    *ForAdapter = (BOOLEAN)((power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0);
    return TRUE;
}

BOOLEAN CrvSrbGetPnp(PVOID Srb, STOR_PNP_ACTION* Action, PBOOLEAN ForAdapter) {
    // Works like CrvSrbGetPower: an extended request without the block gives FALSE, and a classic
    // one is simply cast, so the caller must know that it is a PnP request.
    if (CrvSrbIsExtended(Srb)) {
        auto* pnp = (PSRBEX_DATA_PNP)CrvSrbGetExData(Srb, SrbExDataTypePnP, sizeof(SRBEX_DATA_PNP));
        if (pnp == nullptr) {
            return FALSE;
        }
        *Action = pnp->PnPAction;
        *ForAdapter = (BOOLEAN)((pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0);
        return TRUE;
    }
    auto* pnp = (PSCSI_PNP_REQUEST_BLOCK)Srb;
    *Action = pnp->PnPAction;
    *ForAdapter = (BOOLEAN)((pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0);
    return TRUE;
}
