/*
 * Delivers report batches by SMTP and keeps the server, port and recipient settings for it.
 * SendReports opens a session for the batch, queues one message per report and interested
 * recipient, waits a bounded time, then matches the delivery reports to the messages by their
 * order and closes the session. Create must come before Connect or SendReports, since it makes the
 * connection object they use. Settings and sending share one lock, which stays held for a whole
 * send. The messenger class at the end joins this delivery part to the common report part.
 */
#include "reports/mailmessenger.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <netdb.h>
#include <thread>
#include <unistd.h>

#include "reports/optionstore.h"

namespace reports {

// Bits 0 to 3 keep their letter and a clear bit becomes a dot; higher bits are ignored. Flags 5
// (bits 0 and 2) give "d.m.".
std::string FormatReportFlags(plat::DWORD flags) {
    std::string s = "dwmu";
    for (int i = 0; i < 4; ++i)
        if (!((flags >> i) & 1))
            s[size_t(i)] = '.';
    return s;
}

namespace {
std::string HostFqdn() {
    char host[256] = {};
    // The buffer is zeroed and its last byte is kept out of the call, so a name cut to fit is
    // still terminated.
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
        return "localhost";
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    std::string name = host;
    // A failed lookup is no error: the plain host name is used. The lookup is synchronous, so
    // constructing a CMailMng can wait on the resolver.
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && res->ai_canonname[0])
            name = res->ai_canonname;
        freeaddrinfo(res);
    }
    return name;
}

const char* DefaultSubject(plat::DWORD kind) {
    static const char* const subjects[4] = {"Daily report", "Weekly report", "Monthly report",
                                            "Urgent report"};
    // The low two bits of kind are the period; masking keeps the index within the four subjects,
    // so kinds 3 and 7 both give "Urgent report".
    return subjects[kind & 3];
}
} // namespace

CMailMng::CMailMng(const ReportClock& clock, const SSMTPTimeouts& timeouts)
    : m_clock(&clock), m_timeouts(timeouts), m_sender("tarnview@" + HostFqdn()) {}

int CMailMng::Create(std::recursive_mutex* lock) {
    // Set before Lock() is called, so that the rest of the setup runs under the shared lock.
    m_lock = lock;
    auto held = Lock();
    m_conn = std::make_unique<CSMTPMail>(m_timeouts);
    m_statusTime = m_clock->Now();
    m_sent = 0;
    m_enabled = 0;
    return 1;
}

int CMailMng::IsEnabled() const {
    auto held = Lock();
    return m_enabled;
}

void CMailMng::SetEnabled(int on) {
    auto held = Lock();
    // Setting the same value again must not restart the "Enabled from" time shown in the status
    // text.
    if (on == m_enabled)
        return;
    m_enabled = on;
    m_statusTime = m_clock->Now();
    if (!on)
        m_sent = 0;
}

void CMailMng::SetServer(const std::string& server, const std::string& port) {
    auto held = Lock();
    m_server = server;
    m_port = port;
}

void CMailMng::SetRecipients(const std::vector<MailRecipient>& recipients) {
    auto held = Lock();
    m_recipients = recipients;
}

std::string CMailMng::GetServer() const {
    auto held = Lock();
    return m_server;
}

std::string CMailMng::GetPort() const {
    auto held = Lock();
    return m_port;
}

// Returns a copy, so the caller can walk the list after the lock is released.
std::vector<MailRecipient> CMailMng::GetRecipients() const {
    auto held = Lock();
    return m_recipients;
}

int CMailMng::LoadOptions(CRegistrySettings& settings, const std::string& name) {
    auto held = Lock();
    LoadOptionImage(settings, name, [this](plat::CArchive& ar) { Serialize(ar); });
    UpdatePage();
    return 1;
}

int CMailMng::SaveOptions(CRegistrySettings& settings, const std::string& name) {
    auto held = Lock();
    return SaveOptionImage(settings, name, [this](plat::CArchive& ar) { Serialize(ar); });
}

