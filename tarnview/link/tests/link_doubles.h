#pragma once
// Test doubles of the client handlers that take part in the connect sequence.
#include "engine/router.h"
#include "engine/servicehandler.h"
#include "link/connection.h"
#include "treeval/property.h"

namespace linktest {

using plat::DWORD;

// Stands in for the client handlers of services 1, 2, 3 and 6: asks for what
// the connect sequence wants and advances it when the reply arrives, as the
// real handlers do.
struct StepDouble : CServiceHandler, CConnectStepHandler {
    CEngineConnection* link = nullptr;
    DWORD service = 0;
    std::atomic<int> echoes{0};
    int OnConnectStep(Step step) override {
        auto send = [&](plat::WORD type) {
            return MessageRouter.Send(0, link,
                                      CreateEngineMessage(type, static_cast<plat::WORD>(service)));
        };
        switch (step) {
        case kModuleData:
            return send(8);
        case kEngineOptions:
            return send(24);
        case kMailOptions:
            return send(26) & send(28);
        case kWebOptions:
            return send(30) & send(32);
        case kMapData:
            return send(13);
        }
        return 0;
    }
    int OnMessage(DWORD, CEngineSession*, CProperty* m) override {
        const plat::WORD type = GetMessageType(m);
        delete m;
        switch (type) {
        case 9:
        case 25:
        case 29:
        case 33:
            return link->AdvanceState(nullptr);
        case 14:
            link->MarkReady();
            return 1;
        default:
            return 1;
        }
    }
};

} // namespace linktest
