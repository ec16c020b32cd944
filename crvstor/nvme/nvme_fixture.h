// Test support for the NVMe subsystem's unit tests: a DHI-4 port of the model with the NVMe
// DMA area, the FC port layer's node pool, the physical N_Port and one remote port record.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"
#include "crvstor/nvme/nvme_node.h"
#include "platform/host/event_log.h"

namespace crv::testing {

inline constexpr ULONG kMiB = 1024 * 1024;

// A DHI-4 port of the model with the NVMe area initialised and, on request, the FC port
// layer's NVMe pool and one remote port to hang NVMe nodes on.
class NvmePoolTest : public Dhi4PortTest {
  protected:
    void Build(const std::string& parameters, ULONG uncached = 24 * kMiB) {
        AttachModel();
        Dhi4PortOptions options;
        options.parameters = parameters;
        options.uncachedSize = uncached;
        Prepare(options);
        ASSERT_TRUE(PreInitialize(2).ok);
        ASSERT_EQ(Construct(), 0);
        // 20:00:00:00:5D:A1:B2:C3 as the bridge keeps it: two host-order halves.
        adapter()->WWNN[0] = 0x20000000;
        adapter()->WWNN[1] = 0x5DA1B2C3;
    }
    // The port layer's pool on top of an initialised NVMe area.
    void BuildPool(const std::string& parameters) {
        Build(parameters);
        ASSERT_TRUE(CrvNvmeInit(adapter()));
        port4()->nvmeModeOn = 1;  // what find-adapter grants with a supporting adapter
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        base_ = port()->baseObject->f.baseDiscovery;
        discovery_ = base_->discoveries[0];
        ASSERT_NE(discovery_, nullptr);
        // The physical N_Port as its open leaves it.
        discovery_->shared = base_->shared;
        discovery_->shared.baseMarker = 0;
        discovery_->base = base_;
        FcPortInitializeDiscoveryNames(discovery_);
        FcPortLinkDiscoveryObject(base_, discovery_);
        // A remote port as the FC port layer keeps it; only the fields the NVMe layer reads.
        std::memset(&fcNode_, 0, sizeof(fcNode_));
        fcNode_.owner = discovery_;
        fcNode_.port = port();
        CrvSanityInitializeListHead(&fcNode_.nvmeNodes);
    }
    void TearDown() override {
        if (adapter() != nullptr)
            CrvNvmeFreeResources(adapter());
        Dhi4PortTest::TearDown();
    }
    std::vector<uint32_t> LoggedIds() {
        std::vector<uint32_t> ids;
        for (const sim::EventRecord& e : host.event_log().records())
            ids.push_back(e.unique_id);
        return ids;
    }
    NvmeNodeObjectBody* AddNode(const char* nqn, USHORT cntlId, USHORT asqsz = 32) {
        EXPECT_TRUE(FcPortNvmeAddNvmeNode(&fcNode_, nqn, cntlId, asqsz, nullptr));
        return NvmBody(CONTAINING_RECORD(fcNode_.nvmeNodes.Blink, NvmeNodeObject, fcNodeLinks));
    }
    // Puts I/O queue i of the node, connected with Size entries, on list A.
    NvmeQueueEntry* Connect(NvmeNodeObjectBody* node, ULONG i, USHORT size) {
        NvmeQueueEntry* q = NvmIoQueue(node, i);
        q->size = size;
        q->head = 0;
        q->tail = 0;
        q->state = NVM_QUEUE_STATE_CONNECTED;
        InterlockedPushEntrySList(&node->ioqLists[0], &q->link);
        return q;
    }

    BaseDiscoveryObject* base_ = nullptr;
    FcDiscoveryObject* discovery_ = nullptr;
    FcNodeObject fcNode_;
};

}  // namespace crv::testing
