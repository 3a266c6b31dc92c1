// Service 6: the messengers' options as nodes, the remote engine's replies
// taken over, and the requests and option sets sent through the router.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/optionsmng.h"
#include "engine/router.h"
#include "link/remoteoptions.h"
#include "link_doubles.h"
#include "testing/fakeengine.h"
#include "reports/clientscheduler.h"
#include "reports_test_util.h"
#include "treeval/property.h"

using plat::DWORD;
using reports::CClientReportScheduler;
using reports::MailRecipient;

namespace {

// Stands in for the engine connection: records what goes out.
class Outbox final : public CServiceHandler {
public:
    // The type and child count are noted before the delete, because the handler owns the message
    // and nothing of it may be read afterwards.
    int Send(DWORD, CEngineSession*, CProperty* message) override {
        sent.push_back({GetMessageType(message), message->GetPropertyArraySize()});
        delete message;
        return 1;
    }
    // Type and number of child nodes are enough to tell a bare request, such as {26, 0}, from a
    // full option set, such as {27, 5}.
    struct Item {
        plat::WORD type;
        DWORD children;
        bool operator==(const Item& o) const { return type == o.type && children == o.children; }
    };
    std::vector<Item> sent;
};

// Replaces the link to the connection: a test sets the state the scheduler will see, then reads
// back which messages moved the sequence on and what was posted to the frame.
class FakeLink final : public reports::ReportLink {
public:
    DWORD GetLinkState() const override { return state; }
    int AdvanceState(CProperty* message) override {
        advanced.push_back(GetMessageType(message));
        return 1;
    }
    void PostToFrame(plat::UINT message, plat::WPARAM) override { posted.push_back(message); }
    DWORD state = 10;
    std::vector<plat::WORD> advanced;
    std::vector<plat::UINT> posted;
};

// Collects the progress texts that the scheduler would otherwise show, in the order of the calls.
class Scheduler final : public CClientReportScheduler {
public:
    std::vector<std::string> progress;

protected:
    void ShowProgress(const char* text) override { progress.push_back(text); }
};

class ClientSchedulerTest : public reportstest::ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        // Both messengers take the lock of the scheduler core, as they would in use, so that
        // options and reports are guarded by the same mutex.
        mail.Create(&scheduler.Core().Lock(), DefaultTemplate(""));
        web.Create(&scheduler.Core().Lock(), DefaultTemplate(""));
        scheduler.SetMessengers(&mail, &web);
        scheduler.SetLink(&link);
        // With the outbox as session handler, whatever the scheduler sends through the router ends
        // up in outbox.sent.
        ASSERT_EQ(MessageRouter.SetHandler(ServiceSession, &outbox), 1);
    }
    void TearDown() override {
        // The router outlives the fixture, so its pointer to the outbox is cleared before the
        // outbox is destroyed.
        MessageRouter.SetHandler(ServiceSession, nullptr);
        scheduler.Destroy();
        ReportsTest::TearDown();
    }
    Scheduler scheduler;
    reports::CMailMessenger mail;
    reports::CWWWMessenger web;
    FakeLink link;
    Outbox outbox;
};

// One message carrying the nodes another messenger's options give.
CProperty* Reply(plat::WORD type, const std::function<int(CProperty*)>& fill) {
    // The result of fill is not checked here; a test that depends on the nodes has to check the
    // message itself.
    CProperty* m = CreateEngineMessage(type, ServiceReports);
    fill(m);
    return m;
}

