#pragma once
// Driving the X server from outside (xdotool, xclip) while the test's own
// event loop keeps turning: the program may own the selection asked for, or
// run a drag the mouse is moving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/wxtest.h"

namespace hvtest {

// Runs a shell command to its end and gives its standard output.
inline std::string RunWhileServing(const std::string& command, int ms = 20000) {
    std::atomic<bool> done{false};
    std::string out;
    std::thread reader([&] {
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[4096];
            size_t n = 0;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0)
                out.append(buf, n);
            pclose(p);
        }
        done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, ms)) << command;
    reader.join();
    return out;
}

inline bool HaveXdotool() {
    return std::system("command -v xdotool >/dev/null 2>&1") == 0;
}

} // namespace hvtest
