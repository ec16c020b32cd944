// The fabric controller at FFFFFD: state-change registration (SCR) and the relay of
// N_Port-detected RSCNs. The RSCNs the fabric itself raises are queued and sent by fabric.cpp.
#include "sim/fabric/fabric_impl.h"
#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

// Serves requests addressed to the fabric controller. service_sender deals first with logins,
// aborts and senders that may not use the server, so a null login means there is nothing left to
// do. SCR stores the sender's registration in its directory record, and a later RSCN from another
// port reads those records to choose who gets its pages through queue_rscn.
void FabricImpl::fabric_controller(Switch& sw, Port& from, const Sequence& seq) {
    NportLogin* login = service_sender(sw, from, seq, kFabricController);
    if (!login)
        return;
    auto answer = [&](std::vector<uint8_t> payload) {
        send_from_service(from, els_reply(seq, std::move(payload), new_xid()));
    };
    if (!seq.is_els_request()) {
        reject_link_control(from, seq, rctl::kFRjt, lcrjt::kInvalidDid, fabric.config().latency);
        return;
    }
    auto rec = directory.find(login->id);
    switch (seq.command()) {
        case els::kScr: {
            uint8_t function = get8(seq.payload, 7);
            if (seq.payload.size() < 8 || rec == directory.end() ||
                !(function == 1 || function == 2 || function == 3 || function == 0xFF)) {
                answer(ls_rjt(lsrjt::kUnableToPerform, 0));
                return;
            }
            // 0xFF clears the registration and stores function 0; 1, 2 and 3 are kept for the RSCN
            // filter below.
            rec->second.entry.registered_for_rscn = function != 0xFF;
            rec->second.entry.scr_function = function == 0xFF ? 0 : function;
            answer(ls_acc());
            return;
        }
        case els::kRscn: {
            // N_Port-detected change: accepted, then relayed to the ports registered for them.
            answer(ls_acc());
            // Pages follow the 4-byte header: a 12-byte payload gives those at 4 and 8, and a
            // trailing partial page is ignored.
            for (size_t at = 4; at + 4 <= seq.payload.size(); at += 4) {
                uint32_t page = get32(seq.payload, at);
                for (const auto& [id, r] : directory) {
                    // Function 1 covers fabric-detected changes alone, so such ports are skipped
                    // here.
                    if (id == login->id || !r.entry.registered_for_rscn ||
                        r.entry.scr_function == 1)
                        continue;
                    // Zoning is checked against the RSCN's sender, not the port named in the page.
                    if (!same_fabric(r.sw, &sw) || !zoned_together(r.entry.port_name, login->wwpn))
                        continue;
                    queue_rscn(id, page);
                }
            }
            return;
        }
        default:
            answer(ls_rjt(lsrjt::kNotSupported, 0));
    }
}

}  // namespace sim::fabric
