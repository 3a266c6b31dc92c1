#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "engine/event.h"
#include "reports/mailmessenger.h"
#include "reports/reportscheduler.h"
#include "reports_test_util.h"
#include "testing/smtp.h"

using plat::DWORD;
using reports::CMailMessenger;
using reports::CReportBatch;
using reports::MailRecipient;
using reportstest::Recorder;

namespace {

class MailMessengerTest : public reportstest::ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        SSMTPTimeouts t;
        t.connect = 5000;
        t.waitRound = 5000;
        t.waitRounds = 2;
        mail = std::make_unique<CMailMessenger>(reports::SystemReportClock::Get(), t);
        mail->Create(&lock, DefaultTemplate(""));
        mail->SetOwner(&status);
        mail->Mail().SetEnabled(1);
        mail->Mail().SetRecipients(
            {{"A", "a@example.org", 0x1, 0, ""}, {"B", "b@example.org", 0xB, 1, "Custom"}});
    }
    std::recursive_mutex lock;
    std::unique_ptr<CMailMessenger> mail;
    Recorder status;
};

TEST(FormatReportFlagsTest, Letters) {
    EXPECT_EQ(reports::FormatReportFlags(0xB), "dw.u");
    EXPECT_EQ(reports::FormatReportFlags(0), "....");
}

TEST_F(MailMessengerTest, OneMailPerReportAndRecipient) {
    EXPECT_NE(mail->Mail().GetSender().find('@'), std::string::npos);
    hvtest::ScriptedSmtpServer server;
    mail->Mail().SetServer("127.0.0.1", std::to_string(server.Port()));
    CReportBatch b;
    b.Add("Daily", "d", "", "", 0);
    b.Add("", "", "", "", 3);        // urgent: B's custom subject
    b.Add("Weekly", "w", "", "", 9); // no such kind
    ASSERT_EQ(mail->SendReports(b), 1);
    EXPECT_EQ(server.Messages(), 3u);
    ASSERT_EQ(status.lines.size(), 3u);
    EXPECT_EQ(status.lines[0], "ok Mail Messenger: Mail report 'Daily' send to 'a@example.org'.");
    EXPECT_EQ(status.lines[1], "ok Mail Messenger: Mail report 'Daily' send to 'b@example.org'.");
    EXPECT_EQ(status.lines[2], "ok Mail Messenger: Mail report 'Custom' send to 'b@example.org'.");
    std::string text;
    mail->Mail().GetStatusText(text);
    EXPECT_NE(text.find("3 mail(s) send."), std::string::npos) << text;
}

// A server that is down: one failure line, and delivery at the next run.
TEST_F(MailMessengerTest, ServerDownThenBack) {
    uint16_t port = 0;
    {
        hvtest::ScriptedSmtpServer gone;
        port = gone.Port();
    }
    mail->Mail().SetServer("127.0.0.1", std::to_string(port));
    CReportBatch b;
    b.Add("Daily", "d", "", "", 0);
    EXPECT_EQ(mail->SendReports(b), 0);
    ASSERT_EQ(status.lines.size(), 1u);
    EXPECT_EQ(status.lines[0].rfind("failed Mail Messenger: Failed to connect SMTP server "
                                    "'127.0.0.1' port '" +
                                        std::to_string(port) + "'. ",
                                    0),
              0u)
        << status.lines[0];
    int state = -1;
    mail->GetState(state);
    EXPECT_EQ(state, 0); // tried again at the next run

    hvtest::ScriptedSmtpServer server;
    mail->Mail().SetServer("127.0.0.1", std::to_string(server.Port()));
    EXPECT_EQ(mail->SendReports(b), 1);
    EXPECT_EQ(server.Messages(), 2u); // A and B want daily reports
}

} // namespace

namespace {

// Closing the scheduler while the server stalls after the mail's data ends
// the wait for the session: Destroy comes back in bound.
TEST_F(MailMessengerTest, ClosingWhileServerStalls) {
    using hvtest::SmtpStep;
    hvtest::ScriptedSmtpServer server(
        hvtest::OneMailScript("220 stall\r\n", {{SmtpStep::Silence}}));
    SSMTPTimeouts t;
    t.connect = 5000;
    t.waitRound = 300;
    t.waitRounds = 2;
    reports::CReportScheduler scheduler;
    CMailMessenger stalled(reports::SystemReportClock::Get(), t);
    stalled.Create(&scheduler.Core().Lock(), DefaultTemplate(""));
    stalled.Mail().SetEnabled(1);
    stalled.Mail().SetServer("127.0.0.1", std::to_string(server.Port()));
    stalled.Mail().SetRecipients({{"A", "a@example.org", 0x8, 0, ""}});
    scheduler.AddMessenger(&stalled);
    ASSERT_EQ(scheduler.Create(false), 1);
    CProperty* e = nullptr;
    ASSERT_EQ(BuildEvent(e, 512, DWORD(time(nullptr)), 0, "m", "s"), 1);
    scheduler.OnEvent(e);
    delete e;
    ASSERT_TRUE(server.WaitForLine("DATA"));
    auto start = std::chrono::steady_clock::now();
    scheduler.Destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

} // namespace

namespace {

// An empty heading and body still make a mail: a subject by kind, one empty
// line, and a sender the server accepts as a mailbox.
TEST_F(MailMessengerTest, EmptyHeadingAndBody) {
    using hvtest::SmtpStep;
    hvtest::ScriptedSmtpServer server(hvtest::OneMailScript(
        "220 hi\r\n",
        {{SmtpStep::Send, "250 ok\r\n"}, {SmtpStep::Expect}, {SmtpStep::Send, "221 bye\r\n"}}));
    mail->Mail().SetServer("127.0.0.1", std::to_string(server.Port()));
    mail->Mail().SetRecipients({{"A", "a@example.org", 0x8, 0, ""}});
    CReportBatch b;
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
