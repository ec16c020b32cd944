// Test support for fabric unbinding and FCF selection: a constructed DHI-4 port of the Corvane
// model with the FC port layer on it, its base and DiscoveryId 0's object chained, an entry 14
// that records each command for the test to complete with the status it chooses, and the FCF
// table commands recorded with their completion. Host code; it completes commands only
// through the completion each issuer installed.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fcbytes.h>

#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_mailbox.h"
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"

namespace crv::testing {

class FcDhi4Test : public Dhi4PortTest {
  protected:
    void Build(sim::corvane::Dhi4Config config = {}) {
        AttachModel(config);
        Prepare();
        ASSERT_TRUE(PreInitialize(2).ok);
        ASSERT_EQ(Construct(), 0);
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        b = port()->baseObject->f.baseDiscovery;
        d = b->discoveries[0];
        d->shared = b->shared;
        d->shared.baseMarker = 0;
        d->base = b;
        // The object's own operations, as opening installs them.
        d->shared.ops.close = FcPortCloseDiscovery;
        d->shared.ops.reset = FcPortResetDiscovery;
        d->shared.ops.timer = FcPortTimer;
        FcPortInitializeDiscoveryNames(d);
        FcPortLinkDiscoveryObject(b, d);
        d->shared.ops.eventReport = RecordReport;
        b->shared.ops.eventReport = RecordReport;
        issued.clear();
        reports.clear();
        port()->ops.IssueMbCommand = RecordIssue;
    }

    // The oldest command not yet completed, or null.
    MbxContext* Next() { return issued.empty() ? nullptr : issued.front(); }
    UCHAR NextCommand() {
        MbxContext* c = Next();
        return c != nullptr ? c->request.image.header.command : 0;
    }
    USHORT NextWord(ULONG Offset) { return FcReadLe16(Next()->request.image.bytes, Offset); }
    // Completes the oldest command with Status through the completion its issuer installed, and
    // gives its context back as the completion path does.
    void Complete(USHORT Status) {
        ASSERT_FALSE(issued.empty());
        MbxContext* c = issued.front();
        issued.erase(issued.begin());
        c->request.image.header.status = Status;
        c->completionRoutine(c, &c->request);
        DhiCommonFreeMbxContext(port(), c);
    }
    void DropAll() {
        while (!issued.empty()) {
            DhiCommonFreeMbxContext(port(), issued.front());
            issued.erase(issued.begin());
        }
    }

    USHORT FreeVpis() { return port4()->resources.vpiPool.freeCount; }
    USHORT FreeVfis() { return port4()->resources.vfiPool.freeCount; }

    static USHORT RecordIssue(PortObject*, MbxContext* context) {
        issued.push_back(context);
        return MBX_ACCEPTED;
    }
    static void RecordReport(PVOID, UCHAR reportClass, UCHAR code, ULONG argument, ULONG) {
        reports.push_back({reportClass, code, argument});
    }
    struct Report {
        UCHAR reportClass;
        UCHAR code;
        ULONG argument;
    };

    BaseDiscoveryObject* b = nullptr;
    FcDiscoveryObject* d = nullptr;
    static inline std::vector<MbxContext*> issued;
    static inline std::vector<Report> reports;
};

}  // namespace crv::testing
