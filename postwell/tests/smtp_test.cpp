// The SMTP session against aiosmtpd and against a scripted server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailtest.h"
#include "postwell/mail.h"
#include "testing/smtp.h"

using hvtest::ScriptedSmtpServer;
using hvtest::SmtpSink;
using hvtest::SmtpStep;
using namespace mailtest;

namespace {

// One entry taken from the queue, with its own copy of the text, since Reports reuses a single
// buffer for all of them.
struct Report {
    unsigned long code;
    std::string text;
};

// Waits until nothing is pending (generously: a loaded machine).
bool WaitIdle(CSMTPMail& mail, int timeoutMs = 60000) {
    // The steady clock keeps the limit right when the system time is changed. A timeout gives
    // false, which callers assert on, so they do not go on to read a half-filled queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (mail.IsPending()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Empties the queue: GetReport removes what it returns, and 0 ends the loop. A second call
// therefore sees only reports added since the first, which the refusal test relies on for its last
// message.
std::vector<Report> Reports(CSMTPMail& mail) {
    std::vector<Report> out;
    unsigned long code = 0;
    char text[128];
    while (mail.GetReport(code, text, sizeof text))
        out.push_back({code, text});
    return out;
}

// A null from or to leaves that part out, which is how the tests make messages that cannot be sent
// (5007 without a sender, 5006 without a recipient). The caller owns the message and keeps it
// while the session still has it pending.
std::unique_ptr<CSMTPMsg> Msg(const char* from, const char* to, const char* subject,
                              const char* text = "hello") {
    auto m = std::make_unique<CSMTPMsg>();
    if (from)
        m->SetFrom(from);
    if (to)
        m->AddRecipient(to, nullptr, CSimpleMsg::RT_TO);
    m->SetSubject(subject);
    m->SetText(text);
    return m;
}

// Create wants writable strings, so the arguments are copied into locals that last for the call.
// The port is passed on as text, which lets tests try service names, numbers out of range and the
// empty string.
int Create(CSMTPMail& mail, const std::string& host, const std::string& port) {
    std::string h = host, p = port;
    char* argv[] = {h.data(), p.data()};
    return mail.Create(2, argv);
}

// Short limits for servers that stall on purpose. The connect limit must stay well under the 4000
// pause of the late greeting test, or Create would still be waiting when that greeting comes.
SSMTPTimeouts Quick() {
    SSMTPTimeouts t;
    t.connect = 1500;
    t.command = 1500;
    t.waitRound = 20000;
    t.waitRounds = 3;
    return t;
}

} // namespace

TEST(SmtpSink, ThreeMessagesInOrderAndQuit) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Ok()) << sink.Error();
    CSMTPMail mail;
    ASSERT_EQ(Create(mail, "127.0.0.1", std::to_string(sink.Port())), 1) << mail.GetLastError();
    std::vector<std::unique_ptr<CSMTPMsg>> msgs;
    // The text has lines that begin with dots, one of them a lone dot, which would end the data
    // early in SMTP if it were sent as it stands. Doubling the dots must keep the message whole
    // and not run into the next one.
    for (int i = 0; i < 3; ++i) {
        msgs.push_back(Msg("ops@example.net", "one@example.net",
                           ("report " + std::to_string(i)).c_str(), ".\n..\n.x\nend"));
        msgs.back()->AddRecipient("two@example.net", "Two", CSimpleMsg::RT_TO);
        EXPECT_EQ(mail.Send(msgs.back().get()), 1);
    }
    ASSERT_TRUE(WaitIdle(mail));
    const auto reports = Reports(mail);
    ASSERT_EQ(reports.size(), 3u);
    for (const Report& r : reports) {
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(r.text, "");
    }
    // The reports show what the client knows; the sink's events come by their own way, so the test
    // waits for them before it reads the list.
    ASSERT_TRUE(sink.WaitFor("message", 3));
    // Destroy is what sends QUIT, so it has to come before the wait for that event.
    mail.Destroy();
    ASSERT_TRUE(sink.WaitFor("quit", 1));

    std::vector<std::string> got;
    for (const auto& e : sink.Events()) {
        // HELO must give an address literal in brackets; the address itself is left open.
        if (e.kind == "helo") {
            EXPECT_EQ(e.helo.front(), '[');
            EXPECT_EQ(e.helo.back(), ']');
        }
        if (e.kind != "message")
            continue;
        EXPECT_EQ(e.from, "ops@example.net");
        EXPECT_EQ(e.rcpts, (std::vector<std::string>{"one@example.net", "two@example.net"}));
        got.push_back(e.data);
    }
    // Asserted, not expected, because the loop below indexes got up to 2.
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i], Received(*msgs[i])); // what Format made, the dots stripped
        TempDir dir;
        // Python's parser gives a second opinion on the message and writes the decoded part to
        // dir. The text was set without a final line end, so part0 has one newline more than what
        // was passed to Msg.
        EXPECT_EQ(PythonCheck(got[i], dir), "defects 0\npart 0 text/plain -\n");
        EXPECT_EQ(ReadFile(dir / "part0"), ".\n..\n.x\nend\n");
    }
}

