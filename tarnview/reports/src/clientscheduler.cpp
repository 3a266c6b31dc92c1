/*
 * Keeps a client's mail and web messengers in step with the options held by a remote engine. A
 * connect step sends requests for one messenger's options; the answers arrive in OnMessage, which
 * writes them into the local messenger under the core's lock, then tells the frame and moves the
 * link's connect sequence on. The Send functions go the other way and pack the local options into
 * a message for the engine. Index 0 means mail and 1 means web throughout, and either messenger
 * may be absent.
 */
#include "reports/clientscheduler.h"

#include "engine/router.h"
#include "treeval/property.h"

using plat::DWORD;
using plat::WORD;

namespace reports {

// The pointers are borrowed and may be null. With mail null, web still answers to index 1 here,
// although it is then the first one added to the core's list.
void CClientReportScheduler::SetMessengers(CMailMessenger* mail, CWWWMessenger* web) {
    m_pMail = mail;
    m_pWeb = web;
    if (mail != nullptr)
        AddMessenger(mail);
    if (web != nullptr)
        AddMessenger(web);
}

CEventMessenger* CClientReportScheduler::Messenger(int index) const {
    if (index == 0)
        return m_pMail;
    return index == 1 ? m_pWeb : nullptr;
}

// Takes ownership of message and deletes it whether or not it was handled. Returns 1 when the type
// is known and its messenger exists, else 0.
int CClientReportScheduler::OnMessage(DWORD, CEngineSession*, CProperty* message) {
    if (message == nullptr)
        return 0;
    const WORD type = GetMessageType(message);
    CEventMessenger* report = nullptr;
    int handled = 0;
    plat::UINT notice = 0;
    {
        // Held just while options are written; the block ends before the frame and the link are
        // called, so neither runs under this lock.
        std::lock_guard<std::recursive_mutex> held(Core().Lock());
        const DWORD n = message->GetPropertyArraySize();
        if (type == kMsgMailOptions && m_pMail != nullptr) {
            // Each child node names its option by its own id, so a message with one node changes
            // one option. Empty slots are skipped.
            for (DWORD i = 0; i < n; ++i)
                if (const CProperty* c = message->GetProperty(i))
                    m_pMail->Mail().ReplaceOption(c, c->GetId());
            notice = WM_MAIL_OPTIONS_CHANGED;
        } else if (type == kMsgWebOptions && m_pWeb != nullptr) {
            for (DWORD i = 0; i < n; ++i)
                if (const CProperty* c = message->GetProperty(i))
                    m_pWeb->Web().ReplaceOption(c, c->GetId());
            notice = WM_WEB_OPTIONS_CHANGED;
        } else if (type == kMsgMailReportOptions || type == kMsgWebReportOptions) {
            report = Messenger(type == kMsgMailReportOptions ? 0 : 1);
            if (report != nullptr) {
                for (DWORD i = 0; i < n; ++i)
                    if (const CProperty* c = message->GetProperty(i))
                        report->ReplaceOption(c, c->GetId());
                notice = type == kMsgMailReportOptions ? WM_MAIL_REPORT_OPTIONS_CHANGED
                                                       : WM_WEB_REPORT_OPTIONS_CHANGED;
            }
        }
        // notice doubles as the result: it stays 0 for an unknown type or an absent messenger, and
        // then nothing is posted or advanced.
        handled = notice != 0 ? 1 : 0;
    }
    if (handled && m_pLink != nullptr) {
        m_pLink->PostToFrame(notice, 0);
        // The mail step of the connect sequence ends with its report options.
        const bool options = type == kMsgMailOptions || type == kMsgWebOptions;
        // While the link is in kStateLoadingMailOptions, a kMsgMailOptions answer is applied but
        // does not advance it; the kMsgMailReportOptions answer that follows does. In other states
        // every handled message is passed on to AdvanceState.
        if (!options || m_pLink->GetLinkState() != kStateLoadingMailOptions)
            m_pLink->AdvanceState(message);
    }
    delete message;
    return handled;
}

int CClientReportScheduler::Send(DWORD connectionId, CEngineSession* session, CProperty* message) {
    return MessageRouter.Send(connectionId, session, message);
}

int CClientReportScheduler::OnConnectStep(Step step) {
    if (step == kMailOptions)
        return LoadRemoteMessenger(0);
    if (step == kWebOptions)
        return LoadRemoteMessenger(1);
    return 0;
}

int CClientReportScheduler::LoadRemoteMessenger(int index) {
    // The delivery options are requested before the report options. The mail step counts on this
    // order, because OnMessage ends it with the report options.
    if (index == 0) {
        RequestMailOptions();
        RequestReportOptions(0);
    } else if (index == 1) {
        RequestWebOptions();
        RequestReportOptions(1);
    }
    return 0;
}

int CClientReportScheduler::Request(WORD type) {
    CProperty* m = CreateEngineMessage(type, ServiceReports);
    return m != nullptr ? Send(0, nullptr, m) : 0;
}

int CClientReportScheduler::RequestMailOptions() {
    return Request(kMsgMailOptionsRequest);
}

int CClientReportScheduler::RequestWebOptions() {
    return Request(kMsgWebOptionsRequest);
}

int CClientReportScheduler::RequestReportOptions(int index) {
    // Rejected here because the choice below would turn any index other than 0 into a web request.
    if (index != 0 && index != 1)
        return 0;
    return Request(index == 0 ? kMsgMailReportOptionsRequest : kMsgWebReportOptionsRequest);
}

namespace {

// Sends m when fill put a node into it; else deletes it: 0.
template <class Fill, class Show, class Out>
int SendFilled(CProperty* m, Fill fill, Show show, Out out) {
    if (m == nullptr)
        return 0;
    // Filling comes before show, so no progress text appears when there is nothing to send. After
    // out(m) the message is not touched again.
    if (fill(m) == 0) {
        delete m;
        return 0;
    }
    show();
    return out(m);
}

} // namespace

int CClientReportScheduler::SendMailOptions(int index) {
    if (m_pMail == nullptr)
        return 0;
    return SendFilled(
        CreateEngineMessage(kMsgMailOptions, ServiceReports),
        [&](CProperty* m) { return m_pMail->Mail().AddOptionNodes(m, index); },
        [&] { ShowProgress("Updating remote engine mail messanger options..."); },
        [&](CProperty* m) { return Send(0, nullptr, m); });
}

int CClientReportScheduler::SendWebOptions(int index) {
    if (m_pWeb == nullptr)
        return 0;
    return SendFilled(
        CreateEngineMessage(kMsgWebOptions, ServiceReports),
        [&](CProperty* m) { return m_pWeb->Web().AddOptionNodes(m, index); },
        [&] { ShowProgress("Updating remote engine web messanger options..."); },
        [&](CProperty* m) { return Send(0, nullptr, m); });
}

int CClientReportScheduler::SendReportOptions(int index) {
    CEventMessenger* report = Messenger(index);
    if (report == nullptr)
        return 0;
    // Here index picks the messenger and so the message type; it is not passed to AddOptionNodes
    // as the mail and web versions do.
    return SendFilled(
        CreateEngineMessage(index == 0 ? kMsgMailReportOptions : kMsgWebReportOptions,
                            ServiceReports),
        [&](CProperty* m) { return report->AddOptionNodes(m); },
        [&] { ShowProgress("Updating remote engine event report options..."); },
        [&](CProperty* m) { return Send(0, nullptr, m); });
}

} // namespace reports
