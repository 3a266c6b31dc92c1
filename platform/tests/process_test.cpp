/*
 * Starts real child programs and checks what reaches them, how their process handles behave, and
 * which error each failed start gives. Most tests run a helper program: one mode writes down its
 * arguments and surroundings and exits with a requested code, the other stays alive until a given
 * file appears. Test and child therefore talk through files in a temporary directory, which lets a
 * test decide when the child ends. Once a handle is closed, /proc is the only witness left of what
 * became of the child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base.h"
#include "platform/process.h"
#include "sys_test_util.h"

using namespace plat;
using systest::Exists;
using systest::ReadText;
using systest::TempDir;

namespace {

// True once /proc has no entry for the pid, or only a dead one that is not
// a zombie; false while it runs or waits to be reaped.
bool Gone(DWORD pid) {
    // An empty text is taken to mean that the entry no longer exists.
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return true;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the search runs from the end. The state letter follows after one space: in "12 (a) b) S 1"
    // the last parenthesis leads to S. A zombie shows Z and so does not count as gone.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'X';
}

} // namespace

TEST(CreateProcess, RunsTheProgramHiddenWithLiteralArguments) {
    TempDir dir;
    const std::string out = dir / "report";
    // A descriptor of ours that must not reach the child.
    const int mine = open("/dev/zero", O_RDONLY); // deliberately inheritable
    ASSERT_GE(mine, 0);
    // The helper uses the first two itself, as the report file and the exit code. The others would
    // be changed by a shell or by careless quoting: a space, a command substitution that would
    // create a file, a semicolon, an empty argument, a non-ASCII letter and a wildcard.
    const std::vector<std::string> args = {
        out,        "7", "two words", "$(touch " + (dir / "injected") + ")",
        "; echo x", "",  "\xC3\xA9",  "*"};
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcess(
        systest::HelperPath().c_str(),
        {"report", args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]},
        NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW, dir.path().c_str(), &pi));
    // Closed only after the start, so the descriptor was open at the moment the child could have
    // inherited it.
    close(mine);
    EXPECT_NE(pi.dwProcessId, 0u);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(pi.hProcess));

    const std::string report = ReadText(out);
    std::string expect;
    // Starts at 2 because the report lists only the arguments after the file name and the exit
    // code.
    for (size_t i = 2; i < args.size(); ++i)
        expect += "arg:" + args[i] + "\n";
    expect += "cwd:" + dir.path() + "\n";
    // The descriptor opened above would show up here as a further number.
    expect += "fds: 0 1 2\n";
    // The child leads a session of its own, so it is detached from the terminal session of the
    // test.
    expect += "session leader:yes\n";
    expect += "stdin null:yes\n";
    EXPECT_EQ(report, expect);
    EXPECT_FALSE(Exists(dir / "injected")); // no shell ran
}

TEST(CreateProcess, WaitsAndReportsStillActive) {
    TempDir dir;
    const std::string go = dir / "go";
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcess(systest::HelperPath().c_str(), {"wait-for", go}, 0, nullptr, &pi));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    // The poll above returns at once, while this one really blocks for a while. Both must time out
    // while the child runs.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20), WAIT_TIMEOUT);
    // The child ends when this file appears, so it cannot have finished during the checks above.
    systest::WriteText(go, "");
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0); // stays signalled
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(CloseHandle(pi.hProcess));
}

TEST(CreateProcess, ClosingARunningProgramLeavesItRunningAndNoZombie) {
    TempDir dir;
    const std::string go = dir / "go";
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcess(systest::HelperPath().c_str(), {"wait-for", go}, DETACHED_PROCESS,
                              nullptr, &pi));
    // No handle remains through which the child's end could be collected, so the platform code has
    // to reap it by itself.
    EXPECT_TRUE(CloseHandle(pi.hProcess));
    EXPECT_FALSE(Gone(pi.dwProcessId)); // still running
    systest::WriteText(go, "");
    bool gone = false;
    // A child that ended without being reaped stays a zombie, keeps Gone false and lets this loop
    // run out.
    for (int i = 0; i < 3000 && !gone; ++i) { // up to 30 s on a loaded machine
        gone = Gone(pi.dwProcessId);
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone);
    // The closed handle is dead.
    EXPECT_FALSE(CloseHandle(pi.hProcess));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_FAILED);
}

TEST(CreateProcess, Failures) {
    TempDir dir;
    systest::WriteText(dir / "script", "echo hi\n");
    chmod((dir / "script").c_str(), 0755); // executable, but no interpreter line
    systest::WriteText(dir / "data", "x");
    chmod((dir / "data").c_str(), 0644);
    // The path must be absolute: a bare name, a relative one and an empty one get the same error.
    // The others are absolute and fail for what is found there.
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {"platform_test_helper", ERROR_BAD_PATHNAME}, // never looked up along a path
        {"./platform_test_helper", ERROR_BAD_PATHNAME},
        {dir / "missing", ERROR_FILE_NOT_FOUND},
        {dir.path(), ERROR_ACCESS_DENIED},
        {dir / "script", ERROR_BAD_EXE_FORMAT},
        {"", ERROR_BAD_PATHNAME},
    };
    for (const Case& c : cases) {
        // Filled with made-up values, so the null handle checked below shows that a failed start
        // clears it and leaves nothing to close by mistake.
        PROCESS_INFORMATION pi{reinterpret_cast<HPROCESS>(uintptr_t{5}), 5};
        SetLastError(0);
        EXPECT_FALSE(CreateProcess(c.path.c_str(), {}, 0, nullptr, &pi)) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
        EXPECT_EQ(pi.hProcess, nullptr);
    }
    if (geteuid() != 0) { // root may run anything
        PROCESS_INFORMATION pi;
        EXPECT_FALSE(CreateProcess((dir / "data").c_str(), {}, 0, nullptr, &pi));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    PROCESS_INFORMATION pi;
    EXPECT_FALSE(CreateProcess(nullptr, {}, 0, nullptr, &pi));
    // The program is the same one the other tests start, so the flag value 0x10 is what gets
    // refused.
    EXPECT_FALSE(CreateProcess(systest::HelperPath().c_str(), {}, 0x10, nullptr, &pi));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CreateProcess(systest::HelperPath().c_str(), {}, 0, nullptr, nullptr));

    const HPROCESS forged = reinterpret_cast<HPROCESS>(uintptr_t{0xBEEF});
    DWORD code;
    EXPECT_FALSE(GetExitCodeProcess(forged, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(forged, 10), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(forged));
    EXPECT_FALSE(CloseHandle(static_cast<HPROCESS>(nullptr)));
}

TEST(CreateProcess, StandardInputFromAGivenDescriptor) {
    int fds[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, its input
    // would never end and its second read would block for good.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The read end is close-on-exec too, yet it must still arrive as the child's standard input.
    STARTUPINFO si{STARTF_USESTDHANDLES, fds[0]};
    PROCESS_INFORMATION pi;
    // Exit 0 only when the first line of its input is "hello" and input ends.
    ASSERT_TRUE(CreateProcess("/bin/sh", {"-c", "read x && test \"$x\" = hello && ! read y"}, 0,
                              nullptr, &si, &pi));
    close(fds[0]);
    ASSERT_EQ(write(fds[1], "hello\n", 6), 6);
    // Closes the last write end, which is what the child sees as the end of its input.
    close(fds[1]);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    // Starts at 1, so the 0 expected below must have been filled in by the call.
    DWORD code = 1;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);

    // The flag promises a descriptor, so -1 fails the start instead of falling back to some other
    // input.
    STARTUPINFO bad{STARTF_USESTDHANDLES, -1};
    EXPECT_FALSE(CreateProcess("/bin/true", {}, 0, nullptr, &bad, &pi));
}