TEST(SmtpSink, EachRefusalIsReportedAndTheNextMessageGoesThrough) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Ok()) << sink.Error();
    CSMTPMail mail;
    ASSERT_EQ(Create(mail, "127.0.0.1", std::to_string(sink.Port())), 1);
    struct Case {
        std::unique_ptr<CSMTPMsg> bad;
        unsigned long code;
    };
    // The sink refuses on the address or on the text, at the stage named in the subject. A refused
    // recipient gives 5005, a refusal of MAIL or of the data gives 5003, and the last two messages
    // lack a part they need.
    std::vector<Case> cases;
    cases.push_back({Msg("ops@example.net", "nouser@example.net", "rcpt 550"), 5005});
    cases.push_back({Msg("later@example.net", "a@example.net", "mail 451"), 5003});
    cases.push_back({Msg("ops@example.net", "a@example.net", "data 554", "X-Reject: yes"), 5003});
    cases.push_back({Msg("ops@example.net", nullptr, "no recipient"), 5006});
    cases.push_back({Msg(nullptr, "a@example.net", "no sender"), 5007});
    std::vector<std::unique_ptr<CSMTPMsg>> good;
    for (Case& c : cases) {
        // The result is not checked because it depends on timing: an unsendable message fails in
        // Send when nothing is pending, but is taken when others are still under way. The report
        // comes in both cases.
        mail.Send(c.bad.get());
        good.push_back(Msg("ops@example.net", "ok@example.net", "after"));
        mail.Send(good.back().get());
    }
    ASSERT_TRUE(WaitIdle(mail));
    const auto reports = Reports(mail);
    // Bad and good messages alternate, so report 2i belongs to case i and 2i + 1 to the good
    // message after it: five cases make ten reports.
    ASSERT_EQ(reports.size(), 2 * cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(reports[2 * i].code, cases[i].code) << i;
        EXPECT_NE(reports[2 * i].text, "") << i;
        EXPECT_EQ(reports[2 * i + 1].code, 0u) << i;
    }
    EXPECT_TRUE(sink.WaitFor("message", cases.size()));
    // Refused messages are told through reports only; the session's own error stays 0. Compare the
    // scripted tests, where a lost connection sets it.
    EXPECT_EQ(mail.GetLastError(), 0u);

    // With nothing pending, a message that cannot go fails in Send itself.
    auto unsendable = Msg(nullptr, "a@example.net", "no sender");
    EXPECT_EQ(mail.Send(unsendable.get()), 0);
    EXPECT_EQ(mail.IsPending(), 0);
    // The earlier reports were drained above, so this one comes from the failed Send: a return of
    // 0 here still leaves a report.
    const auto last = Reports(mail);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].code, 5007u);
}

