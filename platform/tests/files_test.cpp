/*
 * Runs the file layer against real files in a temporary folder and compares the results with what
 * the file system itself shows: contents, permissions and directory listings. A failed call is
 * checked twice, by its return value and often by GetLastError, which has to be read before
 * another call can change it. The share tests hold one open while trying a second, in one process
 * and then across two; the replace tests show that the target changes at Close and not before.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/base.h"
#include "platform/files.h"
#include "sys_test_util.h"

using namespace plat;
using systest::Exists;
using systest::ModeOf;
using systest::ReadText;
using systest::TempDir;
using systest::WriteText;

TEST(CFile, ReadWriteSeekAndLength) {
    TempDir dir;
    const std::string path = dir / "data.bin";
    CFile f;
    ASSERT_TRUE(f.Open(path.c_str(), CFile::modeCreate | CFile::modeReadWrite));
    // A created file is readable and writable by its owner only.
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_TRUE(f.Write("hello world", 11));
    EXPECT_EQ(f.GetLength(), 11u);
    EXPECT_EQ(f.GetPosition(), 11u);
    EXPECT_EQ(f.Seek(6, CFile::begin), 6);
    char buf[32] = {};
    // A short read is a success. Read also returns 0 on a closed file, so the last error is what
    // tells the end of the file from a failure.
    EXPECT_EQ(f.Read(buf, sizeof buf), 5u); // fewer at the end
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(f.Seek(-5, CFile::end), 6);
    // From position 6 this would be -94. Failure is -1 because 0 is a valid position.
    EXPECT_EQ(f.Seek(-100, CFile::current), -1); // before the start
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Cuts "hello world" to "hello", which the text read back after Close confirms.
    EXPECT_TRUE(f.SetLength(5));
    EXPECT_EQ(f.GetLength(), 5u);
    EXPECT_EQ(f.SeekToEnd(), 5);
    EXPECT_TRUE(f.Flush());
    EXPECT_EQ(f.GetFileName(), "data.bin");
    EXPECT_EQ(f.GetFilePath(), path);
    // A second Open on an open object is refused and leaves it open.
    EXPECT_FALSE(f.Open(path.c_str(), CFile::modeRead));
    EXPECT_TRUE(f.IsOpen());
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(ReadText(path), "hello");

    // modeCreate without modeNoTruncate empties; with it, keeps.
    ASSERT_TRUE(f.Open(path.c_str(), CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite));
    EXPECT_EQ(f.GetLength(), 5u);
    f.Close();
    ASSERT_TRUE(f.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite));
    EXPECT_EQ(f.GetLength(), 0u);
    f.Close();
}

TEST(CFile, BadInputFailsCleanly) {
    TempDir dir;
    CFile f;
    DWORD err = 0;
    EXPECT_FALSE(f.Open((dir / "missing").c_str(), CFile::modeRead, &err));
    EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A missing parent folder gives the same error as a missing file, so callers cannot tell the
    // two apart by the code.
    EXPECT_FALSE(f.Open((dir / "no/such/folder").c_str(), CFile::modeCreate | CFile::modeWrite));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(f.Open(nullptr, CFile::modeRead));
    EXPECT_FALSE(f.Open("", CFile::modeRead));
    EXPECT_FALSE(f.Open(dir.path().c_str(), CFile::modeRead)); // a folder
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Opening a FIFO for reading normally waits for a writer; here it has to be refused at once,
    // or the test would hang.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(f.Open((dir / "fifo").c_str(), CFile::modeRead)); // never blocks
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    WriteText(dir / "x", "x");
    // The low two bits hold the access mode, and 3 is none of read, write or read-write.
    EXPECT_FALSE(f.Open((dir / "x").c_str(), 3)); // no such access mode
    EXPECT_FALSE(f.IsOpen());

    // Every operation on a closed file fails with ERROR_INVALID_HANDLE.
    char c;
    EXPECT_EQ(f.Read(&c, 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(f.Write(&c, 1));
    EXPECT_EQ(f.Seek(0, CFile::begin), -1);
    // GetLength has no failure value of its own: 0 means an empty file or a closed one.
    EXPECT_EQ(f.GetLength(), 0u);
    EXPECT_FALSE(f.SetLength(0));
    EXPECT_FALSE(f.Flush());
    EXPECT_FALSE(f.Close());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Abort gives no result and is allowed on a file that is not open.
    f.Abort();
}

// The Windows share rules between two opens of one file in one process.
TEST(CFile, ShareModesWithinOneProcess) {
    TempDir dir;
    const std::string path = dir / "shared.db";
    WriteText(path, "keep me");
    using F = CFile;
    // Both directions must agree: the second open's access has to be allowed by the first one's
    // share mode, and the first one's access by the second's. In the third row the second open
    // only reads, which the first allows, but it also denies writing, which the first already
    // does, so it is refused. shareCompat counts as exclusive here: even two readers conflict.
    struct Case {
        UINT first;
        UINT second;
        bool secondOpens;
    } cases[] = {
        // The record files: read-write, others may read but not write.
        {F::modeReadWrite | F::shareDenyWrite, F::modeReadWrite | F::shareDenyWrite, false},
        {F::modeReadWrite | F::shareDenyWrite, F::modeRead | F::shareDenyNone, true},
        {F::modeReadWrite | F::shareDenyWrite, F::modeRead | F::shareDenyWrite, false},
        {F::modeReadWrite | F::shareDenyWrite, F::modeWrite | F::shareDenyNone, false},
        {F::modeRead | F::shareDenyWrite, F::modeRead | F::shareDenyWrite, true},
        {F::modeRead | F::shareDenyWrite, F::modeReadWrite | F::shareDenyNone, false},
        {F::modeReadWrite | F::shareDenyNone, F::modeReadWrite | F::shareDenyNone, true},
        {F::modeRead | F::shareDenyNone, F::modeReadWrite | F::shareExclusive, false},
        {F::modeRead | F::shareExclusive, F::modeRead | F::shareDenyNone, false},
        {F::modeRead | F::shareCompat, F::modeRead | F::shareDenyNone, false},
        {F::modeWrite | F::shareDenyRead, F::modeRead | F::shareDenyNone, false},
        {F::modeWrite | F::shareDenyRead, F::modeWrite | F::shareDenyNone, true},
    };
    for (const Case& c : cases) {
        CFile a, b;
        ASSERT_TRUE(a.Open(path.c_str(), c.first)) << std::hex << c.first;
        // modeCreate would empty the file: a refused open must not.
        const UINT second = c.second | ((c.second & 3) != F::modeRead ? UINT{F::modeCreate} : 0u);
        // When the second open writes, it also carries modeCreate, so the share check has to come
        // before the file is emptied.
        EXPECT_EQ(b.Open(path.c_str(), second) != FALSE, c.secondOpens)
            << std::hex << c.first << " then " << c.second;
        if (!c.secondOpens) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_EQ(ReadText(path), "keep me");
        } else {
            // A second open that wrote has emptied the file, so the text is put back for the next
            // row. b has to be closed as well, since the Open below would be refused on an object
            // still open.
            b.Close();
            WriteText(path, "keep me");
        }
        // Once the first open is gone, the second one is possible.
        a.Close();
        EXPECT_TRUE(b.Open(path.c_str(), c.second)) << std::hex << c.second;
    }
}

TEST(CFile, ShareModesAcrossProcesses) {
    TempDir dir;
    const std::string path = dir / "log.tlg";
    const std::string ready = dir / "ready";
    WriteText(path, "events");
    const pid_t child = systest::StartHelper(
        {"hold-open", path, std::to_string(CFile::modeReadWrite | CFile::shareDenyWrite), ready});
    // Stops the test if no child was started: kill with a pid of -1 further down would signal
    // every process this user may signal.
    ASSERT_GT(child, 0);
    // Without this wait the opens below could run before the child holds the file, and the first
    // would succeed.
    ASSERT_TRUE(systest::WaitForFile(ready));
    CFile f;
    EXPECT_FALSE(f.Open(path.c_str(), CFile::modeReadWrite | CFile::shareDenyWrite));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(f.Open(path.c_str(), CFile::modeRead | CFile::shareDenyNone));
    f.Close();
    // SIGKILL leaves the child no chance to close the file itself. waitpid then makes sure that
    // the process is gone before the last open is tried.
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    // The holder's marks die with it.
    EXPECT_TRUE(f.Open(path.c_str(), CFile::modeReadWrite | CFile::shareDenyWrite));
}

TEST(MoveFile, NeverReplacesAnExistingFile) {
    TempDir dir;
    WriteText(dir / "a", "A");
    WriteText(dir / "b", "B");
    EXPECT_FALSE(MoveFile((dir / "a").c_str(), (dir / "b").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadText(dir / "a"), "A");
    EXPECT_EQ(ReadText(dir / "b"), "B");
    EXPECT_TRUE(CFile::Rename((dir / "a").c_str(), (dir / "c").c_str()));
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadText(dir / "c"), "A");
    EXPECT_FALSE(MoveFile((dir / "missing").c_str(), (dir / "d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFile(nullptr, (dir / "d").c_str()));
    // Folders move too, under the same rule.
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    // A folder does not replace a file either.
    EXPECT_FALSE(MoveFile((dir / "sub").c_str(), (dir / "b").c_str()));
    EXPECT_TRUE(MoveFile((dir / "sub").c_str(), (dir / "sub2").c_str()));
}

TEST(MoveFile, AcrossFileSystemsCopiesThenRemoves) {
    // /dev/shm is a separate tmpfs on Linux; skip where it is not.
    TempDir dir;
    struct stat a, b;
    // st_dev names the device a file lies on. Equal numbers mean one file system, where a plain
    // rename would do and the copying would go untested.
    if (stat("/dev/shm", &b) != 0 || stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move across";
    // The process ID keeps test runs at the same time from using the same file.
    const std::string src = "/dev/shm/hvplat-move-" + std::to_string(getpid());
    WriteText(src, "payload");
    // Differs from the 0600 of newly created files, so the check after the move proves that the
    // mode was carried over.
    chmod(src.c_str(), 0640);
    WriteText(dir / "taken", "old");
    EXPECT_FALSE(MoveFile(src.c_str(), (dir / "taken").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadText(dir / "taken"), "old");
    EXPECT_TRUE(Exists(src));
    EXPECT_TRUE(MoveFile(src.c_str(), (dir / "moved").c_str()));
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(ReadText(dir / "moved"), "payload");
    EXPECT_EQ(ModeOf(dir / "moved"), 0640u);
    // No temporary is left behind beside the target.
    EXPECT_EQ(systest::ListDir(dir.path()).size(), 2u);
    // Removes the source if the move failed. The checks above do not end the test when they fail,
    // so this line is still reached; after a good move there is nothing to remove.
    unlink(src.c_str());
}

TEST(DeleteAndCopyFile, Rules) {
    TempDir dir;
    WriteText(dir / "src", "content");
    EXPECT_TRUE(CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), TRUE));
    EXPECT_EQ(ReadText(dir / "dst"), "content");
    WriteText(dir / "src", "newer");
    // TRUE refuses an existing target. The code is ERROR_FILE_EXISTS here, while MoveFile reports
    // ERROR_ALREADY_EXISTS for the same situation.
    EXPECT_FALSE(CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadText(dir / "dst"), "content");
    EXPECT_TRUE(CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), FALSE));
    EXPECT_EQ(ReadText(dir / "dst"), "newer");
    EXPECT_FALSE(CopyFile((dir / "missing").c_str(), (dir / "x").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists(dir / "x"));

    EXPECT_TRUE(DeleteFile((dir / "dst").c_str()));
    EXPECT_FALSE(Exists(dir / "dst"));
    EXPECT_FALSE(CFile::Remove((dir / "dst").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // This folder and src are the two entries counted at the end.
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    EXPECT_FALSE(DeleteFile((dir / "folder").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(dir / "folder"));
    // Two files only: no temporaries left.
    EXPECT_EQ(systest::ListDir(dir.path()).size(), 2u);
}

TEST(GetTempFileName, CreatesUniquePrivateFiles) {
    TempDir dir;
    std::string a, b;
    ASSERT_NE(GetTempFileName(dir.path().c_str(), "Tmp", &a), 0u);
    // The first call has already created its file, so the same prefix must lead to another name.
    ASSERT_NE(GetTempFileName(dir.path().c_str(), "Tmp", &b), 0u);
    EXPECT_NE(a, b);
    // rfind with start 0 can match only at the front, so this tests that the name starts with the
    // folder and prefix.
    EXPECT_EQ(a.rfind(dir.path() + "/Tmp", 0), 0u);
    EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
    EXPECT_EQ(ModeOf(a), 0600u);
    EXPECT_EQ(GetTempFileName((dir / "missing").c_str(), "Tmp", &a), 0u);
    // A prefix with a path separator is refused, as it could place the file outside the given
    // folder.
    EXPECT_EQ(GetTempFileName(dir.path().c_str(), "../escape", &a), 0u);
}

TEST(CReplaceFile, ReplacesOnlyWhenComplete) {
    TempDir dir;
    const std::string path = dir / "map.tma";
    WriteText(path, "old contents");
    chmod(path.c_str(), 0640);
    {
        CReplaceFile f;
        // Until Close succeeds the new bytes are kept apart from path, so leaving the scope or
        // calling Abort drops them. A writer therefore has to call Close and check its result.
        ASSERT_TRUE(f.Open(path.c_str(), CFile::modeWrite));
        EXPECT_TRUE(f.Write("half", 4));
        EXPECT_EQ(ReadText(path), "old contents"); // untouched while writing
        // Destroyed without Close, as on an error path: the old file stays.
    }
    EXPECT_EQ(ReadText(path), "old contents");
    {
        CReplaceFile f;
        ASSERT_TRUE(f.Open(path.c_str(), CFile::modeWrite));
        f.Write("abandoned", 9);
        f.Abort();
    }
    EXPECT_EQ(ReadText(path), "old contents");
    // Only the map itself is left: both abandoned writes took their temporary files with them.
    EXPECT_EQ(systest::ListDir(dir.path()).size(), 1u);

    CReplaceFile f;
    ASSERT_TRUE(f.Open(path.c_str(), CFile::modeWrite));
    EXPECT_TRUE(f.Write("new contents", 12));
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(ReadText(path), "new contents");
    EXPECT_EQ(ModeOf(path), 0640u); // permissions kept
    EXPECT_EQ(systest::ListDir(dir.path()).size(), 1u);

    // A new file gets the creation mode.
    CReplaceFile g;
    ASSERT_TRUE(g.Open((dir / "fresh").c_str(), CFile::modeWrite));
    g.Write("x", 1);
    ASSERT_TRUE(g.Close());
    EXPECT_EQ(ModeOf(dir / "fresh"), 0600u);
    // A replacement is for writing only, so opening one to read is refused.
    EXPECT_FALSE(g.Open((dir / "fresh").c_str(), CFile::modeRead));
}

TEST(CReplaceFile, FollowsLinksAndRespectsDenyWrite) {
    TempDir dir;
    const std::string real = dir / "real";
    const std::string link = dir / "link";
    WriteText(real, "old");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    CReplaceFile f;
    // The new contents have to reach the file behind the link. Replacing the name that was opened
    // would turn the link into an ordinary file and leave real with its old text.
    ASSERT_TRUE(f.Open(link.c_str(), CFile::modeWrite));
    f.Write("new", 3);
    ASSERT_TRUE(f.Close());
    EXPECT_EQ(ReadText(real), "new");
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the regular file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Another open that denies writing keeps the old contents in place.
    CFile holder;
    ASSERT_TRUE(holder.Open(real.c_str(), CFile::modeReadWrite | CFile::shareDenyWrite));
    CReplaceFile g;
    // Open succeeds although holder denies writing, because the target is not touched yet. The
    // conflict appears at Close, so a caller that ignores that result would lose the new contents
    // unnoticed.
    ASSERT_TRUE(g.Open(real.c_str(), CFile::modeWrite));
    g.Write("newer", 5);
    EXPECT_FALSE(g.Close());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadText(real), "new");
    // The two entries are real and link; the refused replacement left no temporary.
    EXPECT_EQ(systest::ListDir(dir.path()).size(), 2u);
}

TEST(CMemFile, GrowsSeeksAndBoundsItself) {
    CMemFile m(1024);
    EXPECT_TRUE(m.IsOpen());
    EXPECT_TRUE(m.Write("abc", 3));
    // Seeking past the end is allowed and does not grow the file by itself. The write at 6 then
    // makes the length 7, with offsets 3 to 5 as the gap.
    EXPECT_EQ(m.Seek(6, CFile::begin), 6);
    EXPECT_TRUE(m.Write("z", 1));
    EXPECT_EQ(m.GetLength(), 7u);
    m.SeekToBegin();
    char buf[16];
    ASSERT_EQ(m.Read(buf, sizeof buf), 7u);
    // Both strings are built with an explicit length, since the zeros in the gap would otherwise
    // end the text after "abc".
    EXPECT_EQ(std::string(buf, 7), std::string("abc\0\0\0z", 7)); // the gap reads as zeros
    EXPECT_EQ(m.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(m.Seek(-1, CFile::begin), -1);
    EXPECT_EQ(m.Seek(CMemFile::kMaxSize + 1, CFile::begin), -1);
    EXPECT_FALSE(m.SetLength(CMemFile::kMaxSize + 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(m.SetLength(2));
    // Shrinking below the position moves it back to the new end, so the next write leaves no gap.
    EXPECT_EQ(m.GetPosition(), 2u);
    std::vector<BYTE> bytes = m.Detach();
    EXPECT_EQ(bytes, (std::vector<BYTE>{'a', 'b'}));
    // Detach hands the bytes over and leaves the memory file empty.
    EXPECT_EQ(m.GetLength(), 0u);

    const BYTE init[] = {1, 2, 3};
    CMemFile r(init, 3);
    BYTE out[3];
    EXPECT_EQ(r.Read(out, 3), 3u);
    EXPECT_EQ(memcmp(out, init, 3), 0);
    // A memory file has no path to open, so Open is refused.
    EXPECT_FALSE(r.Open("x", CFile::modeRead));
}

TEST(FormatSystemMessage, GivesTexts) {
    EXPECT_EQ(FormatSystemMessage(ERROR_FILE_NOT_FOUND),
              "The system cannot find the file specified.");
    EXPECT_EQ(FormatSystemMessage(ERROR_SHARING_VIOLATION),
              "The process cannot access the file because it is being used by another process.");
    // A code without a text still gives a message, with its number in it.
    EXPECT_EQ(FormatSystemMessage(99999), "Unknown error 99999.");
}
