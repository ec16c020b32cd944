// Test support for the SCSI path's unit tests: requests Storport holds, delivered to a hook in
// the shell adapter's start-I/O with their SRB extension prepared as build-I/O prepares it, and
// DMA placement that breaks a data buffer into several scatter-gather elements, and a port with
// one FCP target behind it. Host code.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/fcport/fcport_fixture.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/dma.h"

namespace crv::testing {

template <class Base>
class ScsiPathTest : public Base {
  protected:
    static constexpr uint32_t kPage = 4096;
    // The elements per request find-adapter would allow for the shell adapter's SRB extension
    // (1,584 + 4,096 bytes): an extension of (MaxFcpExtents + 132) x 12 bytes.
    static constexpr ULONG kShellFcpExtents = (1584 + 4096) / 12 - 132;

    // MaxFcpExtents as find-adapter sets it, unless the test chose its own.
    void SetFcpExtentsAsFound() {
        if (this->adapter()->MaxFcpExtents == 0)
            this->adapter()->MaxFcpExtents = kShellFcpExtents;
    }

    void TearDown() override {
        this->SetStartIoHook(nullptr);
        // What the adapter's resource release frees: the LUN maps and counters bound so far.
        for (LunContext& lun : this->adapter()->lunContexts) {
            if (lun.lunMap != nullptr)
                StorPortFreePool(this->adapter(), lun.lunMap);
            if (lun.LunRef != nullptr)
                StorPortFreePool(this->adapter(), (PVOID)lun.LunRef);
            lun.lunMap = nullptr;
            lun.LunRef = nullptr;
        }
        for (void* p : holes_) {
            this->host.dma().unmap(p, kPage);
            std::free(p);
        }
        holes_.clear();
        Base::TearDown();
    }

    // The next buffers mapped start at `base`, with a page in use at each offset of `holes`,
    // so that their runs break there.
    void PlaceWithHoles(uint64_t base, const std::vector<uint64_t>& holes) {
        for (uint64_t offset : holes) {
            void* p = std::aligned_alloc(kPage, kPage);
            this->host.dma().place_next(base + offset);
            ASSERT_TRUE(this->host.dma().map(p, kPage, "test hole"));
            holes_.push_back(p);
        }
        this->host.dma().place_next(base);
    }

    // The SrbContext as build-I/O leaves it for this adapter, the embedded context prepared and
    // pointed at the extension's areas; `lun` becomes the request's LunContext.
    SrbContext* Prepare(PSCSI_REQUEST_BLOCK Srb, LunContext* Lun = nullptr) {
        CrvDeviceExtension* a = this->adapter();
        SetFcpExtentsAsFound();
        SrbContext* sc = CrvBridgeGetSrbContext(Srb);
        std::memset(sc, 0, sizeof(*sc));
        sc->header.adapter = a;
        sc->header.channelToken = CRV_SRB_COMMAND_PATH_NONE;
        sc->header.lunContext = Lun;
        EXPECT_TRUE(CrvBridgeInitIocbContext(a, Srb));
        CrvBridgeInitBdeList(a, &sc->context, Srb);
        sc->header.contextPrepared = 1;
        return sc;
    }

    // Sends `request`; start-I/O hands its SRB to `hook`, which completes or keeps it. The
    // submit id.
    uint64_t Submit(sim::storport::ScsiRequest request,
                    std::function<void(PSCSI_REQUEST_BLOCK)> hook) {
        bool seen = false;
        hook_ = std::move(hook);
        this->SetStartIoHook([this, &seen](PSCSI_REQUEST_BLOCK srb) {
            seen = true;
            hook_(srb);
        });
        uint64_t id = this->storAdapter()->submit(std::move(request));
        this->host.run_until([&] { return seen; }, this->host.now() + sim::kSecond);
        this->SetStartIoHook([this](PSCSI_REQUEST_BLOCK srb) { hook_(srb); });
        return id;
    }
    sim::storport::ScsiResult Execute(sim::storport::ScsiRequest request,
                                      std::function<void(PSCSI_REQUEST_BLOCK)> hook) {
        hook_ = std::move(hook);
        this->SetStartIoHook([this](PSCSI_REQUEST_BLOCK srb) { hook_(srb); });
        return this->storAdapter()->execute(std::move(request));
    }