TEST(SmtpSink, PortsAndRefusedConnection) {
    CSMTPMail mail;
    // Zero, a number above 65535, an unknown service name and an empty string must all end in
    // 3001, the same error as a missing port argument below. The same object is used throughout,
    // so a failed Create must leave it fit for another.
    for (const char* port : {"0", "70000", "no-such-service", ""}) {
        EXPECT_EQ(Create(mail, "127.0.0.1", port), 0) << port;
        EXPECT_EQ(mail.GetLastError(), 3001u) << port;
    }
    char one[] = "127.0.0.1";
    char* argv[] = {one};
    EXPECT_EQ(mail.Create(1, argv), 0);
    EXPECT_EQ(mail.GetLastError(), 3001u);

    // Nothing listens on a port just freed.
    uint16_t port;
    {
        // The server is there only to be given a port; leaving the block destroys it and frees the
        // port. The script does not matter, as nobody connects.
        ScriptedSmtpServer s(std::vector<SmtpStep>{{SmtpStep::Close}});
        port = s.Port();
    }
    EXPECT_EQ(Create(mail, "127.0.0.1", std::to_string(port)), 0);
    EXPECT_EQ(mail.GetLastError(), 10061u);
    EXPECT_EQ(Create(mail, "localhost", "25"), 0); // no name look-up
    EXPECT_EQ(mail.GetLastError(), 10049u);
    auto m = Msg("a@b.c", "d@e.f", "s");
    EXPECT_EQ(mail.Send(m.get()), 0); // idle: nothing queued
    EXPECT_EQ(mail.IsPending(), 0);

    // Kept at the end because GTEST_SKIP leaves the test: the checks above have run by then,
    // whoever runs it.
    if (geteuid() != 0)
        GTEST_SKIP() << "the smtp service port needs root";
    SmtpSink sink25(false, 25);
    if (!sink25.Ok())
        GTEST_SKIP() << "port 25 is taken: " << sink25.Error();
    // The service name must lead to port 25, where the sink listens.
    EXPECT_EQ(Create(mail, "127.0.0.1", "smtp"), 1) << mail.GetLastError();
}

// Two messages are sent so that the refusal of the first is shown not to stall the second: each
// ends with its own 5003 report, and WaitIdle would fail on a hang.
TEST(SmtpSink, AuthOnlyServerFailsEachMessageWithoutHanging) {
    SmtpSink sink(true);
    ASSERT_TRUE(sink.Ok()) << sink.Error();
    CSMTPMail mail;
    ASSERT_EQ(Create(mail, "127.0.0.1", std::to_string(sink.Port())), 1);
    auto a = Msg("ops@example.net", "x@example.net", "a");
    auto b = Msg("ops@example.net", "y@example.net", "b");
    mail.Send(a.get());
    mail.Send(b.get());
    ASSERT_TRUE(WaitIdle(mail));
    const auto reports = Reports(mail);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, 5003u);
    EXPECT_EQ(reports[1].code, 5003u);
}

// ------------------------------------------------------------------ scripted

namespace {

// Completes a greeting with the HELO exchange: one command line is read, whatever it says, and
// answered with 250. The vector is taken by value, so it can be extended and returned.
std::vector<SmtpStep> Greet(std::vector<SmtpStep> greeting) {
    greeting.push_back({SmtpStep::Expect});
    greeting.push_back({SmtpStep::Send, "250 hello\r\n"});
    return greeting;
}

} // namespace

