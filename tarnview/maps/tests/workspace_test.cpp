// The workspace document's headless pieces: load progress and the order in
// which map windows come back.
#include <gtest/gtest.h>

#include "maps/workspace.h"

TEST(LoadProgress, MovesOnlyAfterMoreThanOnePercent) {
    CLoadProgress p;
    EXPECT_EQ(p.Step(50), -1); // no load runs
    p.Start(100);
    std::vector<int> shown;
    for (plat::ULONGLONG pos : {0, 1, 2, 3, 4})
        shown.push_back(p.Step(pos));
    EXPECT_EQ(shown, (std::vector<int>{-1, -1, 2, -1, 4}));

    // A large file: truncated percentages, and at most about 50 moves.
    p.Start(3'000'000'000ULL);
    int moves = 0;
    for (plat::ULONGLONG pos = 0; pos <= 3'000'000'000ULL; pos += 7'000'000)
        moves += p.Step(pos) >= 0;
    EXPECT_LE(moves, 50);
    EXPECT_GE(moves, 45);
    EXPECT_EQ(p.Step(5'000'000'000ULL), 100); // past the end counts as the end
    p.Stop();
    EXPECT_FALSE(p.IsRunning());
    EXPECT_EQ(p.Step(10), -1);
}

TEST(WindowsToOpen, LastListedOpensFirstAndZeroIsTheRoot) {
    EXPECT_EQ(WindowsToOpen({3, 0, 7}, 1), (std::vector<plat::WORD>{7, 1, 3}));
    EXPECT_TRUE(WindowsToOpen({}, 1).empty());
}
