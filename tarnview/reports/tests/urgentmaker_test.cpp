/*
 * Checks how collected urgent events are turned into a subject and a text from a template. Entries
 * gather between Start and Clear, and writing a report reads them without using them up, so the
 * caller decides when to drop them. Several tests prefill both outputs with a marker to see
 * whether a write left them alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "reports/urgentmaker.h"
#include "reports_test_util.h"

using reports::CUrgentEventReportMaker;
using reportstest::kStart;

namespace {

class UrgentMakerTest : public reportstest::ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        clock.now = kStart;
    }
    // Start has to come before the entries, since it drops whatever was collected.
    void AddThree(CUrgentEventReportMaker& m) {
        m.Start(kStart, 30);
        m.AddEntry("alpha", "Critical", "t1");
        m.AddEntry("beta", "Warning", "t2");
        m.AddEntry("gamma", "Critical", "t3");
    }
    reportstest::FixedClock clock;
};

TEST_F(UrgentMakerTest, CollectionAndDueTime) {
    CUrgentEventReportMaker m(clock);
    EXPECT_EQ(m.IsPending(), 0);
    m.Start(kStart, 30);
    EXPECT_EQ(m.IsPending(), 1);
    // Due is inclusive: with a 30 s delay, 29 s is too early and exactly 30 s is enough.
    EXPECT_EQ(m.IsDue(kStart + 29), 0);
    EXPECT_EQ(m.IsDue(kStart + 30), 1);
    m.AddEntry("a", "Critical", "t");
    m.Start(kStart + 100, 0); // a new collection drops the old entries
    EXPECT_EQ(m.GetEntryCount(), 0);
    EXPECT_EQ(m.IsDue(kStart + 100), 1);
    m.AddEntry("a", "Critical", "t");
    m.Clear();
    EXPECT_EQ(m.IsPending(), 0);
    EXPECT_EQ(m.GetEntryCount(), 0);
}

TEST_F(UrgentMakerTest, TemplateSizeLimitKeepsEntries) {
    CUrgentEventReportMaker m(clock);
    AddThree(m);
    std::string head = "#SubjectBegin#s#SubjectEnd#";
    struct {
        const char* name;
        size_t size;
        int result;
    } cases[] = {{"fits.txt", 655359, 1}, {"big.txt", 655360, 0}, {"empty.txt", 0, 0}};
    for (const auto& c : cases) {
        // Pads the 27-byte subject part with x to the exact file size: 655359 bytes are accepted,
        // 655360 are not, and an empty file fails too. There are no text tags, so even the
        // successful case leaves the text as it was.
        std::string bytes = c.size ? head + std::string(c.size - head.size(), 'x') : "";
        std::string subject = "<old>", text = "<old>";
        EXPECT_EQ(m.WriteReport(Write(c.name, bytes), subject, text), c.result) << c.name;
        EXPECT_EQ(subject, c.result ? "s" : "<old>") << c.name;
        EXPECT_EQ(text, "<old>") << c.name;
    }
    std::string subject = "<old>", text = "<old>";
    EXPECT_EQ(m.WriteReport(dir + "/missing.txt", subject, text), 0);
    EXPECT_EQ(m.WriteReport(dir, subject, text), 0); // a folder cannot be read
    // After one successful and four failed writes, all three entries are still pending.
    EXPECT_EQ(m.GetEntryCount(), 3);
    EXPECT_EQ(m.IsPending(), 1);
}

struct UrgentCase {
    const char* what;
    std::string tmpl;
    bool entries;
    std::string subject, text;
};

TEST_F(UrgentMakerTest, TemplateTable) {
    const std::string kOld = "<untouched>";
    // Blanks and line ends around a block or row are trimmed. Without a list each occurrence of a
    // tag takes the next entry, so two source tags show alpha and beta, and gamma finds no place.
    // A list row is repeated per entry and each tag in it is filled once, which leaves the second
    // time tag as it stands; with no entries the row disappears and the text around it remains.
    const UrgentCase cases[] = {
        {"two source tags, three entries", "#TextBegin# 1:#Source# 2:#Source# #TextEnd#", true,
         kOld, "1:alpha 2:beta"},
        {"no list: tags filled in turn",
         "#TextBegin##Source#/#Event#/#Time# #Source#/#Event#/#Time##TextEnd#", true, kOld,
         "alpha/Critical/t1 beta/Warning/t2"},
        {"row with two time tags",
         "#TextBegin#H\n#ListBegin# #Source# #Time# #Time#\n#ListEnd#T"
         "#TextEnd#",
         true, kOld, "H\nalpha t1 #Time#beta t2 #Time#gamma t3 #Time#T"},
        {"current date only in the subject",
         "#SubjectBegin# At #CurrentDate# #CurrentTime# #SubjectEnd#"
         "#TextBegin##CurrentDate# #ReportType# #OK##TextEnd#",
         true, "At 03/05/24 14:37:00", "#CurrentDate# #ReportType# #OK#"},
        {"no entries with list tags", "#TextBegin#Head #ListBegin#row#ListEnd# tail#TextEnd#",
         false, kOld, "Head  tail"},
        {"no text tags", "#SubjectBegin#s#SubjectEnd#", true, "s", kOld},
    };
    for (const UrgentCase& c : cases) {
        CUrgentEventReportMaker m(clock);
        if (c.entries)
            AddThree(m);
        std::string subject = kOld, text = kOld;
        EXPECT_EQ(m.WriteReportText(c.tmpl, false, subject, text), 1) << c.what;
        EXPECT_EQ(subject, c.subject) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
}

// A source name is outside input: an HTML report shows it as text.
TEST_F(UrgentMakerTest, HtmlTemplateEscapesEntries) {
    CUrgentEventReportMaker m(clock);
    m.Start(kStart, 0);
    m.AddEntry("<b>x</b> & \"y\" 'z'", "Critical", "t<1>");
    const std::string tmpl = "#SubjectBegin#S#SubjectEnd##TextBegin#"
                             "#ListBegin#<td>#Source#</td><td>#Time#</td>#ListEnd##TextEnd#";
    std::string subject, html, text;
    // The file name decides on escaping: u.Html counts as HTML despite the capital H, while the
    // same template as u.txt gives the names unchanged.
    ASSERT_EQ(m.WriteReport(Write("u.Html", tmpl), subject, html), 1);
    EXPECT_EQ(html, "<td>&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot; &#39;z&#39;</td>"
                    "<td>t&lt;1&gt;</td>");
    ASSERT_EQ(m.WriteReport(Write("u.txt", tmpl), subject, text), 1);
    EXPECT_EQ(text, "<td><b>x</b> & \"y\" 'z'</td><td>t<1></td>");
}

TEST_F(UrgentMakerTest, DefaultTemplatesLeaveNoTag) {
    for (const char* name : {"UrgentTemplate.txt", "UrgentTemplate.htm"}) {
        CUrgentEventReportMaker m(clock);
        AddThree(m);
        std::string subject, text;
        ASSERT_EQ(m.WriteReport(DefaultTemplate(name), subject, text), 1) << name;
        EXPECT_EQ(subject, "Tarnview urgent events 03/05/24 14:37:00");
        // A leftover tag would show as '#'. The entries must hold no single quote, since its HTML
        // escape contains that sign as well.
        EXPECT_EQ(text.find('#'), std::string::npos) << text;
        EXPECT_NE(text.find("gamma"), std::string::npos) << text;
    }
}

} // namespace