// The pauses make the pieces arrive as separate reads. The cuts fall inside the code, between the
// lines of a multi-line reply, and between CR and LF; Create must succeed only once the final line
// is complete.
TEST(SmtpScripted, SplitAndMultiLineGreetings) {
    const std::vector<std::vector<SmtpStep>> scripts = {
        Greet({{SmtpStep::Send, "22"}, {SmtpStep::Pause, "", 150}, {SmtpStep::Send, "0 ok\r\n"}}),
        Greet({{SmtpStep::Send, "220-first\r\n"},
               {SmtpStep::Pause, "", 150},
               {SmtpStep::Send, "220 second\r\n"}}),
        Greet({{SmtpStep::Send, "220-a\r\n220-b\r\n220 c\r"},
               {SmtpStep::Pause, "", 100},
               {SmtpStep::Send, "\n"}}),
    };
    for (size_t i = 0; i < scripts.size(); ++i) {
        ScriptedSmtpServer server(scripts[i]);
        CSMTPMail mail(Quick());
        EXPECT_EQ(Create(mail, "127.0.0.1", std::to_string(server.Port())), 1)
            << i << " " << mail.GetLastError();
        mail.Destroy();
        EXPECT_TRUE(server.WaitForLine("QUIT")) << i;
        const auto got = server.Received();
        ASSERT_FALSE(got.empty()) << i;
        // Only the first six characters are compared, since the address after the bracket depends
        // on the machine.
        EXPECT_EQ(got[0].compare(0, 6, "HELO ["), 0) << got[0];
    }
}

TEST(SmtpScripted, BadGreetingsFailCreate) {
    struct Case {
        const char* name;
        std::vector<SmtpStep> script;
        unsigned long error;
    };
    // Rows that end in Silence keep the connection open, so their 5001 must come from the reply
    // itself and not from a close, which gives 10054. The 1 MiB row checks that a line without an
    // end is given up as malformed instead of being collected until the time limit, which would
    // give 3003.
    const Case cases[] = {
        {"short reply", {{SmtpStep::Send, "5\r\n"}, {SmtpStep::Silence}}, 5001},
        {"refused", {{SmtpStep::Send, "554 go away\r\n"}, {SmtpStep::Silence}}, 5001},
        {"silence", {{SmtpStep::Silence}}, 3003},
        {"1 MiB without CR LF",
         {{SmtpStep::Send, std::string(1 << 20, 'x')}, {SmtpStep::Silence}},
         5001},
        {"HELO refused", Greet({{SmtpStep::Send, "220 ok\r\n"}}), 0},
        {"closed at once", {{SmtpStep::Close}}, 10054},
    };
    for (const Case& c : cases) {
        // Copied because the table is const and one row gets another script: Greet would accept
        // the HELO, so for "HELO refused" the whole script is replaced by one that answers 501.
        std::vector<SmtpStep> script = c.script;
        if (std::string(c.name) == "HELO refused")
            script = {{SmtpStep::Send, "220 ok\r\n"},
                      {SmtpStep::Expect},
                      {SmtpStep::Send, "501 who?\r\n"},
                      {SmtpStep::Silence}};
        ScriptedSmtpServer server(script);
        CSMTPMail mail(Quick());
        EXPECT_EQ(Create(mail, "127.0.0.1", std::to_string(server.Port())), 0) << c.name;
        // An error of 0 in the table stands for 5003, and only the HELO row has it.
        EXPECT_EQ(mail.GetLastError(), c.error ? c.error : 5003u) << c.name;
    }
}

