/*
 * Checks the option image of the event messenger and its choice of urgent events. Three small
 * helpers build the expected bytes by hand, independently of the code under test. The images are
 * then compared with SaveImage or fed to LoadImage, whole, cut short or with a false length. The
 * last test offers events of various codes and watches how many stay pending.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/event.h"
#include "reports/messenger.h"
#include "reports_test_util.h"

using plat::BYTE;
using plat::DWORD;
using reports::CEventMessenger;

namespace {

class MessengerTest : public reportstest::ReportsTest {};

// Low byte first: 0x1001 becomes 01 10 00 00.
std::vector<BYTE> U32(DWORD v) {
    return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
}
// Below 255 the length is one byte; from 255 on it is 0xFF and two bytes, low byte first. A length
// of 300 gives FF 2C 01, and longer strings must still fit 16 bits.
std::vector<BYTE> Str(const std::string& s) {
    std::vector<BYTE> out;
    if (s.size() < 255) {
        out.push_back(BYTE(s.size()));
    } else {
        out = {0xFF, BYTE(s.size()), BYTE(s.size() >> 8)};
    }
    out.insert(out.end(), s.begin(), s.end());
    return out;
}
std::vector<BYTE> Cat(std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(MessengerTest, DefaultsAndGoldenImage) {
    CEventMessenger mail, web;
    std::recursive_mutex lock;
    // One folder ends in a slash and the other does not; both must give paths with a single slash.
    // The kind decides between .txt and .htm templates.
    mail.Create(&lock, CEventMessenger::KindMail, "/t");
    web.Create(&lock, CEventMessenger::KindWeb, "/t/");
    // Four on/off words come first, then the option word and path for the daily report, a second
    // such pair, and the urgent pair followed by its delay.
    const std::vector<BYTE> golden =
        Cat({U32(1), U32(1), U32(1), U32(1), U32(0xFFFFFFFF), Str("/t/DWMTemplate.txt"),
             U32(0xFFFFFFFF), Str("/t/DWMTemplate.txt"), U32(0x1001), Str("/t/UrgentTemplate.txt"),
             U32(0)});
    EXPECT_EQ(mail.SaveImage(), golden);
    DWORD word = 0, delay = 9;
    std::string path;
    ASSERT_EQ(web.GetUrgentOptions(word, path, delay), 1);
    EXPECT_EQ(path, "/t/UrgentTemplate.htm");

    // A long template path takes the 0xFF + u16 length form.
    std::string longPath(300, 'p');
    mail.SetDailyOptions(0x1F03, longPath);
    mail.SetUrgentOptions(0x1000, "u.Html", 30);
    mail.SetWeeklyEnabled(0);
    const std::vector<BYTE> second =
        Cat({U32(1), U32(0), U32(1), U32(1), U32(0x1F03), Str(longPath), U32(0xFFFFFFFF),
             Str("/t/DWMTemplate.txt"), U32(0x1000), Str("u.Html"), U32(30)});
    ASSERT_EQ(mail.SaveImage(), second);
    // The web messenger started with other paths, so an equal image shows that the load replaced
    // them all.
    web.LoadImage(second.data(), second.size());
    EXPECT_EQ(web.SaveImage(), second);
}

// A cut image keeps what was read; a flag of 2 is off.
TEST_F(MessengerTest, CutImagesKeepWhatWasRead) {
    std::recursive_mutex lock;
    const std::vector<BYTE> full =
        Cat({U32(2), U32(1), U32(0), U32(1), U32(0x0303), Str("d.txt"), U32(0x0101), Str("w.txt"),
             U32(0x1000), Str("u.txt"), U32(60)});
    // The four flags fill bytes 0 to 15, the daily word 16 to 19 and the daily path 20 to 25. So
    // 22 bytes end within the path and keep the default, while 26 just complete it. One byte short
    // of the full size splits the delay, which stays 0.
    struct {
        size_t size;
        int daily, monthly;
        std::string dailyPath;
        DWORD delay;
    } cases[] = {
        {0, 1, 1, "/t/DWMTemplate.txt", 0},  {16, 0, 0, "/t/DWMTemplate.txt", 0},
        {22, 0, 0, "/t/DWMTemplate.txt", 0}, {26, 0, 0, "d.txt", 0},
        {full.size() - 1, 0, 0, "d.txt", 0}, {full.size(), 0, 0, "d.txt", 60},
    };
    for (const auto& c : cases) {
        CEventMessenger m;
        m.Create(&lock, CEventMessenger::KindMail, "/t");
        m.LoadImage(full.data(), c.size);
        int on = -1;
        m.IsDailyEnabled(on);
        EXPECT_EQ(on, c.daily) << c.size;
        m.IsMonthlyEnabled(on);
        EXPECT_EQ(on, c.monthly) << c.size;
        DWORD word = 0, delay = 0;
        std::string path;
        m.GetDailyOptions(word, path);
        EXPECT_EQ(path, c.dailyPath) << c.size;
        m.GetUrgentOptions(word, path, delay);
        EXPECT_EQ(delay, c.delay) << c.size;
    }
    // A length beyond the bytes left stops the load there.
    std::vector<BYTE> lying = Cat({U32(1), U32(1), U32(1), U32(1), U32(7), {0xFF, 0xFF, 0x7F}});
    // The false length is 0x7FFF, 32767 characters with none behind it. The word 7 in front of it
    // was complete and is kept.
    CEventMessenger m;
    m.Create(&lock, CEventMessenger::KindMail, "/t");
    m.LoadImage(lying.data(), lying.size());
    DWORD word = 0;
    std::string path;
    m.GetDailyOptions(word, path);
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(path, "/t/DWMTemplate.txt");
}

TEST_F(MessengerTest, UrgentClassesByRanges) {
    reportstest::FixedClock clock;
    clock.now = reportstest::kStart;
    CEventMessenger m(clock);
    std::recursive_mutex lock;
    m.Create(&lock, CEventMessenger::KindMail, "/t");
    // Codes 512 to 1023 are urgent, and 0x10000 | 600 is taken like 600. AddUrgentEvent returns
    // the number now pending, or 0 for an event it refuses, so the results run 0, 0, 1, 2, 3, 0.
    struct {
        DWORD code;
        int taken;
    } cases[] = {{256, 0}, {511, 0}, {512, 1}, {1023, 1}, {0x10000 | 600, 1}, {32, 0}};
    int pending = 0;
    for (const auto& c : cases) {
        CProperty* e = nullptr;
        ASSERT_EQ(BuildEvent(e, c.code, reportstest::kStart, 0, "m", "s"), 1);
        int n = m.AddUrgentEvent(e);
        delete e;
        pending += c.taken;
        EXPECT_EQ(n, c.taken ? pending : 0) << c.code;
    }
    EXPECT_EQ(m.UrgentMaker().IsDue(reportstest::kStart), 1); // immediately: delay 0
    // With urgent reports off, even code 512, taken above, is refused.
    m.SetUrgentEnabled(0);
    CProperty* e = nullptr;
    ASSERT_EQ(BuildEvent(e, 512, reportstest::kStart, 0, "m", "s"), 1);
    EXPECT_EQ(m.AddUrgentEvent(e), 0);
    delete e;
}

} // namespace
