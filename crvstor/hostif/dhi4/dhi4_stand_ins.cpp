// The DHI-4 answers the common layer needs before the DHI-4 family is built: the two that read
// shared fields (error attention, the NVMe completion record) are real; the others answer
// "nothing known" and fail the context builder, so that no DHI-4 pool is carved yet.
#include "crvstor/hostif/contexts.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_formats.h"
#include "crvstor/hostif/family.h"

#define DHI4_COMPLETION_STATUS_OFFSET 1
#define DHI4_COMPLETION_PARAMETER_OFFSET 8

BOOLEAN Dhi4AbIsErrorAttention(PortObject* Port) {
    return (BOOLEAN)(Port->errorAttention != 0);
}

void Dhi4AbSetCompletionStatus(PVOID CompletionRecord, UCHAR Status, ULONG Parameter) {
    if (CompletionRecord == nullptr) {
        return;
    }
    PUCHAR record = (PUCHAR)CompletionRecord;
    record[DHI4_COMPLETION_STATUS_OFFSET] = Status;
    RtlCopyMemory(record + DHI4_COMPLETION_PARAMETER_OFFSET, &Parameter, sizeof(Parameter));
}

BOOLEAN Dhi4AbIsPortResponsive(PortObject* Port) {
    UNREFERENCED_PARAMETER(Port);
    return FALSE;
}

void Dhi4AbTagTrace(PortObject* Port, IocbContext* Context) {
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Context);
}