TEST(SmtpScripted, CloseAfterMailAndStallAfterDataEndEveryMessage) {
    const std::vector<SmtpStep> hello = {
        {SmtpStep::Send, "220 ok\r\n"}, {SmtpStep::Expect}, {SmtpStep::Send, "250 hi\r\n"}};
    struct Case {
        const char* name;
        std::vector<SmtpStep> rest;
        unsigned long code;
    } cases[] = {
        {"close after MAIL", {{SmtpStep::Expect}, {SmtpStep::Close}}, 10054},
        {"stall after DATA",
         {{SmtpStep::Expect},
          {SmtpStep::Send, "250 ok\r\n"},
          {SmtpStep::Expect},
          {SmtpStep::Send, "250 ok\r\n"},
          {SmtpStep::Expect},
          {SmtpStep::Send, "354 go\r\n"},
          {SmtpStep::Data},
          {SmtpStep::Silence}},
         10060},
    };
    for (Case& c : cases) {
        // The server first completes a good greeting and HELO, so that Create succeeds and the
        // failure falls in the middle of a message.
        std::vector<SmtpStep> script = hello;
        script.insert(script.end(), c.rest.begin(), c.rest.end());
        ScriptedSmtpServer server(script);
        CSMTPMail mail(Quick());
        ASSERT_EQ(Create(mail, "127.0.0.1", std::to_string(server.Port())), 1) << c.name;
        auto a = Msg("ops@example.net", "x@example.net", "a");
        auto b = Msg("ops@example.net", "y@example.net", "b");
        ASSERT_EQ(mail.Send(a.get()), 1) << c.name;
        // On a slow machine the server's close can end the session before the
        // second message is handed over; it is then refused at once and gets
        // no report. Every message taken gets exactly one.
        const size_t taken = 1 + (mail.Send(b.get()) == 1 ? 1 : 0);
        ASSERT_TRUE(WaitIdle(mail)) << c.name;
        const auto reports = Reports(mail);
        ASSERT_EQ(reports.size(), taken) << c.name;
        // The failure ends the session, so a second message that was taken but not begun ends with
        // the same code as the first. Nothing taken may be left without a report, or WaitIdle
        // would time out.
        for (const auto& r : reports)
            EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(mail.GetLastError(), c.code) << c.name;
        EXPECT_EQ(mail.Send(a.get()), 0) << c.name; // the session is over
        const auto got = server.Received();
        // got[0] is the HELO, so the first message's MAIL is got[1]. Only the stalled script reads
        // further: RCPT, DATA and the data itself make five entries.
        ASSERT_GE(got.size(), 2u) << c.name;
        EXPECT_EQ(got[1], "MAIL From: <ops@example.net>") << c.name;
        if (c.code == 10060) {
            ASSERT_GE(got.size(), 5u);
            EXPECT_EQ(got[2], "RCPT TO: <x@example.net>");
            EXPECT_EQ(got[3], "DATA");
            EXPECT_EQ(got[4], Received(*a)); // the message as Format made it
        }
    }
}

TEST(SmtpScripted, LateGreetingAfterCreateGaveUpIsNeverAnswered) {
    // The pause of 4000 outlasts the connect limit of 1500 from Quick, so Create gives up with
    // 3003 before the greeting is sent.
    ScriptedSmtpServer late({{SmtpStep::Pause, "", 4000},
                             {SmtpStep::Send, "220 late\r\n"},
                             {SmtpStep::Expect},
                             {SmtpStep::Send, "250 hi\r\n"}});
    ScriptedSmtpServer ready; // accept-all
    CSMTPMail mail(Quick());
    EXPECT_EQ(Create(mail, "127.0.0.1", std::to_string(late.Port())), 0);
    EXPECT_EQ(mail.GetLastError(), 3003u);
    // The next Create waits for its own outcome, and the first server never
    // hears a HELO.
    EXPECT_EQ(Create(mail, "127.0.0.1", std::to_string(ready.Port())), 1);
    // A message through the second session shows that nothing left over from the first attempt
    // disturbs it: exactly one report, with code 0.
    auto m = Msg("ops@example.net", "x@example.net", "a");
    EXPECT_EQ(mail.Send(m.get()), 1);
    ASSERT_TRUE(WaitIdle(mail));
    const auto reports = Reports(mail);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 0u);
    // The late server's script ends when its read finds the connection closed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (late.Finished() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The script must have ended before Received is read; an empty list earlier could just mean
    // that the HELO had not arrived yet.
    EXPECT_EQ(late.Finished(), 1);
    EXPECT_TRUE(late.Received().empty());
}

