/*
 * Builds mails from set fields, text and files, runs Format, and compares the resulting header and
 * body with exact strings. A fixed clock and a fixed time zone make the Date line and the
 * multipart boundary predictable. Most tests then take the stuffed dots off again and have
 * Python's email package parse the mail, so that the decoded parts can be compared with the input
 * byte for byte. GetHeader and GetBody are read after Format, in one test even after it has
 * failed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "mailtest.h"
#include "postwell/mail.h"

using namespace mailtest;

namespace {

constexpr time_t kJuly4 = 1720076587; // 2024-07-04 07:03:07 UTC

// Runs before each test of the fixture, so a test that changes TZ does not affect the next one.
// The clock's two values both reach the boundary: 20240704070307 in UTC, then the tick 42 padded
// to ten digits, while the Date line shows the local 09:03:07.
class FormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Central European summer time, without tz data: +0200 on that day.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // The C library takes over a changed TZ for certain only after this call.
        tzset();
    }
    // Formats m with only the file dir/name.
    void FormatFileOnly(CSMTPMsg& m, const TempDir& dir, const char* name) {
        m.SetClock(&clock);
        m.SetFrom("a@b.c");
        m.AddRecipient("x@y.z", nullptr, CSimpleMsg::RT_TO);
        m.SetSubject("b");
        m.AttachFile(dir.path().c_str(), name);
        // A failed ASSERT leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop as well.
        ASSERT_EQ(m.Format(), 1);
    }
    FixedClock clock{kJuly4, 42};
};

// A refused GetHeader gives an empty string, which then fails the caller's comparison.
std::string Header(CSMTPMsg& m) {
    char* p = nullptr;
    unsigned long n = 0;
    return m.GetHeader(p, n) ? std::string(p, n) : std::string();
}

// The body as it is sent: it begins with the blank line that ends the header, and its leading dots
// are still doubled.
std::string Body(CSMTPMsg& m) {
    char* p = nullptr;
    unsigned long n = 0;
    return m.GetBody(p, n) ? std::string(p, n) : std::string();
}

} // namespace

TEST_F(FormatTest, TextOnlyGoldenHeaderAndBody) {
    CSMTPMsg m;
    m.SetClock(&clock);
    m.SetFrom("ops@example.net");
    m.AddRecipient("jane@example.net", "Jane \"JD\" Doe", CSimpleMsg::RT_TO);
    // A display name equal to the address, or an empty one, leaves the bare address without angle
    // brackets.
    m.AddRecipient("bob@example.net", "bob@example.net", CSimpleMsg::RT_TO);
    m.AddRecipient("eve@example.net", "", CSimpleMsg::RT_TO);
    // CR and LF each become a blank, hence the two blanks after "Daily" in the expected header;
    // the rest stays part of the subject and starts no Bcc line.
    m.SetSubject("Daily\r\nBcc: evil@example.net");
    m.SetText("line one\nline two");
    ASSERT_EQ(m.Format(), 1);
    EXPECT_EQ(Header(m), "From: ops@example.net\r\n"
                         "To: \"Jane \\\"JD\\\" Doe\" <jane@example.net>, bob@example.net, "
                         "eve@example.net\r\n"
                         "Date: Thu, 04 Jul 2024 09:03:07 +0200\r\n"
                         "X_Mailer: postwell\r\n"
                         "Subject: Daily  Bcc: evil@example.net\r\n");
    // Lone LFs become CR LF, and the last line gets an end that the text did not have.
    EXPECT_EQ(Body(m), "\r\nline one\r\nline two\r\n");

    TempDir dir;
    const std::string summary = PythonCheck(Received(m), dir);
    EXPECT_EQ(summary, "defects 0\npart 0 text/plain -\n");
    EXPECT_EQ(ReadFile(dir / "part0"), "line one\nline two\n");
}

// Day, month, hour, minute and second are all below ten here, so a missing pad would show in both
// the Date line and the boundary.
TEST_F(FormatTest, DateFieldsBelowTenHaveLeadingZeros) {
    setenv("TZ", "UTC0", 1);
    tzset();
    FixedClock early{1704157384, 7}; // 2024-01-02 01:03:04 UTC
    CSMTPMsg m;
    m.SetClock(&early);
    m.SetFrom("a@b.c");
    m.AddRecipient("x@y.z", nullptr, CSimpleMsg::RT_TO);
    m.SetSubject("s");
    // An attachment is what brings a boundary into the header. The missing file makes Format fail,
    // but the header can still be read.
    m.AttachFile("/nonexistent", "x.bin");
    m.SetText("t");
    EXPECT_EQ(m.Format(), 0); // the file is missing
    EXPECT_NE(Header(m).find("Date: Tue, 02 Jan 2024 01:03:04 +0000\r\n"), std::string::npos);
    EXPECT_NE(Header(m).find("boundary=\"------HALVERN202401020103040000000007\"\r\n"),
              std::string::npos);
}

// A CR LF pair, a lone CR and a lone LF each end one line. So "plain\n\r.y" holds an empty line
// between its two texts, and ".y\r\r\n." another one. Each line that starts with a dot gets a
// second dot, because a line with a single dot would end the mail in SMTP.
TEST_F(FormatTest, EveryDotLineIsStuffedAndArrivesIntact) {
    // Every kind of line end, LF CR and CR CR LF among them.
    const std::string text = ".lead\r\n.\r\n..\r\n.x\rplain\n\r.y\r\r\n.";
    CSMTPMsg m;
    m.SetClock(&clock);
    m.SetFrom("a@b.c");
    m.AddRecipient("x@y.z", nullptr, CSimpleMsg::RT_TO);
    m.SetSubject("dots");
    m.SetText(text.c_str());
    ASSERT_EQ(m.Format(), 1);
    EXPECT_EQ(Body(m), "\r\n..lead\r\n..\r\n...\r\n..x\r\nplain\r\n\r\n..y\r\n\r\n..\r\n");
    TempDir dir;
    EXPECT_EQ(PythonCheck(Received(m), dir), "defects 0\npart 0 text/plain -\n");
    EXPECT_EQ(ReadFile(dir / "part0"), ".lead\n.\n..\n.x\nplain\n\n.y\n\n.\n");
}

// Each case spoils one field and leaves the others valid, so a refusal can be put down to that
// field. Addresses go into SMTP command lines, where a line break, a blank or an angle bracket
// would change the command.
TEST_F(FormatTest, RefusesWhatCannotBeSent) {
    struct Case {
        const char* name;
        const char* from;
        const char* rcpt;
        const char* subject;
        const char* text;
    } cases[] = {
        {"no sender", nullptr, "x@y.z", "s", "t"},
        {"sender without @", "Tarnview", "x@y.z", "s", "t"},
        {"sender with line break", "a@b.c\r\nRCPT TO: <e@f.g>", "x@y.z", "s", "t"},
        {"recipient with <", "a@b.c", "x@y.z> <e@f.g", "s", "t"},
        {"recipient with blank", "a@b.c", "x @y.z", "s", "t"},
        {"no subject", "a@b.c", "x@y.z", nullptr, "t"},
        {"nothing to send", "a@b.c", "x@y.z", "s", nullptr},
    };
    TempDir dir;
    // Folders open but cannot be read: a read error, not an empty file.
    mkdir((dir / "folder.txt").c_str(), 0700);
    // The two folders carry a text name and a binary name, so reading fails for both kinds of
    // attachment; missing.bin already fails on opening.
    mkdir((dir / "folder.bin").c_str(), 0700);
    for (const char* name : {"folder.txt", "folder.bin", "missing.bin"}) {
        CSMTPMsg m;
        m.SetClock(&clock);
        m.SetFrom("a@b.c");
        m.AddRecipient("x@y.z", nullptr, CSimpleMsg::RT_TO);
        m.SetSubject("s");
        m.AttachFile(dir.path().c_str(), name);
        EXPECT_EQ(m.Format(), 0) << name;
    }
    for (const Case& c : cases) {
        CSMTPMsg m;
        m.SetClock(&clock);
        // The case without a sender leaves SetFrom uncalled, whereas a null subject or text is
        // passed to its setter.
        if (c.from)
            m.SetFrom(c.from);
        m.AddRecipient(c.rcpt, nullptr, CSimpleMsg::RT_TO);
        m.SetSubject(c.subject);
        m.SetText(c.text);
        EXPECT_EQ(m.Format(), 0) << c.name;
    }
}

TEST_F(FormatTest, AttachmentsByTypeParsedByPython) {
    TempDir dir;
    std::string jpg;
    // The cast keeps the low eight bits. As 7 and 256 share no factor, the first 256 steps already
    // yield each byte value once.
    for (int i = 0; i < 300; ++i)
        jpg += static_cast<char>(i * 7);
    WriteFile(dir / "chart.jpg", jpg);
    WriteFile(dir / "report.htm", "<p>a</p>\n.hidden\n<p>b</p>");
    // The length is given because the data holds a zero byte, at which a plain literal would be
    // cut off.
    WriteFile(dir / "data.tar.gz", std::string("\x1f\x8b\0\x01", 4));
    WriteFile(dir / "notes.txt", std::string("bin\0ary", 7)); // 7bit by name, not by content

    CSMTPMsg m;
    m.SetClock(&clock);
    m.SetFrom("ops@example.net");
    m.AddRecipient("x@y.z", "X", CSimpleMsg::RT_TO);
    m.SetSubject("files");
    m.AttachFile(dir.path().c_str(), "chart.jpg");
    // The folder may end with a slash or not; both forms must find the file.
    m.AttachFile((dir.path() + "/").c_str(), "report.htm");
    m.AttachFile(dir.path().c_str(), "data.tar.gz");
    m.AttachFile(dir.path().c_str(), "notes.txt");
    ASSERT_EQ(m.Format(), 1);
    const std::string header = Header(m);
    EXPECT_NE(header.find("MIME-Version: 1.0\r\n"), std::string::npos);
    // Files without a text make the mail multipart/related; a text beside them makes it
    // multipart/mixed, as a later test shows.
    EXPECT_NE(header.find("Content-Type: multipart/related;\r\n boundary=\"------HALVERN"
                          "202407040703070000000042\"\r\n"),
              std::string::npos);
    const std::string body = Body(m);
    EXPECT_EQ(body.compare(0, 46, "\r\nThis is a multi-part message in MIME format."), 0);
    EXPECT_NE(
        body.find("Content-Type: image/jpeg; name=\"chart.jpg\"\r\nContent-ID: <chart.jpg>\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: inline; filename=\"chart.jpg\"\r\n\r\n"),
        std::string::npos);
    // Lines of a text file are dot-stuffed like the message text. The CR LF after the last line
    // belongs to the boundary line by the MIME rules, so Python gets the file back without an
    // added line end.
    EXPECT_NE(body.find("Content-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                        "<p>a</p>\r\n..hidden\r\n<p>b</p>\r\n--"),
              std::string::npos);
    EXPECT_NE(body.find("Content-Type: application/octet-stream; name=\"data.tar.gz\""),
              std::string::npos);
    // The zero byte in the content overrules the name: the type stays text/plain, but the encoding
    // becomes base64.
    EXPECT_NE(
        body.find("Content-Type: text/plain; name=\"notes.txt\"\r\nContent-ID: <notes.txt>\r\n"
                  "Content-Transfer-Encoding: base64\r\n"),
        std::string::npos);
    // The closing line is 45 characters: CR LF, two dashes, the 37 of the boundary, two dashes, CR
    // LF.
    EXPECT_EQ(body.substr(body.size() - 45), "\r\n--------HALVERN202407040703070000000042--\r\n");

    TempDir out;
    EXPECT_EQ(PythonCheck(Received(m), out), "defects 0\nmultipart multipart/related\n"
                                             "part 0 image/jpeg chart.jpg\n"
                                             "part 1 text/html -\n"
                                             "part 2 application/octet-stream data.tar.gz\n"
                                             "part 3 text/plain notes.txt\n");
    EXPECT_EQ(ReadFile(out / "part0"), jpg);
    EXPECT_EQ(ReadFile(out / "part1"), "<p>a</p>\n.hidden\n<p>b</p>");
    EXPECT_EQ(ReadFile(out / "part2"), std::string("\x1f\x8b\0\x01", 4));
    EXPECT_EQ(ReadFile(out / "part3"), std::string("bin\0ary", 7));
}

TEST_F(FormatTest, SevenBitFilesThatCannotGoAsTextGoAsBase64) {
    TempDir dir;
    // SMTP allows 998 characters in a line besides its CR LF. The limit holds per line, so ok.txt
    // with two such lines stays 7bit, while one line of 999 or a byte above 127 calls for base64.
    const std::string ok(998, 'a'), tooLong(999, 'b'), eightBit = "caf\xC3\xA9\n";
    WriteFile(dir / "ok.txt", ok + "\n" + ok);
    WriteFile(dir / "long.txt", tooLong);
    WriteFile(dir / "utf8.xml", eightBit);
    for (const char* name : {"ok.txt", "long.txt", "utf8.xml"}) {
        CSMTPMsg m;
        m.SetClock(&clock);
        m.SetFrom("a@b.c");
        m.AddRecipient("x@y.z", nullptr, CSimpleMsg::RT_TO);
        m.SetSubject("s");
        m.AttachFile(dir.path().c_str(), name);
        ASSERT_EQ(m.Format(), 1) << name;
        const bool text = std::string(name) == "ok.txt";
        EXPECT_EQ(Body(m).find(text ? "Content-Transfer-Encoding: 7bit"
                                    : "Content-Transfer-Encoding: base64") != std::string::npos,
                  true)
            << name;
        TempDir out;
        const std::string summary = PythonCheck(Received(m), out);
        // Compares the ten characters of "defects 0\n"; the rest of the summary differs by file.
        EXPECT_EQ(summary.compare(0, 10, "defects 0\n"), 0) << name << summary;
        EXPECT_EQ(ReadFile(out / "part0"), ReadFile(dir / name)) << name;
    }
}

TEST_F(FormatTest, TextWithAttachmentIsMixed) {
    TempDir dir;
    WriteFile(dir / "a.bin", "xyz");
    CSMTPMsg m;
    m.SetClock(&clock);
    m.SetFrom("ops@example.net");
    m.AddRecipient("x@y.z", nullptr, CSimpleMsg::RT_TO);
    m.SetSubject("mixed");
    m.SetText("hello");
    m.AttachFile(dir.path().c_str(), "a.bin");
    ASSERT_EQ(m.Format(), 1);
    EXPECT_NE(Header(m).find("Content-Type: multipart/mixed;\r\n"), std::string::npos);
    TempDir out;
    EXPECT_EQ(PythonCheck(Received(m), out), "defects 0\nmultipart multipart/mixed\n"
                                             "part 0 text/plain -\n"
                                             "part 1 application/octet-stream a.bin\n");
    // The message text gains a final line end, unlike an attached text file, which comes back
    // exactly as it was.
    EXPECT_EQ(ReadFile(out / "part0"), "hello\n");
    EXPECT_EQ(ReadFile(out / "part1"), "xyz");
}

// A line holds 72 characters, which is 54 bytes in 18 groups of three. So 54 bytes fill one line,
// 55 start a second with one padded group, and 55296 = 1024 * 54 plus one byte gives 1025 lines.
// An empty list means that just the count is compared.
TEST_F(FormatTest, Base64LineShapes) {
    struct Case {
        size_t size;
        std::vector<size_t> lines; // characters per line
    } cases[] = {{1, {4}}, {3, {4}}, {54, {72}}, {55, {72, 4}}, {55296 + 1, {}}};
    for (const Case& c : cases) {
        TempDir dir;
        std::string data(c.size, '\xAB');
        WriteFile(dir / "f.bin", data);
        CSMTPMsg m;
        ASSERT_NO_FATAL_FAILURE(FormatFileOnly(m, dir, "f.bin"));
        const std::string body = Body(m);
        const size_t start = body.find("\r\n\r\n", body.find("Content-Disposition")) + 4;
        // The last base64 line's CR LF is followed by the CR LF of the boundary line. Adding 2
        // keeps the first of them, so the loop below finds an end for the last line too and stops
        // exactly at the end of the string.
        const size_t end = body.find("\r\n\r\n--", start);
        const std::string b64 = body.substr(start, end - start + 2);
        std::vector<size_t> lines;
        for (size_t p = 0; p < b64.size();) {
            const size_t e = b64.find("\r\n", p);
            lines.push_back(e - p);
            p = e + 2;
        }
        if (!c.lines.empty()) {
            EXPECT_EQ(lines, c.lines) << c.size;
        } else {
            EXPECT_EQ(lines.size(), 1025u) << c.size; // 1024 full lines and one short
        }
        if (c.size == 1) {
            // 0xAB is 10101011: its first six bits are 42, "q", and the other two with four zero
            // bits are 48, "w"; two equals signs fill the group.
            EXPECT_EQ(b64, "qw==\r\n");
        } else if (c.size == 3) {
            EXPECT_EQ(b64, "q6ur\r\n");
        }
    }
}

// The encoder works on whole groups and lines of each read block: every byte
// value, block borders and a short last group decode to the file.
TEST_F(FormatTest, Base64DecodesToTheFileAcrossReadBlocks) {
    TempDir dir;
    // Beyond twice 55296 bytes come 56 more: one full line of 54 and a last group of two bytes,
    // which ends in one equals sign.
    std::string data(2 * 55296 + 56, '\0');
    uint32_t x = 99;
    // The first 256 bytes run through all values; the rest come from a generator with a fixed
    // seed, so each run tests the same data. The shift applies to the generated number alone.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i < 256 ? i : (x = x * 1103515245 + 12345) >> 23);
    WriteFile(dir / "f.bin", data);
    CSMTPMsg m;
    ASSERT_NO_FATAL_FAILURE(FormatFileOnly(m, dir, "f.bin"));
    TempDir out;
    EXPECT_EQ(PythonCheck(Received(m), out),
              "defects 0\nmultipart multipart/related\npart 0 application/octet-stream f.bin\n");
    // Compared as a bool, so that a mismatch does not print over 100 KB of binary data.
    EXPECT_TRUE(ReadFile(out / "part0") == data);
}
