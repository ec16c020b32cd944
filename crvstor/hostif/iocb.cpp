// The completion contract of the IOCB image: how the host interface completes a command itself
// (the status, and the reason where one applies, written into the context's own image, which
// becomes the response) and how a completion routine recognises such a completion. Touches
// only the context; any IRQL.
#include "crvstor/hostif/contexts.h"

void DhiCommonSetHostStatus(IocbContext* Context, UCHAR Status) {
    DhiIocbSetStatus(Context->iocb, Status);
    Context->response = Context->iocb;
}

void DhiCommonSetHostReject(IocbContext* Context, UCHAR Reason) {
    Context->iocb->parameterBytes[DHI_IOCB_LOCAL_REJECT_BYTE] = Reason;
    DhiCommonSetHostStatus(Context, IOSTAT_LOCAL_REJECT);
}

BOOLEAN DhiCommonIsHostCompletion(const IocbContext* Context) {
    return (BOOLEAN)(Context->response != nullptr && Context->response == Context->iocb);
}
