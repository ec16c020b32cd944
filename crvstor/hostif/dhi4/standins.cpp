// DHI-4 routines that later work builds: the NVMe discovery command, which ends at once with a
// local reject. Each traces that it is not built; the work that builds one deletes it here.
// Declared in hostif/dhi4/dhi4_port.h.
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"

#include "crvstor/bridge/trace.h"

// NVMe discovery commands wait for the NVMe initiator: the request ends at once with a local
// reject, so its owner is never left waiting.
void Dhi4AbIssueNvmeDiscCmd(PortObject* Port, IocbContext* Context) {
    CrvTraceNotBuilt(Port->upperContext, "Dhi4AbIssueNvmeDiscCmd");
    DhiIocbSetStatus(Context->iocb, IOSTAT_LOCAL_REJECT);
    Context->response = nullptr;
    if (Context->completionRoutine != nullptr) {
        Context->completionRoutine(Context, Context->completionArgument);
    }
}