// Every option travels: a second client that takes the nodes over has the
// same options as the first.
TEST_F(ClientSchedulerTest, OptionNodesCarryEveryValue) {
    reports::CMailMessenger from;
    reports::CWWWMessenger fromWeb;
    // The sending messengers have a lock of their own and are not attached to the scheduler, so
    // the messages are the sole way for their values to reach mail and web.
    std::recursive_mutex lock;
    from.Create(&lock, DefaultTemplate(""));
    fromWeb.Create(&lock, DefaultTemplate(""));
    from.SetDailyEnabled(0);
    from.SetUrgentOptions(0x1F00, "/t/urgent.txt", 30);
    from.SetDailyOptions(0x301, "/t/daily.txt");
    from.SetWeeklyMonthlyOptions(0x2, "/t/wm.htm");
    from.Mail().SetEnabled(1);
    from.Mail().SetServer("10.0.0.1", "smtp");
    // The fields are name, address, flags, subject mode and subject. The two recipients differ in
    // each of them, so a mixed-up order or a lost field shows.
    from.Mail().SetRecipients({{"A", "a@x", 0x9, 1, "S"}, {"B", "b@x", 0x2, 0, ""}});
    from.Mail().SetEngineError(5002);
    from.Mail().SetEngineStatus("Mail Error.");
    fromWeb.Web().SetEnabled(1);
    fromWeb.Web().SetFolder("/srv/www/");
    fromWeb.Web().SetEngineError(2);
    fromWeb.Web().SetEngineStatus("gone");

    // Passing -1 asks for all option nodes at once, which for mail are five.
    CProperty* m = Reply(reports::kMsgMailOptions,
                         [&](CProperty* p) { return from.Mail().AddOptionNodes(p, -1); });
    ASSERT_EQ(m->GetPropertyArraySize(), 5u);
    // The node at position 3 is the recipient list. It holds the count as its own value and one
    // child per recipient, so both must be 2.
    const CProperty* list = m->GetProperty(3);
    DWORD count = 0;
    ASSERT_EQ(list->GetValue(PROP_SYNTAX_UINT32, count), 1);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list->GetPropertyArraySize(), 2u);
    EXPECT_EQ(scheduler.OnMessage(0, nullptr, m), 1);
    EXPECT_EQ(scheduler.OnMessage(0, nullptr,
                                  Reply(reports::kMsgMailReportOptions,
                                        [&](CProperty* p) { return from.AddOptionNodes(p); })),
              1);
    EXPECT_EQ(scheduler.OnMessage(
                  0, nullptr,
                  Reply(reports::kMsgWebOptions,
                        [&](CProperty* p) { return fromWeb.Web().AddOptionNodes(p, -1); })),
              1);

    // Equal images show that the saved options match as a whole; the single checks that follow
    // tell which value is wrong when they do not.
    EXPECT_EQ(mail.SaveImage(), from.SaveImage());
    EXPECT_EQ(mail.Mail().IsEnabled(), 1);
    EXPECT_EQ(mail.Mail().GetServer(), "10.0.0.1");
    EXPECT_EQ(mail.Mail().GetPort(), "smtp");
    const std::vector<MailRecipient> got = mail.Mail().GetRecipients();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].address, "a@x");
    EXPECT_EQ(got[0].flags, 0x9u);
    EXPECT_EQ(got[0].subjectMode, 1u);
    EXPECT_EQ(got[0].subject, "S");
    EXPECT_EQ(got[1].name, "B");
    EXPECT_EQ(mail.Mail().GetEngineError(), 5002u);
    EXPECT_EQ(mail.Mail().GetEngineStatus(), "Mail Error.");
    EXPECT_EQ(web.Web().IsEnabled(), 1);
    EXPECT_EQ(web.Web().GetFolder(), "/srv/www/");
    EXPECT_EQ(web.Web().GetEngineError(), 2u);
    EXPECT_EQ(web.Web().GetEngineStatus(), "gone");
    // The web messenger's report options were not part of it.
    plat::DWORD word = 0;
    std::string path;
    // For the web messenger just the web options were sent, so its daily template must still be
    // the default set by Create.
    web.GetDailyOptions(word, path);
    EXPECT_EQ(path, DefaultTemplate("DWMTemplate.htm"));
}

