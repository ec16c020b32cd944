// Two DHI-4 answers the common layer needs that read only shared fields: error attention and
// the status of an NVMe completion record.
#include "crvstor/hostif/contexts.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_formats.h"
#include "crvstor/hostif/family.h"

#define DHI4_COMPLETION_STATUS_OFFSET 1
#define DHI4_COMPLETION_PARAMETER_OFFSET 8

// Any IRQL; reads one flag. The common layer's family dispatch.
BOOLEAN Dhi4AbIsErrorAttention(PortObject* Port) {
    return (BOOLEAN)(Port->errorAttention != 0);
}

// Any IRQL; writes the NVMe completion record only. The common layer's command flush.
void Dhi4AbSetCompletionStatus(PVOID CompletionRecord, UCHAR Status, ULONG Parameter) {
    if (CompletionRecord == nullptr) {
        return;
    }
    PUCHAR record = (PUCHAR)CompletionRecord;
    record[DHI4_COMPLETION_STATUS_OFFSET] = Status;
    RtlCopyMemory(record + DHI4_COMPLETION_PARAMETER_OFFSET, &Parameter, sizeof(Parameter));
}