// Messages larger than one write go out in pieces: each arrives whole and in
// order, also when the server answers before the end of the data.
TEST(SmtpScripted, LargeMessagesArriveWholeEvenAfterAnEarlyReply) {
    TempDir dir;
    // Not a multiple of three, so the last group of a base64 encoding is a partial one and a lost
    // tail would show.
    std::string bytes(1000003, '\0');
    // A simple generator with a fixed seed: unsigned arithmetic wraps, so each run makes the same
    // bytes. The shift takes high bits, because the low bits of such a generator repeat after
    // short periods, and repeating data could hide pieces that arrive in the wrong order.
    uint32_t x = 12345;
    for (char& c : bytes)
        c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
    WriteFile(dir / "big.bin", bytes);
    WriteFile(dir / "bigger.bin", bytes + bytes + bytes + bytes + bytes + bytes);
    // The replies to MAIL, RCPT and DATA. What follows the 354 differs between the messages and is
    // added after it.
    const std::vector<SmtpStep> transaction = {{SmtpStep::Expect}, {SmtpStep::Send, "250 ok\r\n"},
                                               {SmtpStep::Expect}, {SmtpStep::Send, "250 ok\r\n"},
                                               {SmtpStep::Expect}, {SmtpStep::Send, "354 go\r\n"}};
    std::vector<SmtpStep> script = {
        {SmtpStep::Send, "220 ok\r\n"}, {SmtpStep::Expect}, {SmtpStep::Send, "250 hi\r\n"}};
    auto add = [&](std::vector<SmtpStep> steps) {
        script.insert(script.end(), steps.begin(), steps.end());
    };
    add(transaction);
    add({{SmtpStep::Data}, {SmtpStep::Send, "250 ok\r\n"}});
    add(transaction); // refused before its data has all arrived
    // The refusal goes out while the client is still writing. The server then reads the data to
    // its end and expects one more command, so the client has to finish the data it began before
    // it sends RSET; otherwise the RSET would be swallowed as message text.
    add({{SmtpStep::Send, "552 too much\r\n"},
         {SmtpStep::Pause, "", 300},
         {SmtpStep::Data},
         {SmtpStep::Expect},
         {SmtpStep::Send, "250 reset\r\n"}});
    add(transaction);
    add({{SmtpStep::Data}, {SmtpStep::Send, "250 ok\r\n"}});
    ScriptedSmtpServer server(script);

    // Several megabytes wait in the socket before the RSET: its reply may be
    // slow to come on a loaded machine (or under a sanitizer).
    SSMTPTimeouts timeouts = Quick();
    timeouts.command = 60000;
    CSMTPMail mail(timeouts);
    ASSERT_EQ(Create(mail, "127.0.0.1", std::to_string(server.Port())), 1);
    std::vector<std::unique_ptr<CSMTPMsg>> msgs;
    for (const char* subject : {"one", "two", "three"}) {
        msgs.push_back(Msg("ops@example.net", "x@example.net", subject));
        // The second one more than the socket buffers hold.
        msgs.back()->AttachFile(dir.path().c_str(), msgs.size() == 2 ? "bigger.bin" : "big.bin");
        ASSERT_EQ(mail.Send(msgs.back().get()), 1);
    }
    // The session is asserted idle first, so all three reports are in and the server has answered
    // each message.
    ASSERT_TRUE(WaitIdle(mail));
    const auto reports = Reports(mail);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].code, 0u);
    EXPECT_EQ(reports[1].code, 5003u);
    EXPECT_EQ(reports[2].code, 0u);
    const auto got = server.Received();
    // The entries are HELO at 0, the first message at 1 to 4, the second at 5 to 8, RSET at 9 and
    // the third at 10 to 13.
    ASSERT_EQ(got.size(), 14u); // HELO, 3 x (MAIL RCPT DATA data), RSET after the second
    EXPECT_EQ(got[9], "RSET");
    for (int i : {0, 1, 2}) {
        // The data is the fourth entry of a message: 4 and 8 for the first two, and 13 for the
        // third because RSET shifts it by one.
        const std::string& arrived = got[i == 2 ? 13 : 4 + 4 * i];
        const std::string sent = Received(*msgs[i]);
        // At four characters for three bytes, 1000003 bytes make 1333340 characters, so a text
        // above this bound holds the whole attachment and the comparison below is not one of two
        // short strings.
        ASSERT_GT(sent.size(), 1300000u);
        EXPECT_EQ(arrived.size(), sent.size()) << "message " << i;
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes; the sizes above
        // give the first hint.
        EXPECT_TRUE(arrived == sent) << "message " << i;
    }
}
