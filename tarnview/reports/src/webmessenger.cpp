/*
 * Publishes reports as web pages in a folder and tracks whether that is possible. CWWWMessenger
 * passes a batch to CWWWMng, which writes each report under a fixed name for its kind, so a new
 * report replaces the previous one. The result of each write goes through Delivery::ReportStatus
 * to the owner's PostEvent. Both classes work under the lock handed to Create, and GetState
 * repeats the folder check after an error.
 */
#include "reports/webmessenger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reports/optionstore.h"

namespace reports {

const char* CWWWMng::FileNameForKind(plat::DWORD kind) {
    static const char* const names[4] = {"DailyReport.htm", "WeeklyReport.htm", "MonthlyReport.htm",
                                         "UrgentReport.htm"};
    // The low two bits choose the name, so 5 gives the same file as 1, "WeeklyReport.htm". Above 7
    // the name is empty and SendReports skips the report.
    return kind > 7 ? "" : names[kind & 3];
}

int CWWWMng::Create(std::recursive_mutex* lock) {
    m_lock = lock;
    auto held = Lock();
    m_statusTime = m_clock->Now();
    m_lastError = 0;
    m_enabled = 0;
    m_folder.clear();
    return 1;
}

int CWWWMng::Open() {
    auto held = Lock();
    // Being disabled is not an error: the result is 0, but the last error is cleared.
    if (!m_enabled) {
        m_lastError = 0;
        return 0;
    }
    struct stat st {};
    if (stat(m_folder.c_str(), &st) != 0) {
        m_lastError = errno;
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        m_lastError = ENOTDIR;
        return 0;
    }
    // Creating and renaming files in a directory needs both write and search permission.
    if (access(m_folder.c_str(), W_OK | X_OK) != 0) {
        m_lastError = errno;
        return 0;
    }
    m_lastError = 0;
    return 1;
}

int CWWWMng::GetLastError() const {
    auto held = Lock();
    return m_lastError;
}

std::string CWWWMng::GetErrorText() const {
    auto held = Lock();
    if (!m_lastError)
        return "No error.";
    char buf[256];
    // The returned pointer is used, not buf, because the GNU strerror_r may return a fixed string
    // and leave the buffer alone.
    return strerror_r(m_lastError, buf, sizeof buf);
}

int CWWWMng::GetStatusText(std::string& out) const {
    auto held = Lock();
    if (m_lastError) {
        // GetErrorText takes the lock again, which the recursive mutex allows.
        std::string text = GetErrorText();
        out = "Web Error. " + (text.empty() ? std::string("Unknown error.") : text);
    } else {
        out = std::string(m_enabled ? "Enabled" : "Disabled") + " from " +
              FormatReportTime(m_statusTime, "%c") + ".";
    }
    return 1;
}

int CWWWMng::IsEnabled() const {
    auto held = Lock();
    return m_enabled;
}

std::string CWWWMng::GetFolder() const {
    auto held = Lock();
    return m_folder;
}

void CWWWMng::SetEnabled(int on) {
    auto held = Lock();
    // The time moves on a real change alone, so the status text shows since when the present
    // setting holds.
    if (on != m_enabled)
        m_statusTime = m_clock->Now();
    m_enabled = on;
}

void CWWWMng::SetFolder(const std::string& folder) {
    auto held = Lock();
    m_folder = folder;
}

int CWWWMng::LoadOptions(CRegistrySettings& settings, const std::string& name) {
    auto held = Lock();
    LoadOptionImage(settings, name, [this](plat::CArchive& ar) { Serialize(ar); });
    UpdatePage();
    return 1;
}

int CWWWMng::SaveOptions(CRegistrySettings& settings, const std::string& name) {
    auto held = Lock();
    return SaveOptionImage(settings, name, [this](plat::CArchive& ar) { Serialize(ar); });
}

void CWWWMng::Serialize(plat::CArchive& ar) {
    auto held = Lock();
    if (ar.IsStoring()) {
        ar << plat::DWORD(m_enabled == 1 ? 1 : 0) << m_folder;
        return;
    }
    // Each value is taken over after its own read succeeded. If the data ends after the switch,
    // the new switch is kept together with the old folder.
    plat::DWORD on = 0;
    ar >> on;
    if (!ar.IsOk())
        return;
    m_enabled = on == 1 ? 1 : 0;
    std::string folder;
    ar >> folder;
    if (ar.IsOk())
        m_folder = folder;
}

namespace {
// Writes the bytes to a new 0644 file beside path and renames it over path.
bool PublishFile(const std::string& path, const std::string& bytes) {
    // The temporary file shares the directory, since rename replaces a file in one step within a
    // single file system. A reader sees the old page or the complete new one.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file for its owner alone; without the wider mode a web server under
    // another user could not read it.
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        // A write may take part of the data: after 4096 of 10000 bytes the next one starts at
        // offset 4096.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    // The data is flushed before the rename, so that the final name does not point to contents
    // still unwritten after a crash.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that it runs after an earlier failure too.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}
} // namespace

// A failed file does not stop the loop. Each outcome is reported on its own, and the result is 0
// in every case.
int CWWWMng::SendReports(CReportBatch& batch) {
    auto held = Lock();
    for (int i = 0; i < batch.GetCount(); ++i) {
        std::string heading, body, p, s;
        plat::DWORD kind = 0;
        batch.Get(heading, body, p, s, kind, i);
        std::string name = FileNameForKind(kind);
        if (m_folder.empty() || name.empty())
            continue;
        std::string path = m_folder;
        // "/srv/www" and "/srv/www/" lead to the same file path.
        if (path.back() != '/')
            path += '/';
        path += name;
        // The text and one zero byte, as the published files always were.
        std::string bytes = body;
        bytes.push_back('\0');
        if (PublishFile(path, bytes))
            ReportStatus(true, "WWW report send to the file '" + path + "'");
        else
            ReportStatus(false, "Failed to send WWW report to the file '" + path + "'");
    }
    return 0;
}

// ---------------------------------------------------------------------------

CWWWMessenger::CWWWMessenger(const ReportClock& clock)
    : CEventMessenger(clock), m_web(*this, clock) {}

int CWWWMessenger::Create(std::recursive_mutex* lock, const std::string& templateDir) {
    CEventMessenger::Create(lock, KindWeb, templateDir);
    SetName("Web Messanger");
    return m_web.Create(lock);
}

// Gives 1 when disabled, 2 on an error and 0 when ready; the scheduler core sends to messengers in
// state 0. Calling Open after an error lets the messenger recover once the folder is usable again.
int CWWWMessenger::GetState(int& state) {
    auto held = Lock();
    if (!m_web.IsEnabled()) {
        state = 1;
        return 1;
    }
    if (m_web.GetLastError() != 0)
        m_web.Open();
    state = m_web.GetLastError() ? 2 : 0;
    return 1;
}

int CWWWMessenger::SendReports(CReportBatch& batch) {
    return m_web.SendReports(batch);
}

void CWWWMessenger::Delivery::ReportStatus(bool ok, const std::string& text) {
    if (m_owner.Owner())
        m_owner.Owner()->PostEvent(ok, text, "Web Messenger");
}

} // namespace reports
