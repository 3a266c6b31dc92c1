/*
 * Drives the mail messenger against small scripted SMTP servers on the local host. A batch of
 * reports is matched with the recipients' flags, each match becomes one mail, and the outcome
 * arrives as a status line at the messenger's owner. Most tests call SendReports directly; the
 * stall test goes through a running scheduler, because there the worker must be stuck while
 * another thread closes it. The last test needs no server: it checks the stored byte image of the
 * mail options, whole and cut.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/event.h"
#include "platform/archive.h"
#include "reports/mailmessenger.h"
#include "reports/optionstore.h"
#include "reports/reportscheduler.h"
#include "reports_test_util.h"
#include "testing/smtp.h"

using plat::DWORD;
using reports::CMailMessenger;
using reports::CReportBatch;
using reports::MailRecipient;
using reportstest::Recorder;

namespace {

// Holds a messenger that is enabled and has two recipients but no server yet; a test that sends
// must call SetServer first. The lock is declared before the messenger that points to it, so it is
// destroyed after it.
class MailMessengerTest : public reportstest::ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        SSMTPTimeouts t;
        // Shorter limits than the session's defaults, so a server that fails to answer does not
        // hold up the test for minutes.
        t.connect = 5000;
        t.waitRound = 5000;
        t.waitRounds = 2;
        mail = std::make_unique<CMailMessenger>(reports::SystemReportClock::Get(), t);
        mail->Create(&lock, DefaultTemplate(""));
        mail->SetOwner(&status);
        mail->Mail().SetEnabled(1);
        // The third value is a set of report flags: 0x1 is daily, 0xB is 1 + 2 + 8, daily, weekly
        // and urgent. The fourth set to 1 lets B's own subject be used.
        mail->Mail().SetRecipients(
            {{"A", "a@example.org", 0x1, 0, ""}, {"B", "b@example.org", 0xB, 1, "Custom"}});
    }
    std::recursive_mutex lock;
    std::unique_ptr<CMailMessenger> mail;
    Recorder status;
};

// Each flag bit has a fixed place, lowest bit first, and a clear bit leaves a dot. 0xB has bits 1,
// 2 and 8 set, so the third place stays a dot.
TEST(FormatReportFlagsTest, Letters) {
    EXPECT_EQ(reports::FormatReportFlags(0xB), "dw.u");
    EXPECT_EQ(reports::FormatReportFlags(0), "....");
}

TEST_F(MailMessengerTest, OneMailPerReportAndRecipient) {
    // No sender was set, so this is the default one, which must already look like a mailbox
    // address.
    EXPECT_NE(mail->Mail().GetSender().find('@'), std::string::npos);
    hvtest::ScriptedSmtpServer server;
    mail->Mail().SetServer("127.0.0.1", std::to_string(server.Port()));
    // The last argument is the report kind, and kind n goes to recipients with flag 1 << n. Kind 0
    // matches A and B, kind 3 (flag 8) matches only B, and kind 9 matches nobody, which makes
    // three mails. An unknown kind is skipped without making the run fail.
    CReportBatch b;
    b.Add("Daily", "d", "", "", 0);
    b.Add("", "", "", "", 3);        // urgent: B's custom subject
    b.Add("Weekly", "w", "", "", 9); // no such kind
    ASSERT_EQ(mail->SendReports(b), 1);
    EXPECT_EQ(server.Messages(), 3u);
    ASSERT_EQ(status.lines.size(), 3u);
    EXPECT_EQ(status.lines[0], "ok Mail Messenger: Mail report 'Daily' send to 'a@example.org'.");
    // B's custom subject does not replace the heading of a daily report.
    EXPECT_EQ(status.lines[1], "ok Mail Messenger: Mail report 'Daily' send to 'b@example.org'.");
    EXPECT_EQ(status.lines[2], "ok Mail Messenger: Mail report 'Custom' send to 'b@example.org'.");
    std::string text;
    mail->Mail().GetStatusText(text);
    EXPECT_NE(text.find("3 mail(s) send."), std::string::npos) << text;
}

// A server that is down: one failure line, and delivery at the next run.
TEST_F(MailMessengerTest, ServerDownThenBack) {
    // Starting a server and letting it go out of scope yields a port number on which nothing
    // should be listening.
    uint16_t port = 0;
    {
        hvtest::ScriptedSmtpServer gone;
        port = gone.Port();
    }
    mail->Mail().SetServer("127.0.0.1", std::to_string(port));
    CReportBatch b;
    b.Add("Daily", "d", "", "", 0);
    EXPECT_EQ(mail->SendReports(b), 0);
    // Two recipients wanted this report, yet a failed connection is told once for the run and not
    // once per mail.
    ASSERT_EQ(status.lines.size(), 1u);
    // rfind with position 0 can match only at the front, so the text after the last full stop may
    // vary.
    EXPECT_EQ(status.lines[0].rfind("failed Mail Messenger: Failed to connect SMTP server "
                                    "'127.0.0.1' port '" +
                                        std::to_string(port) + "'. ",
                                    0),
              0u)
        << status.lines[0];
    // Starting from -1 shows that GetState really wrote the 0.
    int state = -1;
    mail->GetState(state);
    EXPECT_EQ(state, 0); // tried again at the next run

    hvtest::ScriptedSmtpServer server;
    // The new server picks its own port, so the address is set again before the same batch is sent
    // a second time.
    mail->Mail().SetServer("127.0.0.1", std::to_string(server.Port()));
    EXPECT_EQ(mail->SendReports(b), 1);
    EXPECT_EQ(server.Messages(), 2u); // A and B want daily reports
}

} // namespace

namespace {

// Closing the scheduler while the server stalls, with the session's default
// time-outs (60 s to connect, 200 s for a caller's wait): before its greeting
// the worker waits in the session's Create, after the data in the wait for
// the queue. Destroy ends either wait and comes back in bound.
TEST_F(MailMessengerTest, ClosingWhileServerStalls) {
    using hvtest::SmtpStep;
    struct Case {
        const char* name;
        std::vector<SmtpStep> script;
        const char* seen; // the line that shows the worker waits
    } cases[] = {
        {"silent greeting", {{SmtpStep::Silence}}, nullptr},
        {"silent after data", hvtest::OneMailScript("220 stall\r\n", {{SmtpStep::Silence}}),
         "DATA"},
    };
    for (Case& c : cases) {
        hvtest::ScriptedSmtpServer server(c.script);
        // This test uses its own scheduler and messenger on the system clock, since the waits to
        // be broken off run in real time. The fixture's messenger takes no part.
        reports::CReportScheduler scheduler;
        CMailMessenger stalled(reports::SystemReportClock::Get(), SSMTPTimeouts());
        stalled.Create(&scheduler.Core().Lock(), DefaultTemplate(""));
        stalled.Mail().SetEnabled(1);
        stalled.Mail().SetServer("127.0.0.1", std::to_string(server.Port()));
        // Flag 0x8 asks for urgent reports only, so the single event below is what makes the
        // worker connect.
        stalled.Mail().SetRecipients({{"A", "a@example.org", 0x8, 0, ""}});
        scheduler.AddMessenger(&stalled);
        ASSERT_EQ(scheduler.Create(false), 1) << c.name;
        CProperty* e = nullptr;
        // Code 512 is the lowest one that counts as urgent, and with the default delay of 0 its
        // mail is due at once. The caller still owns the event after OnEvent and deletes it.
        ASSERT_EQ(BuildEvent(e, 512, DWORD(time(nullptr)), 0, "m", "s"), 1);
        scheduler.OnEvent(e);
        delete e;
        if (c.seen) {
            ASSERT_TRUE(server.WaitForLine(c.seen)) << c.name;
        } else {
            // A server that has not greeted gets no line from the client, so the open connection
            // is the only sign that the worker has arrived.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (server.Connections() < 1 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_GE(server.Connections(), 1) << c.name;
        }
        auto start = std::chrono::steady_clock::now();
        scheduler.Destroy();
        // The bound of 15 s lies well below the default 60 s and 200 s, so a pass means that
        // Destroy broke off the wait and did not sit it out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
        // A broken-off session drops the connection without a farewell, as waiting for its answer
        // would stall again.
        for (const std::string& line : server.Received())
            EXPECT_NE(line, "QUIT") << c.name;
    }
}

} // namespace

namespace {

// An empty heading and body still make a mail: a subject by kind, one empty
// line, and a sender the server accepts as a mailbox.
TEST_F(MailMessengerTest, EmptyHeadingAndBody) {
    using hvtest::SmtpStep;
    // After the mail data the server accepts with 250, expects one more line and answers it with
    // 221.
    hvtest::ScriptedSmtpServer server(hvtest::OneMailScript(
        "220 hi\r\n",
        {{SmtpStep::Send, "250 ok\r\n"}, {SmtpStep::Expect}, {SmtpStep::Send, "221 bye\r\n"}}));
    mail->Mail().SetServer("127.0.0.1", std::to_string(server.Port()));
    mail->Mail().SetRecipients({{"A", "a@example.org", 0x8, 0, ""}});
    CReportBatch b;
    // Kind 3 with no heading, and a recipient without a custom subject, leaves the name of the
    // kind as the subject.
    b.Add("", "", "", "", 3);
    ASSERT_EQ(mail->SendReports(b), 1);
    ASSERT_EQ(status.lines.size(), 1u);
    EXPECT_EQ(status.lines[0],
              "ok Mail Messenger: Mail report 'Urgent report' send to 'a@example.org'.");
    std::vector<std::string> got = server.Received();
    std::string all;
    for (const auto& l : got)
        all += l + "\n";
    EXPECT_NE(all.find("MAIL From: <" + mail->Mail().GetSender() + ">"), std::string::npos) << all;
    EXPECT_NE(all.find("Subject: Urgent report"), std::string::npos) << all;
}

} // namespace

namespace {

// Storing and loading both go through the same Serialize, so the order of fields is kept in one
// place.
std::vector<plat::BYTE> StoreMail(reports::CMailMng& m) {
    return reports::StoreImage([&m](plat::CArchive& ar) { m.Serialize(ar); });
}

void LoadMail(reports::CMailMng& m, const plat::BYTE* data, size_t size) {
    reports::LoadImageBytes([&m](plat::CArchive& ar) { m.Serialize(ar); }, data, size);
}

// The golden image; cut ones and a count beyond the bytes keep what was read;
// the port is read only after a save-password word of 1.
TEST_F(MailMessengerTest, GoldenAndCutImages) {
    mail->Mail().SetServer("mx", "25");
    mail->Mail().SetRecipients({{"A", "a@x", 0x9, 1, "S"}});
    // Numbers take four bytes, low byte first, and each string has its length in front. The
    // recipient count starts at byte 14, after the two opening words and the strings for server
    // and port.
    const std::vector<plat::BYTE> golden = {1,   0,   0, 0, 1, 0, 0, 0,   2, 'm', 'x', 2,
                                            '2', '5', 1, 0, 0, 0, 1, 'A', 3, 'a', '@', 'x',
                                            9,   0,   0, 0, 1, 0, 0, 0,   1, 'S'};
    EXPECT_EQ(StoreMail(mail->Mail()), golden);
    std::vector<plat::BYTE> many = golden;
    many[14] = 0xE8; // 1000 recipients announced, one there
    many[15] = 0x03;
    const std::vector<plat::BYTE> noPort = {1, 0, 0, 0, 0, 0, 0, 0, 2, 'm', 'x', 0, 0, 0, 0};
    // A cut at 2 falls inside the enabled word, so nothing is taken over; at 10 it splits the
    // server name, so only the enabled word is. At 18 the count has been read and the old list is
    // gone, but no recipient follows. At 25 the cut falls inside the recipient's flags, and the
    // half-read entry is dropped.
    struct {
        const std::vector<plat::BYTE>* image;
        size_t size;
        int enabled;
        std::string server, port;
        size_t recipients;
    } cases[] = {{&golden, golden.size(), 1, "mx", "25", 1},
                 {&many, many.size(), 1, "mx", "25", 1},
                 {&noPort, noPort.size(), 1, "mx", "old", 0},
                 {&golden, 2, 0, "old", "old", 2},
                 {&golden, 10, 1, "old", "old", 2},
                 {&golden, 18, 1, "mx", "25", 0},
                 {&golden, 25, 1, "mx", "25", 0}};
    for (const auto& c : cases) {
        reports::CMailMng m;
        m.Create(nullptr);
        // These values differ from the image, so a field the load did not reach can be told from
        // one it read.
        m.SetServer("old", "old");
        m.SetRecipients({{"X", "x@y", 1, 0, ""}, {"Y", "y@y", 1, 0, ""}});
        LoadMail(m, c.image->data(), c.size);
        EXPECT_EQ(m.IsEnabled(), c.enabled) << c.size;
        EXPECT_EQ(m.GetServer(), c.server) << c.size;
        EXPECT_EQ(m.GetPort(), c.port) << c.size;
        EXPECT_EQ(m.GetRecipients().size(), c.recipients) << c.size;
    }
    // The loop compares only the number of recipients; this load checks the fields of the one that
    // was read.
    std::vector<MailRecipient> back = [&] {
        reports::CMailMng m;
        m.Create(nullptr);
        LoadMail(m, golden.data(), golden.size());
        return m.GetRecipients();
    }();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name + back[0].address + back[0].subject, "Aa@xS");
    EXPECT_EQ(back[0].flags, 9u);
    EXPECT_EQ(back[0].subjectMode, 1u);
}

} // namespace
