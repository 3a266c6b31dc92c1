#pragma once
// The report manager as tarnview creates it: the scheduler with its mail and
// web messengers, and the endpoint of service 6, through which a remote
// engine's messenger options are requested, taken over and sent back.
#include <string>

#include "engine/servicehandler.h"
#include "link/connection.h"
#include "platform/types.h"
#include "reports/mailmessenger.h"
#include "reports/reportscheduler.h"
#include "reports/webmessenger.h"

namespace reports {

// Service 6 message types.
enum : plat::WORD {
    kMsgMailOptionsRequest = 26,
    kMsgMailOptions = 27,
    kMsgMailReportOptionsRequest = 28,
    kMsgMailReportOptions = 29,
    kMsgWebOptionsRequest = 30,
    kMsgWebOptions = 31,
    kMsgWebReportOptionsRequest = 32,
    kMsgWebReportOptions = 33,
};

// Main-frame messages after a reply: the page to refresh.
enum : plat::UINT {
    WM_MAIL_OPTIONS_CHANGED = 1034,
    WM_MAIL_REPORT_OPTIONS_CHANGED = 1036,
    WM_WEB_OPTIONS_CHANGED = 1037,
    WM_WEB_REPORT_OPTIONS_CHANGED = 1038,
};

// What the handler needs of the engine connection.
class ReportLink {
public:
    virtual ~ReportLink() = default;
    virtual plat::DWORD GetLinkState() const = 0;
    virtual int AdvanceState(CProperty* message) = 0;
    virtual void PostToFrame(plat::UINT message, plat::WPARAM wParam) = 0;
};

// The engine connection as a ReportLink.
class EngineReportLink final : public ReportLink {
public:
    explicit EngineReportLink(CEngineConnection& link) : m_link(link) {}
    plat::DWORD GetLinkState() const override { return m_link.GetState(); }
    int AdvanceState(CProperty* message) override { return m_link.AdvanceState(message); }
    void PostToFrame(plat::UINT message, plat::WPARAM wParam) override {
        m_link.PostToWindow(message, wParam);
    }

private:
    CEngineConnection& m_link;
};

class CClientReportScheduler : public CReportScheduler,
                               public CServiceHandler,
                               public CConnectStepHandler {
public:
    using CReportScheduler::CReportScheduler;

    // The two messengers, index 0 mail and 1 web, before Create; the
    // scheduler does not own them. The link is needed in a remote workspace.
    void SetMessengers(CMailMessenger* mail, CWWWMessenger* web);
    void SetLink(ReportLink* link) { m_pLink = link; }

    // Types 27, 29, 31, 33: the reply's children replace the options of the
    // same id, the frame is told (1034, 1036, 1037, 1038), and the connect
    // sequence moves on; a mail options reply (27) does not move it in state
    // 11, where the report options reply that follows does. Other types: 0.
    int OnMessage(plat::DWORD connectionId, CEngineSession* session, CProperty* message) override;
    int Send(plat::DWORD connectionId, CEngineSession* session, CProperty* message) override;
    int OnConnectStep(Step step) override;

    // The connect sequence: index 0 requests the mail options (26), then the
    // mail report options (28); index 1 the web's (30, 32). 0.
    int LoadRemoteMessenger(int index);
    int RequestMailOptions();
    int RequestWebOptions();
    int RequestReportOptions(int index);
    // Copies of every option node (index < 0) or of one, as type 27 or 31;
    // 0 when there is none (nothing is sent).
    int SendMailOptions(int index);
    int SendWebOptions(int index);
    // Every report option node of messenger 0 or 1 as type 29 or 33.
    int SendReportOptions(int index);

protected:
    // The shell shows the "Transaction progress" window; nothing here.
    virtual void ShowProgress(const char* text) { (void)text; }

private:
    int Request(plat::WORD type);
    CEventMessenger* Messenger(int index) const;

    CMailMessenger* m_pMail = nullptr;
    CWWWMessenger* m_pWeb = nullptr;
    ReportLink* m_pLink = nullptr;
};

} // namespace reports
