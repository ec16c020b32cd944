// Template-driven firmware dumps: the template array check and the template walk. Reads the
// template only; the dump buffers are the adapter start's and the dump's.
#include "tvport/diag/dump.h"

BOOLEAN TvTpDumpValidateTemplateArray(TvDeviceExtension* Adapter, const ULONG* Array, ULONG Size) {
    if (Array == nullptr || Size == 0) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvTpDumpValidateTemplateArray: Not valid, pArray 0x%x ArraySize 0x%x\n",
                (ULONG)(ULONG_PTR)Array, Size);
        return FALSE;
    }
    ULONG sum = 0;
    for (ULONG i = 0; i < Size / 4; i++) {
        sum += Array[i];
    }
    if (sum != 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvTpDumpValidateTemplateArray: Not valid checksum\n");
        return FALSE;
    }
    return TRUE;
}

// Placeholder until the template dump lands (subsystem 8): no walk, so no dump buffer is sized.
BOOLEAN TvTpDumpWalkThruTemplate(TvDeviceExtension* Adapter, PVOID Buffer, ULONG Kind,
                                 const ULONG* Template, PULONG DataSize) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Kind);
    UNREFERENCED_PARAMETER(Template);
    *DataSize = 0;
    return FALSE;
}
