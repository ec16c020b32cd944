// Placeholders of the DHI-4 routines that later work builds: the port-state entries 16 to 18
// and 20. Each only traces.
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"

#include "crvstor/bridge/trace.h"

// Entry 16. Adapter lock held.
void Dhi4AbPortOffLine(PortObject* Port, UCHAR Flags) {
    UNREFERENCED_PARAMETER(Flags);
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbPortOffLine: not built yet...\n");
}

// Entry 17. Adapter lock held.
void Dhi4AbPortOnLine(PortObject* Port, UCHAR Action) {
    UNREFERENCED_PARAMETER(Action);
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbPortOnLine: not built yet...\n");
}

// Entry 18. Adapter lock held.
void Dhi4AbPortShutdown(PortObject* Port, UCHAR Hibernate, UCHAR Wait) {
    UNREFERENCED_PARAMETER(Hibernate);
    UNREFERENCED_PARAMETER(Wait);
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbPortShutdown: not built yet...\n");
}

// Entry 20. Port timer, adapter lock held. Until the timer is built, it does only the tick's
// exchange-recovery step.
void Dhi4AbPortTimer(PortObject* Port) {
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbPortTimer: not built yet...\n");
    Dhi4AbResumeStalledAborts(Port);
}

// NVMe discovery commands wait for the NVMe initiator: the request ends at once with a local
// reject, so its owner is never left waiting.
void Dhi4AbIssueNvmeDiscCmd(PortObject* Port, IocbContext* Context) {
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbIssueNvmeDiscCmd: not built yet...\n");
    DhiIocbSetStatus(Context->iocb, IOSTAT_LOCAL_REJECT);
    Context->response = nullptr;
    if (Context->completionRoutine != nullptr) {
        Context->completionRoutine(Context, Context->completionArgument);
    }
}