// A node of another type, a missing value or an unknown id keeps the option;
// a recipient with a value missing is left out.
TEST_F(ClientSchedulerTest, DamagedNodesKeepTheOptions) {
    // Known values are set first, so that a kept option can be told from one that was overwritten
    // or cleared.
    mail.Mail().SetServer("mx", "25");
    mail.Mail().SetRecipients({{"A", "a@x", 1, 0, ""}});
    CProperty* m = CreateEngineMessage(reports::kMsgMailOptions, ServiceReports);
    CProperty* c = nullptr;
    // Node 1 is the server. A number in place of text must be ignored, which leaves "mx" in force.
    m->AddProperty(c, 2, 1);
    c->SetValue(PROP_SYNTAX_UINT32, DWORD(7)); // server as a number
    c = nullptr;
    m->AddProperty(c, 2, 9); // no such option
    c->SetValue(PROP_SYNTAX_OCTETS, "x");
    // Node 3 is the recipient list. It gets no count value here, unlike the one AddOptionNodes
    // builds, so the recipients have to be found from the child nodes.
    CProperty* list = nullptr;
    m->AddProperty(list, 2, 3);
    for (int i = 0; i < 2; ++i) {
        CProperty* r = nullptr;
        list->AddProperty(r, 2, DWORD(i));
        const char* texts[] = {"N", "n@x"};
        // Children 0 and 1 carry name and address as text; 2 and 3 carry flags and subject mode as
        // numbers, and 4 the subject.
        for (DWORD k = 0; k < 2; ++k) {
            CProperty* v = nullptr;
            r->AddProperty(v, 2, k);
            v->SetValue(PROP_SYNTAX_OCTETS, texts[k]);
        }
        if (i == 0) { // the second recipient lacks its flags and subject
            for (DWORD k = 2; k < 4; ++k) {
                CProperty* v = nullptr;
                r->AddProperty(v, 2, k);
                v->SetValue(PROP_SYNTAX_UINT32, DWORD(8));
            }
            CProperty* v = nullptr;
            r->AddProperty(v, 2, 4);
            v->SetValue(PROP_SYNTAX_OCTETS, "");
        }
    }
    EXPECT_EQ(scheduler.OnMessage(0, nullptr, m), 1);
    EXPECT_EQ(mail.Mail().GetServer(), "mx");
    const auto got = mail.Mail().GetRecipients();
    // The received list replaces the old one: a@x is gone, the incomplete second recipient is left
    // out, and the complete one remains with flags 8.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, "n@x");
    EXPECT_EQ(got[0].flags, 8u);
}

// Each reply type: handled, the frame told, and the connect sequence moved
// on, except a mail options reply in state 11.
TEST_F(ClientSchedulerTest, RepliesByTypeAndState) {
    // Types 27 and 29 answer for mail and mail reports, 31 and 33 for web and web reports. In
    // state 11 neither 27 nor 31 moves the sequence, while 27 in state 14 and 31 in state 12 do.
    // Types 24 and 26 are not replies for this scheduler and give 0 without any effect.
    struct Case {
        plat::WORD type;
        DWORD state;
        int result;
        plat::UINT posted; // 0: none
        bool advances;
    } cases[] = {
        {27, 11, 1, reports::WM_MAIL_OPTIONS_CHANGED, false},
        {29, 11, 1, reports::WM_MAIL_REPORT_OPTIONS_CHANGED, true},
        {31, 12, 1, reports::WM_WEB_OPTIONS_CHANGED, true},
        {33, 12, 1, reports::WM_WEB_REPORT_OPTIONS_CHANGED, true},
        {27, 14, 1, reports::WM_MAIL_OPTIONS_CHANGED, true}, // an applied page's answer
        {31, 11, 1, reports::WM_WEB_OPTIONS_CHANGED, false},
        {26, 14, 0, 0, false},
        {24, 11, 0, 0, false},
    };
    for (const Case& c : cases) {
        // A fresh link empties both records, so each case is judged alone. The state is set
        // afterwards because the assignment resets it to 10. The scheduler's pointer stays valid,
        // as the object keeps its address.
        link = FakeLink();
        link.state = c.state;
        // The messages carry no option nodes; type and link state alone decide the outcome.
        EXPECT_EQ(scheduler.OnMessage(0, nullptr, CreateEngineMessage(c.type, ServiceReports)),
                  c.result)
            << c.type;
        EXPECT_EQ(link.posted,
                  c.posted ? std::vector<plat::UINT>{c.posted} : std::vector<plat::UINT>{})
            << c.type;
        EXPECT_EQ(link.advanced,
                  c.advances ? std::vector<plat::WORD>{c.type} : std::vector<plat::WORD>{})
            << c.type;
    }
}

