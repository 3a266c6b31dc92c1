#pragma once
// A session that took the engine's logon reply carrying session key 00..0F
// sealed under link key 10..1F (the known-answer exchange), as the link does;
// its frames then run on the streams that carried the key.
#include "engine/router.h"
#include "engine/session.h"
#include "treeval/property.h"

namespace linktest {

inline bool MakeGoldenSession(CEngineSession& session) {
    static const unsigned char sealed[16] = {0x1f, 0xbd, 0x59, 0xb5, 0x8e, 0x56, 0x72, 0x69,
                                             0x4a, 0x96, 0x4c, 0x32, 0x5e, 0x89, 0xf9, 0x9b};
    unsigned char link[16];
    for (int i = 0; i < 16; ++i)
        link[i] = static_cast<unsigned char>(0x10 + i);
    if (session.Reset() != 1)
        return false;
    session.SetLinkKey(link, 16);
    CProperty* reply = CreateEngineMessage(kMsgLogon, ServiceSession);
    CProperty* c = nullptr;
    reply->AddProperty(c, 1);
    reply->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_UINT32, static_cast<plat::DWORD>(0x10000));
    reply->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_BOOLEAN, 0);
    CProperty* k = nullptr;
    reply->AddProperty(k, 1);
    k->SetValue(PROP_SYNTAX_BOOLEAN, 1);
    k->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_BINARY, sealed, 16, 1);
    int need = 0, enc = 0;
    const bool ok = session.ReadLogonReply(reply, need, enc) && enc == 1;
    delete reply;
    if (ok)
        session.SetEncrypted(1);
    return ok;
}

} // namespace linktest
