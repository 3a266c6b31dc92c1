#pragma once
// The remote half of the client's options manager (service 3): the engine's
// options requested during the connect sequence and taken over, and applied
// sections sent back to the engine.
#include "engine/servicehandler.h"
#include "link/connection.h"
#include "platform/types.h"

class COptionsMng;

inline constexpr plat::WORD kMsgOptionsRequest = 24;
inline constexpr plat::WORD kMsgOptions = 25;
// Service 2: the engine saves its workspace (and answers with type 23).
inline constexpr plat::WORD kMsgSaveWorkspace = 21;

class CRemoteOptions : public CServiceHandler, public CConnectStepHandler {
public:
    CRemoteOptions(COptionsMng& store, CEngineConnection& link) : m_Store(store), m_Link(link) {}

    // Type 25 only: of its first three children, each with id 0-2 (the
    // sections the engine keeps; 3 stays local) replaces its section with a
    // copy and posts 1031 with the id; then the connect sequence moves on.
    int OnMessage(plat::DWORD connectionId, CEngineSession* session, CProperty* message) override;
    int Send(plat::DWORD connectionId, CEngineSession* session, CProperty* message) override;
    int OnConnectStep(Step step) override;

    int RequestEngineOptions();
    // Sends a copy of one section (0-2), or of sections 0-2 when negative,
    // as type 25, showing "Updating remote engine options...".
    int SendOptions(int section);
    // The engine General page's "Save": the map service's request that the
    // engine save its workspace now, showing "Saving remote engine
    // workspace...".
    int SaveRemoteWorkspace();

    // The shell shows the transaction progress window; the base shows
    // nothing.
    virtual void ShowProgress(const char* text);

private:
    COptionsMng& m_Store;
    CEngineConnection& m_Link;
};
