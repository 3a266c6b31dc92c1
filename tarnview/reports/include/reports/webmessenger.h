#pragma once
// The web messenger: publishes each report as a fixed file per kind in a
// folder ("DailyReport.htm" ...), the report text and one zero byte.
#include <string>

#include "platform/types.h"
#include "reports/messenger.h"

class CRegistrySettings;

namespace reports {

// The delivery part: settings and the folder.
class CWWWMng : public CDeliveryPart {
public:
    explicit CWWWMng(const ReportClock& clock = SystemReportClock::Get()) : m_clock(&clock) {}
    virtual ~CWWWMng() = default;

    int Create(std::recursive_mutex* lock);
    // The folder check (stat and access; the current folder is never
    // changed). 1 when enabled and the folder is a writable directory.
    int Open();
    int GetLastError() const;
    std::string GetErrorText() const;
    int GetStatusText(std::string& out) const;
    // Writes each entry to its file: a temporary in the folder, synced and
    // renamed over the name (a link planted there is replaced, never
    // followed). Result 0.
    int SendReports(CReportBatch& batch);
    virtual void ReportStatus(bool ok, const std::string& text) {
        (void)ok;
        (void)text;
    }

    int IsEnabled() const;
    std::string GetFolder() const;
    void SetEnabled(int on);
    void SetFolder(const std::string& folder);
    // Service 6's form: ids 0 flags (int: bit 0 enabled), 1 folder, 2
    // {engine error, engine status}. As CMailMng's.
    int AddOptionNodes(CProperty* parent, int index) const;
    int ReplaceOption(const CProperty* node, plat::DWORD id);

    // u32 enabled, then the folder.
    void Serialize(plat::CArchive& ar);
    // The image as a binary value of the settings' "Options" (the
    // messenger's name followed by "Mail" or "WWW"); a load refreshes the
    // page. Page hooks: nothing here; a client with pages fills them.
    int LoadOptions(CRegistrySettings& settings, const std::string& name);
    int SaveOptions(CRegistrySettings& settings, const std::string& name);
    virtual void UpdatePage() {}
    virtual void UpdatePageStatus() {}

    static const char* FileNameForKind(plat::DWORD kind);

private:
    const ReportClock* m_clock;
    int m_enabled = 0;
    std::string m_folder;
    int m_lastError = 0;
    plat::DWORD m_statusTime = 0;
};

// The web messenger of a local workspace: report part and delivery part.
class CWWWMessenger : public CEventMessenger {
public:
    explicit CWWWMessenger(const ReportClock& clock = SystemReportClock::Get());
    using CEventMessenger::Create;
    int Create(std::recursive_mutex* lock, const std::string& templateDir);
    // 1 disabled; 2 while the folder check fails (checked again at each call,
    // so that a folder that comes back is served at the next run); else 0.
    int GetState(int& state) override;
    int SendReports(CReportBatch& batch) override;
    CWWWMng& Web() { return m_web; }

private:
    class Delivery final : public CWWWMng {
    public:
        Delivery(CWWWMessenger& owner, const ReportClock& clock) : CWWWMng(clock), m_owner(owner) {}
        void ReportStatus(bool ok, const std::string& text) override;

    private:
        CWWWMessenger& m_owner;
    };
    Delivery m_web;
};

} // namespace reports
