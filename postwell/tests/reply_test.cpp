// Reply parsing and the report queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "postwell/mail.h"
#include "reply.h"

using postwell::CReplyReader;

namespace {

// One reader takes the reads in turn, so a line cut between two reads is joined by the state it
// keeps. Feed stands before "&& good", so a failed read does not stop the later ones from being
// fed, and one failure makes ok false.
std::vector<int> Parse(const std::vector<std::string>& reads, bool* ok = nullptr) {
    CReplyReader r;
    std::vector<int> codes;
    bool good = true;
    for (const auto& s : reads)
        good = r.Feed(s.data(), s.size(), [&](int c) { codes.push_back(c); }) && good;
    if (ok)
        *ok = good;
    return codes;
}

} // namespace

TEST(ReplyReader, Cases) {
    const int bad = CReplyReader::kMalformed;
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<int> codes;
    } cases[] = {
        {"split code", {"22", "0 ok\r\n"}, {220}},
        {"multi-line in two reads", {"220-a\r\n", "220 b\r\n"}, {220}},
        {"bare code", {"250\r\n"}, {250}},
        {"two replies in one read", {"250 a\r\n354 b\r\n"}, {250, 354}},
        {"short", {"5\r\n"}, {bad}},
        {"letters", {"abc def\r\n"}, {bad}},
        {"no separator", {"2500\r\n"}, {bad}},
        {"codes differ", {"250-a\r\n251 b\r\n"}, {bad}},
        {"malformed continuation ends it", {"250-a\r\nxyz\r\n250 c\r\n"}, {bad, 250}},
        {"line end split", {"221 bye\r", "\n"}, {221}},
        {"bare LF", {"250 ok\n"}, {250}},
        {"incomplete", {"250 ok"}, {}},
    };
    // In "malformed continuation ends it" the bad line closes the open 250 reply with kMalformed,
    // so "250 c" counts as a new reply. "incomplete" gives no code because its line end has not
    // come.
    for (const Case& c : cases)
        EXPECT_EQ(Parse(c.reads), c.codes) << c.name;
}

TEST(ReplyReader, CapsStopTheReader) {
    bool ok = true;
    // Parse runs before ok is read, so ok is this call's own result.
    EXPECT_TRUE(Parse({std::string(4096, 'x') + "\r\n"}, &ok).empty() || ok);
    // One byte more than the line above, and no line end: Feed must fail without waiting for one.
    Parse({std::string(4097, 'x')}, &ok);
    EXPECT_FALSE(ok);
    // Each line is only 106 bytes long, so it is the total of one unfinished reply that passes the
    // cap.
    std::string many;
    while (many.size() <= 2 * CReplyReader::kMaxReply)
        many += "250-" + std::string(100, 'y') + "\r\n";
    Parse({many, "250 end\r\n"}, &ok);
    EXPECT_FALSE(ok);
    // Many complete replies are fine: the cap is per reply.
    std::string replies;
    while (replies.size() <= 2 * CReplyReader::kMaxReply)
        replies += "250 " + std::string(100, 'z') + "\r\n";
    // A reply is 4 + 100 + 2 = 106 bytes, so the division gives the number of replies.
    EXPECT_EQ(Parse({replies}, &ok).size(), replies.size() / 106);
    EXPECT_TRUE(ok);
}

TEST(ReportQueue, KeepsOrderAndTerminatesTexts) {
    CSimpleMail mail;
    EXPECT_EQ(mail.AddReport(1, "x", 1), 0); // no queue yet
    ASSERT_EQ(mail.Create(0, nullptr), 1);
    // Longer than a report keeps: 127 characters come back, though the buffer has room for 300.
    const std::string longText(200, 'a');
    EXPECT_EQ(mail.AddReport(5003, longText.c_str(), 200), 1);
    // A null text of length 0 is taken and comes back as an empty string.
    EXPECT_EQ(mail.AddReport(0, nullptr, 0), 1);
    // The length rules, not the terminator: 3 of the 6 characters are kept, which with the
    // terminator just fill small.
    EXPECT_EQ(mail.AddReport(7, "abcdef", 3), 1);
    unsigned long code = 99;
    char buffer[300];
    ASSERT_EQ(mail.GetReport(code, buffer, sizeof buffer), 1);
    EXPECT_EQ(code, 5003u);
    EXPECT_EQ(std::string(buffer), std::string(127, 'a'));
    char small[4];
    ASSERT_EQ(mail.GetReport(code, small, sizeof small), 1);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(std::string(small), "");
    ASSERT_EQ(mail.GetReport(code, small, sizeof small), 1);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(std::string(small), "abc");
    EXPECT_EQ(mail.GetReport(code, small, sizeof small), 0);
    mail.Destroy();
    EXPECT_EQ(mail.GetReport(code, small, sizeof small), 0);
}

TEST(ReportQueue, ErrorTexts) {
    CSMTPMail mail;
    char text[128];
    ASSERT_EQ(mail.GetErrorStr(text, sizeof text, 5006), 1);
    EXPECT_STREQ(text, "Invalid recipent data");
    ASSERT_EQ(mail.GetErrorStr(text, sizeof text, 3003), 1);
    EXPECT_STREQ(text, "Connection timeout");
    // An unknown code returns 0, while 10061, which Create reports for a refused connection, has a
    // text.
    EXPECT_EQ(mail.GetErrorStr(text, sizeof text, 4242), 0);
    EXPECT_EQ(mail.GetErrorStr(text, sizeof text, 10061), 1);
}