// Image order: enabled, a DWORD that is stored as 1, server, port, recipient count, recipients. On
// load each field takes effect as soon as it is read, so an image cut short leaves the later
// settings as they were.
void CMailMng::Serialize(plat::CArchive& ar) {
    auto held = Lock();
    if (ar.IsStoring()) {
        ar << plat::DWORD(m_enabled == 1 ? 1 : 0) << plat::DWORD(1) << m_server << m_port
           << plat::DWORD(m_recipients.size());
        for (const MailRecipient& r : m_recipients)
            ar << r.name << r.address << r.flags << r.subjectMode << r.subject;
        return;
    }
    plat::DWORD on = 0, savePassword = 0, count = 0;
    ar >> on;
    if (!ar.IsOk())
        return;
    m_enabled = on == 1 ? 1 : 0;
    ar >> savePassword;
    std::string server, port;
    ar >> server;
    if (!ar.IsOk())
        return;
    m_server = server;
    // The port string is read only when the second DWORD is 1. With another value the reader goes
    // straight on to the count and m_port keeps its value.
    if (savePassword == 1) {
        ar >> port;
        if (!ar.IsOk())
            return;
        m_port = port;
    }
    ar >> count;
    if (!ar.IsOk())
        return;
    // Each entry is read whole before it counts; a count beyond the bytes
    // left ends at the first entry that is cut.
    std::vector<MailRecipient> recipients;
    // With a count of 1000 but bytes for two whole entries, the loop stops at the third and the
    // list becomes those two. A count of 0 empties the list.
    for (plat::DWORD i = 0; i < count; ++i) {
        MailRecipient r;
        ar >> r.name >> r.address >> r.flags >> r.subjectMode >> r.subject;
        if (!ar.IsOk())
            break;
        recipients.push_back(std::move(r));
    }
    m_recipients = std::move(recipients);
}

int CMailMng::GetLastError() const {
    auto held = Lock();
    // A disabled messenger shows no error, though m_lastError itself is kept and shows again once
    // enabled.
    return m_enabled ? int(m_lastError) : 0;
}

std::string CMailMng::GetErrorText() const {
    auto held = Lock();
    char buf[1024] = {};
    if (!m_conn || !m_conn->GetErrorStr(buf, sizeof buf, m_lastError))
        return std::string();
    return buf;
}

int CMailMng::GetStatusText(std::string& out) const {
    auto held = Lock();
    if (m_enabled && m_lastError) {
        // GetErrorText takes the lock again, which works because the mutex is recursive.
        std::string text = GetErrorText();
        out = "Mail Error. " + (text.empty() ? std::string("Unknown error.") : text);
    } else if (m_enabled) {
        out = "Enabled from " + FormatReportTime(m_statusTime, "%c") + ". " +
              std::to_string(m_sent) + " mail(s) send.";
    } else {
        out = "Disabled from " + FormatReportTime(m_statusTime, "%c") + ".";
    }
    return 1;
}

// Tries the current server and port and closes the session again, leaving the outcome in
// m_lastError. Returns what the connection's Create returned; 1 is success.
int CMailMng::Connect() {
    auto held = Lock();
    // These point into the member strings themselves, so the strings must not change during the
    // call; the held lock sees to that.
    char* argv[2] = {m_server.data(), m_port.data()};
    int result = m_conn->Create(2, argv);
    // The error is read before Destroy ends the session it belongs to.
    m_lastError = result == 1 ? 0 : m_conn->GetLastError();
    m_conn->Destroy();
    return result;
}

