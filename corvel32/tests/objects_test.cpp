#include <gtest/gtest.h>

#include "session.h"

using namespace corvel32;

TEST(Objects, Placeholder) {
    auto s = CSnmpSession::Create();
    ASSERT_TRUE(s);
    s->Close();
}
