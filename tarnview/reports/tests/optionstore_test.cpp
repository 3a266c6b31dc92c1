/*
 * Saves the options of the report, mail and web parts to a settings store and loads them into
 * fresh objects. Each part writes one binary value under its own name, and the stored bytes are
 * compared with the image the part itself produces. The loading objects start out with other
 * values or none, so a match can come only from the store.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/registry.h"
#include "reports/mailmessenger.h"
#include "reports/messenger.h"
#include "reports/optionstore.h"
#include "reports/webmessenger.h"
#include "reports_test_util.h"

namespace {

// Counts the page refreshes, since a load must trigger exactly one, whether or not it found a
// value.
class PagedMessenger final : public reports::CEventMessenger {
public:
    void UpdateReportPage() override { ++pageUpdates; }
    int pageUpdates = 0;
};

class PagedMail final : public reports::CMailMng {
public:
    void UpdatePage() override { ++pageUpdates; }
    int pageUpdates = 0;
};

class OptionStoreTest : public reportstest::ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        // Set before a test opens its settings, so that they are kept in the test's folder and not
        // among the user's own.
        setenv("HALVERN_CONFIG_DIR", dir.c_str(), 1);
    }
};

// Each part's image goes to "Options" under its name byte for byte and comes
// back; a missing value keeps the options; every load refreshes the page.
TEST_F(OptionStoreTest, ImagesThroughTheSettingsStore) {
    CRegistrySettings settings("tvreportstest");
    std::recursive_mutex lock;
    const std::string mailName = reports::kMailOptionsName;

    PagedMessenger report;
    report.Create(&lock, reports::CEventMessenger::KindMail, "/t");
    report.SetUrgentOptions(0x1001, "/t/Urgent.txt", 30);
    PagedMail mail;
    mail.Create(&lock);
    mail.SetEnabled(1);
    mail.SetServer("mx", "25");
    mail.SetRecipients({{"A", "a@x", 0x9, 1, "S"}});
    reports::CWWWMng web;
    web.Create(&lock);
    web.SetEnabled(1);
    web.SetFolder("/srv/www");
    ASSERT_EQ(report.SaveOptions(settings, mailName), 1);
    ASSERT_EQ(mail.SaveOptions(settings, mailName + "Mail"), 1);
    ASSERT_EQ(web.SaveOptions(settings, std::string(reports::kWebOptionsName) + "WWW"), 1);

    std::vector<plat::BYTE> stored;
    ASSERT_EQ(settings.ReadBinary("Options", reports::kMailOptionsName, &stored), 1);
    EXPECT_EQ(stored, report.SaveImage());
    // The value name is spelled out here instead of built from the constant. If the constant's
    // text changed, options saved earlier would no longer be found, and this line would show it.
    ASSERT_EQ(settings.ReadBinary("Options", "MailMessegerEventReportMail", &stored), 1);
    EXPECT_EQ(stored, reports::StoreImage([&](plat::CArchive& ar) { mail.Serialize(ar); }));

    // Another kind and folder than the saved messenger, so its default paths differ until the load
    // replaces them.
    PagedMessenger report2;
    report2.Create(&lock, reports::CEventMessenger::KindWeb, "/w");
    report2.LoadOptions(settings, mailName);
    EXPECT_EQ(report2.SaveImage(), report.SaveImage());
    EXPECT_EQ(report2.pageUpdates, 1);
    PagedMail mail2;
    mail2.Create(&lock);
    mail2.LoadOptions(settings, mailName + "Mail");
    EXPECT_EQ(mail2.GetServer(), "mx");
    EXPECT_EQ(mail2.GetRecipients().size(), 1u);
    EXPECT_EQ(mail2.IsEnabled(), 1);
    EXPECT_EQ(mail2.pageUpdates, 1);
    reports::CWWWMng web2;
    web2.Create(&lock);
    web2.LoadOptions(settings, "WWWMessegerEventReportWWW");
    EXPECT_EQ(web2.GetFolder(), "/srv/www");

    // Nothing stored under that name: the options stay, the page is refreshed.
    PagedMessenger fresh;
    fresh.Create(&lock, reports::CEventMessenger::KindWeb, "/w");
    const std::vector<plat::BYTE> defaults = fresh.SaveImage();
    // A missing value is no error: the load still returns 1.
    EXPECT_EQ(fresh.LoadOptions(settings, "NoSuchMessenger"), 1);
    EXPECT_EQ(fresh.SaveImage(), defaults);
    EXPECT_EQ(fresh.pageUpdates, 1);
}

} // namespace
