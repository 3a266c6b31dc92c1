#include "engine/servicehandler.h"

#include "treeval/property.h"

// Ownership passes with the call, so a handler that does nothing with a
// message still frees it.
int CServiceHandler::OnMessage(plat::DWORD, CEngineSession*, CProperty* message) {
    delete message;
    return 0;
}

int CServiceHandler::Send(plat::DWORD, CEngineSession*, CProperty* message) {
    delete message;
    return 0;
}