// Requests in the connect sequence, and option sets with their progress text.
TEST_F(ClientSchedulerTest, RequestsAndOptionSets) {
    using Item = Outbox::Item;
    // The steps return 0 although requests go out. Together the three calls give four messages
    // without child nodes, one for each set of options.
    EXPECT_EQ(scheduler.OnConnectStep(CConnectStepHandler::kMailOptions), 0);
    EXPECT_EQ(scheduler.OnConnectStep(CConnectStepHandler::kWebOptions), 0);
    EXPECT_EQ(scheduler.OnConnectStep(CConnectStepHandler::kMapData), 0);
    EXPECT_EQ(outbox.sent, (std::vector<Item>{{26, 0}, {28, 0}, {30, 0}, {32, 0}}));
    // Emptied so that the next comparison covers the option sets alone.
    outbox.sent.clear();

    // With -1 the whole set goes out, five nodes for mail and three for web; with a node number
    // the message holds that single node.
    EXPECT_EQ(scheduler.SendMailOptions(-1), 1);
    EXPECT_EQ(scheduler.SendMailOptions(2), 1);
    EXPECT_EQ(scheduler.SendMailOptions(5), 0); // no such node: nothing goes
    EXPECT_EQ(scheduler.SendWebOptions(-1), 1);
    // The argument picks the messenger: 0 sends the mail report options as type 29, 1 the web ones
    // as type 33, and 2 names neither and is refused.
    EXPECT_EQ(scheduler.SendReportOptions(0), 1);
    EXPECT_EQ(scheduler.SendReportOptions(1), 1);
    EXPECT_EQ(scheduler.SendReportOptions(2), 0);
    // Seven calls leave five messages and five progress texts, since a refused call neither sends
    // nor shows anything.
    EXPECT_EQ(outbox.sent, (std::vector<Item>{{27, 5}, {27, 1}, {31, 3}, {29, 4}, {33, 4}}));
    EXPECT_EQ(scheduler.progress,
              (std::vector<std::string>{"Updating remote engine mail messanger options...",
                                        "Updating remote engine mail messanger options...",
                                        "Updating remote engine web messanger options...",
                                        "Updating remote engine event report options...",
                                        "Updating remote engine event report options..."}));

    // Without a connection the router deletes them: 0.
    MessageRouter.SetHandler(ServiceSession, nullptr);
    EXPECT_EQ(scheduler.SendWebOptions(-1), 0);
    EXPECT_EQ(scheduler.RequestMailOptions(), 0);
}

// The real connect sequence against the test engine, with this scheduler as
// service 6: it asks for both messengers' options, and the sequence reaches
// Ready through its replies (the mail options reply in state 11 does not
// move it; the report options reply does).
TEST_F(ClientSchedulerTest, ConnectSequenceThroughService6) {
    // The outbox steps aside, because the real connection takes over the session service below.
    MessageRouter.SetHandler(ServiceSession, nullptr);
    hvtest::FakeEngineOptions o;
    // Fills two different 16-byte keys. The link key is given to the connection as well, since
    // both ends need the same one.
    for (int i = 0; i < 16; ++i) {
        o.linkKey[i] = static_cast<uint8_t>(0x10 + i);
        o.sessionKey[i] = static_cast<uint8_t>(i);
    }
    hvtest::FakeEngine engine(o);
    COptionsMng options;
    CEngineConnection connection;
    CRemoteOptions remoteOptions(options, connection);
    // Indexed by service number, so that doubles[1] and doubles[2] stand in for services 1 and 2.
    linktest::StepDouble doubles[3];
    for (DWORD s : {1u, 2u}) {
        doubles[s].link = &connection;
        doubles[s].service = s;
        MessageRouter.SetHandler(s, &doubles[s]);
    }
    // Ties the scheduler to the real connection in place of the fake link, so that its replies
    // move the actual sequence on.
    reports::EngineReportLink reportLink(connection);
    scheduler.SetLink(&reportLink);
    // All handlers are registered before the connection is created, so that no early message finds
    // its service without a receiver.
    MessageRouter.SetHandler(ServiceOptions, &remoteOptions);
    MessageRouter.SetHandler(ServiceReports, &scheduler);
    MessageRouter.SetHandler(ServiceSession, &connection);
    connection.SetOptionsManager(&options);
    connection.SetLinkKey(o.linkKey, 16);
    // The engine has to run before SetHost, which takes the port from it.
    ASSERT_TRUE(engine.Start());
    connection.SetHost("127.0.0.1", engine.Port());
    ASSERT_EQ(connection.Create(), 1);
    // The limit of 60 seconds turns a stuck sequence into a failed test instead of a hang, and the
    // steady clock keeps it independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (connection.GetState() != kStateReady && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Checked again because the loop also ends when the time is up; the engine's own failure text
    // is printed with it.
    EXPECT_EQ(connection.GetState(), DWORD(kStateReady)) << engine.Failure();
    EXPECT_EQ(engine.Failure(), "");
    // The connection is ended while the engine and the handlers it may still call exist.
    connection.Destroy();
    engine.Stop();
    // Several handlers are local to this test, and the router must not keep pointers to them after
    // it returns.
    for (DWORD s = 1; s <= 6; ++s)
        MessageRouter.SetHandler(s, nullptr);
    // reportLink ends with this test, but TearDown still calls Destroy on the scheduler, so the
    // scheduler gets the fixture's link back.
    scheduler.SetLink(&link);
}

} // namespace