// Returns 0 only when the session cannot be opened. Once it is open the result is 1, and failures
// of single messages are told through ReportStatus alone.
int CMailMng::SendReports(CReportBatch& batch) {
    auto held = Lock();
    char* argv[2] = {m_server.data(), m_port.data()};
    if (m_conn->Create(2, argv) != 1) {
        m_lastError = m_conn->GetLastError();
        ReportStatus(false, "Failed to connect SMTP server '" + m_server + "' port '" + m_port +
                                "'. " + GetErrorText());
        m_conn->Destroy();
        return 0;
    }
    m_lastError = 0;
    struct Sent {
        std::unique_ptr<CSMTPMsg> msg;
        std::string subject, address;
    };
    // Keeps the messages in sending order and owns them: Send gets a raw pointer, so a message
    // must live until its report is read or the session is destroyed.
    std::deque<Sent> sent;
    for (int i = 0; i < batch.GetCount(); ++i) {
        std::string heading, body, p, s;
        plat::DWORD kind = 0;
        batch.Get(heading, body, p, s, kind, i);
        // Valid kinds are 0 to 7: a period in the low two bits and one further bit.
        if (kind > 7)
            continue;
        for (const MailRecipient& r : m_recipients) {
            // The recipient's flags have one bit per period. Kind 6 has period 2, so bit 2 is
            // tested: flags 4 receive the report, flags 3 do not.
            if (!((r.flags >> (kind & 3)) & 1))
                continue;
            std::string subject = heading;
            // A recipient's own subject replaces the heading for urgent reports alone; if it is
            // empty, the default subject below still applies.
            if ((kind & 3) == ReportUrgent && r.subjectMode == 1)
                subject = r.subject;
            // The mail library refuses empty texts; a report still goes out.
            if (subject.empty())
                subject = DefaultSubject(kind);
            Sent m{std::make_unique<CSMTPMsg>(), subject, r.address};
            m.msg->SetFrom(m_sender.c_str());
            m.msg->AddRecipient(r.address.c_str(), r.address.c_str(), CSimpleMsg::RT_TO);
            m.msg->SetSubject(subject.c_str());
            m.msg->SetText(body.empty() ? "\r\n" : body.c_str());
            m_conn->Send(m.msg.get());
            sent.push_back(std::move(m));
        }
    }
    // Wait for the session, bounded, and never past a stop.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_sendWaitMs);
    // The lock is held during this wait, so m_stop has to be set without taking it. A session
    // error also ends the wait early.
    while (m_conn->IsPending() && !m_conn->GetLastError() && !m_stop &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    unsigned long code = 0;
    char text[512];
    // Reports carry no message id here: the first report is taken for the first message sent, and
    // so on. Sending order must therefore be kept.
    while (m_conn->GetReport(code, text, sizeof text) == 1) {
        if (sent.empty()) {
            ReportStatus(false, "Too many report data.");
            continue;
        }
        Sent m = std::move(sent.front());
        sent.pop_front();
        if (code != 0) {
            ReportStatus(false, "Failed to send mail report '" + m.subject + "' to '" + m.address +
                                    "'. " + text);
        } else {
            ++m_sent;
            ReportStatus(true, "Mail report '" + m.subject + "' send to '" + m.address + "'.");
        }
    }
    m_conn->Destroy();
    // Messages left over got no report before the wait ended. With three sent and two reports
    // read, one such status is posted.
    for (size_t i = 0; i < sent.size(); ++i)
        ReportStatus(false, "Missing report data.");
    return 1;
}

// ---------------------------------------------------------------------------

CMailMessenger::CMailMessenger(const ReportClock& clock, const SSMTPTimeouts& timeouts)
    : CEventMessenger(clock), m_mail(*this, clock, timeouts) {}

int CMailMessenger::Create(std::recursive_mutex* lock, const std::string& templateDir) {
    // The base part comes first, then the delivery part with the same lock, so options and sending
    // exclude each other.
    CEventMessenger::Create(lock, KindMail, templateDir);
    SetName("Mail Messanger");
    return m_mail.Create(lock);
}

int CMailMessenger::GetState(int& state) {
    // 0 is enabled and 1 disabled. Connection errors do not change the state; they show in the
    // status text.
    state = m_mail.IsEnabled() ? 0 : 1;
    return 1;
}

} // namespace reports
