/*
 * Checks locking, per-thread error codes and IDs, tick counts and text conversion, with real
 * threads and real time. Helper threads write into locals captured by reference, and a join comes
 * before those locals are read, so the result needs no lock.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/base.h"

using namespace plat;

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(IsCriticalSectionOwned(&cs));
    BOOL other = TRUE;
    // Another thread has to try, since the owner would get a recursive lock again. After two
    // enters, one leave must not free the section.
    std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(other);
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(IsCriticalSectionOwned(&cs));
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(IsCriticalSectionOwned(&cs));
    std::thread([&] {
        other = TryEnterCriticalSection(&cs);
        if (other)
            LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(other);
    DeleteCriticalSection(&cs);
}

TEST(CriticalSection, CountsUnderContention) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CriticalSectionLock lock(&cs);
                // A plain long: without the lock, increments could be lost and the sum fall short
                // of 4 * 10000.
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&cs);
}

TEST(LastError, IsPerThread) {
    SetLastError(42);
    DWORD seen = 1;
    std::thread([&] { seen = GetLastError(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 42u);
}

TEST(ThreadId, IsUniqueAndStable) {
    std::set<DWORD> ids{GetCurrentThreadId()};
    EXPECT_EQ(GetCurrentThreadId(), *ids.begin());
    // Each thread ends before the next starts, so an ID handed out again would leave fewer than 1
    // + 8 = 9 in the set.
    for (int i = 0; i < 8; ++i)
        std::thread([&] { ids.insert(GetCurrentThreadId()); }).join();
    EXPECT_EQ(ids.size(), 9u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST(Clock, TickCountsAgreeAndAdvance) {
    ULONGLONG a = GetTickCount64();
    Sleep(20);
    ULONGLONG b = GetTickCount64();
    EXPECT_GE(b - a, 20u);
    // GetTickCount runs after b was taken, so the unsigned difference may wrap: 2 ms later gives
    // 0xFFFFFFFE, and adding 5 makes it 3. The check accepts up to 5 ms either way.
    EXPECT_EQ(static_cast<DWORD>(b) - GetTickCount() + 5 <= 10, true);
}

TEST(Text, RoundTripsAndReplacesInvalidInput) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    }
    // The literal is split because b is a hex digit and would join the \xFF escape.
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(Utf8ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD"); // overlong NUL
    EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD"); // cut short
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, CutsAtCharacterBoundary) {
    std::string s = "ab\xE2\x82\xAC"
                    "c"; // a b EUR c
    EXPECT_EQ(Utf8CutLength(s, 10), s.size());
    EXPECT_EQ(Utf8CutLength(s, 2), 2u);
    // The euro sign fills bytes 2 to 4, so limits 3 and 4 fall inside it and go back to 2.
    EXPECT_EQ(Utf8CutLength(s, 3), 2u);
    EXPECT_EQ(Utf8CutLength(s, 4), 2u);
    EXPECT_EQ(Utf8CutLength(s, 5), 5u);
}
