#pragma once
// The shape of every endpoint of the engine's message router: one handler
// per engine service (1 modules, 2 map, 3 options, 4 session, 5 events,
// 6 reports) receives the messages of its service and sends its own. A
// message is a property tree whose root id is (type << 16) | service.
#include "platform/types.h"

class CProperty;
class CEngineSession;

class CServiceHandler {
public:
    CServiceHandler() = default;
    virtual ~CServiceHandler() = default;
    CServiceHandler(const CServiceHandler&) = delete;
    CServiceHandler& operator=(const CServiceHandler&) = delete;

    // One incoming message; the handler owns it from the call on. The base
    // deletes it and answers 0.
    virtual int OnMessage(plat::DWORD connectionId, CEngineSession* session, CProperty* message);
    // One outgoing message; ownership passes with the call. The base
    // deletes it and answers 0.
    virtual int Send(plat::DWORD connectionId, CEngineSession* session, CProperty* message);
};