    std::function<void(PSCSI_REQUEST_BLOCK)> hook_;
    std::vector<void*> holes_;
};

using sim::storport::CallKind;
using sim::storport::DataDirection;
using sim::storport::ScsiRequest;
using Bytes = std::vector<uint8_t>;

// A port whose FC port layer holds one FCP target at (0, 3), logged in, mapped and with its
// LUN map built; ring 0 records the commands it is given, TearDown completes them.
class ScsiTargetTest : public ScsiPathTest<FcPortTest> {
  protected:
    void SetUp() override {
        MakePort();
        d_ = FabricDiscovery0();
        ASSERT_NE(d_, nullptr);
        UCHAR n[8], p[8];
        node_ = FcPortCreateNodeObject(d_, 0x010300, Wwn(n, 0x2000000000000003),
                                       Wwn(p, 0x2100000000000003));
        ASSERT_NE(node_, nullptr);
        node_->TypeMask = FC_TYPE_FCP_TARGET;
        node_->mapped = 1;
        node_->flags |= FC_NODE_SCSI_ADDRESS_HELD;
        node_->scsiAddress = 3 << 8;  // path 0, target 3
        node_->PortLogin = 1;
        node_->rpi = 0x21;
        node_->lunFlags = CRV_NODE_LUN_MAP_BUILT;
        adapter()->ioState.exchangeLimit = 1024;
        adapter()->QueueDepth = 32;
        SetFcpExtentsAsFound();
        ring(0)->ops.StartIocbCommand = RecordFcp;
        fcp_.clear();
    }
    void TearDown() override {
        // Every command a ring took completes, successfully, before the port goes.
        for (IocbContext* c : fcp_)
            Succeed(c);
        fcp_.clear();
        ScsiPathTest::TearDown();
    }

    static void RecordFcp(RingObject*, IocbContext* c) { fcp_.push_back(c); }

    void Succeed(IocbContext* c) {
        c->iocb->ulpCommand = (UCHAR)(c->iocb->ulpCommand + 1);
        c->iocb->ownerStatus &= 0x0F;
        c->response = c->iocb;
        c->completionRoutine(c, c->completionArgument);
    }

    // Start-I/O's road for a request build-I/O prepared: start, filter, issue. The SRB stays
    // with the ring when it took the command, else it completes with the status set.
    void StartAndIssue(PSCSI_REQUEST_BLOCK srb) {
        CrvDeviceExtension* a = adapter();
        SrbContext* sc = CrvBridgeGetSrbContext(srb);
        std::memset(sc, 0, sizeof(*sc));
        sc->header.adapter = a;
        sc->header.channelToken = CRV_SRB_COMMAND_PATH_NONE;
        UCHAR path = 0, target = 0, lun = 0;
        CrvSrbGetAddress(srb, &path, &target, &lun);
        sc->header.lunContext = CrvBridgeGetLunContext(a, path, target);
        srb->SrbStatus = SRB_STATUS_PENDING;
        CrvBridgeStartScsiCommand(a, srb);
        BOOLEAN taken = FALSE;
        if (srb->SrbStatus == SRB_STATUS_PENDING && !CrvBridgeFilterFCPCommand(a, srb)) {
            CrvIssueBlock block = {srb, &sc->context};
            sc->header.issueRoutine(a, &block);
            taken = (BOOLEAN)(block.srb == nullptr);
        }
        if (!taken) {
            if (firstStatus_ == 0xFF)
                firstStatus_ = srb->SrbStatus;
            StorPortNotification(RequestComplete, a, srb);
        }
    }

    // Sends a request to (0, target, lun); the result when it completed at once.
    sim::storport::ScsiResult Send(UCHAR target, UCHAR lun,
                                   Bytes cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0},
                                   sim::storport::SrbKind kind = sim::storport::SrbKind::Classic) {
        ScsiRequest r;
        r.address = {0, target, lun};
        r.cdb = std::move(cdb);
        r.direction = DataDirection::In;
        r.data.assign(512, 0);
        r.kind = kind;
        size_t before = fcp_.size();
        // Storport sends a request completed BUSY again; those deliveries complete at once.
        deliveries_ = 0;
        firstStatus_ = 0;
        uint64_t id = Submit(r, [this](PSCSI_REQUEST_BLOCK srb) {
            if (deliveries_++ == 0) {
                firstStatus_ = 0xFF;
                StartAndIssue(srb);
                return;
            }
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            StorPortNotification(RequestComplete, adapter(), srb);
        });
        if (fcp_.size() > before) {
            sim::storport::ScsiResult issued;  // with the ring
            return issued;
        }
        // A request completed BUSY may stay queued in Storport (busy, paused): its first
        // status is what the miniport completed it with.
        host.run_until([&] { return storAdapter()->done(id); }, host.now() + sim::kSecond);
        if (!storAdapter()->done(id)) {
            sim::storport::ScsiResult first;
            first.srb_status = first.first_srb_status = firstStatus_;
            return first;
        }
        sim::storport::ScsiResult result = storAdapter()->take_result(id);
        if (firstStatus_ != 0 && firstStatus_ != 0xFF)
            result.first_srb_status = firstStatus_;  // before Storport's busy re-sends
        return result;
    }

    size_t Count(CallKind kind, size_t from) {
        size_t n = 0;
        auto& log = storAdapter()->call_log();
        for (size_t i = from; i < log.size(); ++i)
            n += log[i].kind == kind;
        return n;
    }

    FcDiscoveryObject* d_ = nullptr;
    FcNodeObject* node_ = nullptr;
    unsigned deliveries_ = 0;
    UCHAR firstStatus_ = 0;
    static inline std::vector<IocbContext*> fcp_;
};

}  // namespace crv::testing
