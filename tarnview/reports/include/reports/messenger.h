#pragma once
// The report side shared by the mail and the web messenger: which reports
// are on, their templates and options words, and the urgent collection.
#include <mutex>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/types.h"
#include "reports/reportbatch.h"
#include "reports/reportclock.h"
#include "reports/urgentmaker.h"
#include "treeval/property.h"

class CRegistrySettings;

namespace reports {

// Where messengers post their status lines (the scheduler).
class ReportStatusPoster {
public:
    // ok gives an event of code 32, otherwise 512.
    virtual int PostEvent(bool ok, const std::string& text, const std::string& source) = 0;

protected:
    virtual ~ReportStatusPoster() = default;
};

// Report type bits of the options.
enum : plat::DWORD {
    ReportOnDaily = 1,
    ReportOnWeekly = 2,
    ReportOnMonthly = 4,
    ReportOnUrgent = 8
};

struct MessengerReportOptions {
    plat::DWORD types = 0;
    plat::DWORD dailyWord = 0;
    std::string dailyTemplate;
    plat::DWORD weeklyMonthlyWord = 0;
    std::string weeklyMonthlyTemplate;
    plat::DWORD urgentWord = 0;
    std::string urgentTemplate;
    plat::DWORD urgentDelay = 0;
};

// The scheduler's lock as a messenger's parts take it: none before Create
// gave it.
class CSchedulerLocked {
protected:
    std::unique_lock<std::recursive_mutex> Lock() const {
        return m_lock ? std::unique_lock<std::recursive_mutex>(*m_lock)
                      : std::unique_lock<std::recursive_mutex>();
    }

    std::recursive_mutex* m_lock = nullptr;
};

// What the mail and the web delivery parts share: the remote engine's error
// and status of that delivery (a remote workspace shows them in place of its
// own), carried in service 6 as the node {engine error, engine status}.
class CDeliveryPart : protected CSchedulerLocked {
public:
    plat::DWORD GetEngineError() const;
    std::string GetEngineStatus() const;
    void SetEngineError(plat::DWORD code);
    void SetEngineStatus(const std::string& text);

protected:
    // With the lock held: appends that node with the id to parent / takes
    // over the values of such a node (one missing or of another type keeps
    // its value).
    bool AddEngineNode(CProperty* parent, plat::DWORD id) const;
    void ReplaceEngineNode(const CProperty* node);

private:
    plat::DWORD m_engineError = 0;
    std::string m_engineStatus;
};

class CEventMessenger : protected CSchedulerLocked {
public:
    enum { KindMail = 0, KindWeb = 1 };

    explicit CEventMessenger(const ReportClock& clock = SystemReportClock::Get());
    virtual ~CEventMessenger() = default;

    // The number of pending urgent events, 0 when the event was not taken.
    virtual int AddUrgentEvent(const CProperty* event);
    // 0 while an open collection is not due yet; otherwise 1 (after sending,
    // or after a failure that keeps the collection for the next try).
    virtual int SendUrgentReport();
    // Stores the lock and kind and applies the defaults with templates from
    // templateDir.
    virtual int Create(std::recursive_mutex* lock, int kind, const std::string& templateDir);
    // 0: enabled and no error; 1 disabled; 2 the delivery reports an error.
    virtual int GetState(int& state) {
        (void)state;
        return 0;
    }
    virtual int SendReports(CReportBatch& batch) {
        (void)batch;
        return 0;
    }
    void SetDefaultTemplates(const std::string& templateDir);
    // Asks a delivery that may wait on a peer to give up (closing); any thread.
    virtual void Stop() {}

    void SetOwner(ReportStatusPoster* owner) { m_owner = owner; }
    ReportStatusPoster* Owner() const { return m_owner; }
    void SetName(const std::string& name) { m_name = name; }
    const std::string& GetName() const { return m_name; }
    int GetKind() const { return m_kind; }

    int SetReportEnabled(int on, plat::DWORD bit);
    int IsReportEnabled(int& on, plat::DWORD bit) const;
    int SetDailyEnabled(int on) { return SetReportEnabled(on, ReportOnDaily); }
    int SetWeeklyEnabled(int on) { return SetReportEnabled(on, ReportOnWeekly); }
    int SetMonthlyEnabled(int on) { return SetReportEnabled(on, ReportOnMonthly); }
    int SetUrgentEnabled(int on) { return SetReportEnabled(on, ReportOnUrgent); }
    int IsDailyEnabled(int& on) const { return IsReportEnabled(on, ReportOnDaily); }
    int IsWeeklyEnabled(int& on) const { return IsReportEnabled(on, ReportOnWeekly); }
    int IsMonthlyEnabled(int& on) const { return IsReportEnabled(on, ReportOnMonthly); }
    int IsUrgentEnabled(int& on) const { return IsReportEnabled(on, ReportOnUrgent); }
    int SetDailyOptions(plat::DWORD word, const std::string& path);
    int SetWeeklyMonthlyOptions(plat::DWORD word, const std::string& path);
    int SetUrgentOptions(plat::DWORD word, const std::string& path, plat::DWORD delay);
    int GetDailyOptions(plat::DWORD& word, std::string& path) const;
    int GetWeeklyMonthlyOptions(plat::DWORD& word, std::string& path) const;
    int GetUrgentOptions(plat::DWORD& word, std::string& path, plat::DWORD& delay) const;

    // The option image: four u32 on-flags (daily, weekly, monthly, urgent),
    // then word and template of daily, weekly/monthly and urgent, then the
    // u32 urgent delay. Loading turns a type on exactly when its flag is 1
    // and stops at the first field that cannot be read, keeping the fields
    // before it.
    virtual void Serialize(plat::CArchive& ar);
    std::vector<plat::BYTE> SaveImage();
    void LoadImage(const plat::BYTE* data, size_t size);
    // The image as the binary value `name` of the settings' "Options"; a
    // missing value keeps the options. The report page is refreshed after
    // every load. 1, or 0 when a save could not be written.
    int LoadOptions(CRegistrySettings& settings, const std::string& name);
    int SaveOptions(CRegistrySettings& settings, const std::string& name);
    // Page hooks: nothing here; a client with pages fills them.
    virtual void UpdateReportPage() {}

    // The options as the remote engine exchanges them (service 6): nodes
    // with ids 0-3, 0 the report-type bits (int), 1 and 2 {word, template}
    // of daily and weekly/monthly, 3 {word, template, delay} of urgent.
    // Appends a copy of every node to the parent (auto-deleted with it);
    // the number appended.
    int AddOptionNodes(CProperty* parent) const;
    // Takes over the values of a node of that id (another id changes
    // nothing); a value missing or of another type keeps the option. 1.
    int ReplaceOption(const CProperty* node, plat::DWORD id);

    CUrgentEventReportMaker& UrgentMaker() { return m_urgent; }

protected:
    const ReportClock* m_clock;
    ReportStatusPoster* m_owner = nullptr;
    std::string m_name;
    int m_kind = KindMail;
    bool m_created = false;
    MessengerReportOptions m_options;
    CUrgentEventReportMaker m_urgent;
};

// Class index of urgent events, by ranges of the level.
int UrgentClassIndex(plat::DWORD code);
// "OK", "Unknown", "Informational", "Warning", "Critical".
const char* ReportClassName(int classIndex);

} // namespace reports
