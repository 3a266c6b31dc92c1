// Cancelling a session whose server stalls: with the default time-outs a
// waiting Create ends at once, and neither Create nor Destroy waits after.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "postwell/mail.h"
#include "testing/smtp.h"

using hvtest::ScriptedSmtpServer;
using hvtest::SmtpStep;

namespace {

using Clock = std::chrono::steady_clock;
// Far below the default connect time-out (60 s) and the callers' wait (200 s),
// far above a loaded machine's thread start.
constexpr auto kBound = std::chrono::seconds(15);

int Create(CSMTPMail& mail, uint16_t port) {
    std::string h = "127.0.0.1", p = std::to_string(port);
    char* argv[] = {h.data(), p.data()};
    return mail.Create(2, argv);
}

bool WaitUntil(const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Where the server goes silent: before its greeting (Create waits), or after
// the data (a message stays pending, Destroy would send QUIT).
TEST(SmtpCancel, EndsEveryWaitWithDefaultTimeouts) {
    struct Case {
        const char* name;
        std::vector<SmtpStep> script;
        bool ready; // Create succeeds before the stall
    } cases[] = {
        {"silent greeting", {{SmtpStep::Silence}}, false},
        {"silent after data", hvtest::OneMailScript("220 hi\r\n", {{SmtpStep::Silence}}), true},
    };
    for (Case& c : cases) {
        ScriptedSmtpServer server(c.script);
        CSMTPMail mail; // default time-outs
        std::future<int> created;
        CSMTPMsg msg;
        if (c.ready) {
            ASSERT_EQ(Create(mail, server.Port()), 1) << c.name;
            msg.SetFrom("ops@example.net");
            msg.AddRecipient("x@example.net", nullptr, CSimpleMsg::RT_TO);
            msg.SetSubject("s");
            msg.SetText("t");
            ASSERT_EQ(mail.Send(&msg), 1) << c.name;
            ASSERT_TRUE(server.WaitForLine("DATA")) << c.name;
        } else {
            created = std::async(std::launch::async, [&] { return Create(mail, server.Port()); });
            ASSERT_TRUE(WaitUntil([&] { return server.Connections() >= 1; })) << c.name;
        }
        const auto start = Clock::now();
        mail.Cancel();
        if (!c.ready) {
            EXPECT_EQ(created.get(), 0) << c.name;
            EXPECT_EQ(mail.GetLastError(), 3003u) << c.name;
        }
        EXPECT_EQ(mail.IsPending(), c.ready ? 1 : 0) << c.name;
        mail.Destroy();
        EXPECT_LT(Clock::now() - start, kBound) << c.name;
        EXPECT_EQ(mail.IsPending(), 0) << c.name;
        // No QUIT after a cancel, and no new session either.
        for (const std::string& line : server.Received())
            EXPECT_NE(line, "QUIT") << c.name;
        EXPECT_EQ(Create(mail, server.Port()), 0) << c.name;
        EXPECT_EQ(mail.GetLastError(), 3003u) << c.name;
        EXPECT_LT(Clock::now() - start, kBound) << c.name;
    }
}

} // namespace
