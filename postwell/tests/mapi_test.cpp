// Simple MAPI: the loader against stand-in providers, and our provider
// handing mail to a recording program and to msmtp relaying to aiosmtpd.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "mailtest.h"
#include "platform/settings.h"
#include "postwell/mail.h"
#include "testing/smtp.h"

using namespace mailtest;

namespace {

// Without the variable the libraries are looked for below the current directory.
std::string Bin() {
    const char* b = std::getenv("HALVERN_TEST_BIN");
    return b ? b : ".";
}

std::string Fake(const char* kind) {
    return Bin() + "/tests/fakemapi_" + kind + ".so";
}

// RTLD_NOLOAD yields a handle only if the library is already in the process, but that handle
// counts as a reference. Without the dlclose the check itself would keep the library loaded and
// spoil later checks.
bool Loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

// The strings are taken by value because argv needs writable buffers; they live until Create has
// returned.
int Create(CMAPIMail& mail, std::string profile, std::string password = "secret") {
    char* argv[] = {profile.data(), password.data()};
    return mail.Create(2, argv);
}

void SetMailProgram(const std::string& program) {
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_CURRENT_USER, "Software\\HALVERN\\postwell", 0,
                                   nullptr, 0, plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(plat::RegSetValueEx(key, "MailProgram", 0, plat::REG_SZ,
                                  reinterpret_cast<const plat::BYTE*>(program.c_str()),
                                  static_cast<plat::DWORD>(program.size() + 1)),
              0);
    plat::RegCloseKey(key);
}

} // namespace

// Each block has its own mail object and provider. Error 30 stands for no usable provider or
// session and 31 for a wrong argument count, while 3 is the provider's own login failure passed
// on.
TEST(MAPIMail, LoaderPaths) {
    TempDir dir;
    setenv("POSTWELL_FAKEMAPI_LOG", (dir / "log").c_str(), 1);
    {
        CMAPIMail mail(Fake("full").c_str());
        CMAPIMsg msg;
        EXPECT_EQ(mail.Send(&msg), 0); // before Create
        EXPECT_EQ(mail.GetLastError(), 30u);
        char one[] = "x";
        char* argv[] = {one};
        EXPECT_EQ(mail.Create(1, argv), 0);
        EXPECT_EQ(mail.GetLastError(), 31u);
        // A profile of 300 characters is refused without setting an error, so the 31 of the call
        // before is still there.
        EXPECT_EQ(Create(mail, std::string(300, 'p')), 0);
        EXPECT_EQ(mail.GetLastError(), 31u); // unchanged
        ASSERT_EQ(Create(mail, "profile"), 1);
        msg.AddRecipient("a@example.net", "A", CSimpleMsg::RT_TO);
        msg.SetSubject("subj");
        msg.AttachFile("/srv/reports", "day.txt");
        EXPECT_EQ(mail.Send(&msg), 1);
        mail.Destroy();
        // Checked while the object still exists: Destroy itself must unload the library, not the
        // destructor.
        EXPECT_FALSE(Loaded(Fake("full")));
    }
    // A single logon line shows that the refused Create calls never reached the provider. The log
    // is read before the blocks below, since the refusing provider appends to it as well.
    EXPECT_EQ(ReadFile(dir / "log"), "logon profile secret\n"
                                     "send 77 subj to=a@example.net file=/srv/reports/day.txt\n"
                                     "logoff 77\n");
    {
        // This provider lacks MAPISendMail, so Create must fail and let go of the library again;
        // Destroy is still allowed afterwards.
        CMAPIMail mail(Fake("nosend").c_str());
        EXPECT_EQ(Create(mail, "p"), 0);
        EXPECT_EQ(mail.GetLastError(), 30u);
        EXPECT_FALSE(Loaded(Fake("nosend")));
        mail.Destroy();
    }
    {
        CMAPIMail mail((dir / "missing.so").c_str());
        EXPECT_EQ(Create(mail, "p"), 0);
        EXPECT_EQ(mail.GetLastError(), 30u);
    }
    {
        CMAPIMail mail(Fake("refuse").c_str());
        EXPECT_EQ(Create(mail, "p"), 0);
        EXPECT_EQ(mail.GetLastError(), 3u);
        EXPECT_FALSE(Loaded(Fake("refuse")));
        CMAPIMsg msg;
        // After a refused logon, Send fails just as it does before any Create.
        EXPECT_EQ(mail.Send(&msg), 0);
        EXPECT_EQ(mail.GetLastError(), 30u);
    }
}

TEST(MAPIMail, HandsTheMessageToTheProgramOnStandardInput) {
    TempDir dir;
    const std::string script = dir / "sendmail";
    // The script stores its arguments one per line and its standard input unchanged, then exits
    // with FAKE_EXIT, or 0 when that is unset.
    WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "argv") + "'\ncat > '" +
                          (dir / "stdin") + "'\nexit ${FAKE_EXIT:-0}\n");
    chmod(script.c_str(), 0700);
    WriteFile(dir / "a.txt", "attached\n");
    // Has to come before Create, which already fails when the program cannot be used, as the loop
    // at the end shows.
    SetMailProgram(script);

    CMAPIMail mail((Bin() + "/libhvmapi.so").c_str());
    ASSERT_EQ(Create(mail, "any profile"), 1) << mail.GetLastError();
    CSMTPMsg msg;
    msg.SetFrom("ops@example.net");
    // On a command line this address would read as an option. With -t the program takes the
    // recipients from the header instead, and -i keeps a line with a single dot from ending the
    // input.
    msg.AddRecipient("-oQ/tmp/x@example.net", "Dash", CSimpleMsg::RT_TO);
    msg.SetSubject("local");
    msg.SetText(".\n.x\nend");
    msg.AttachFile(dir.path().c_str(), "a.txt");
    ASSERT_EQ(mail.Send(&msg), 1) << mail.GetLastError();
    EXPECT_EQ(ReadFile(dir / "argv"), "-t\n-i\n"); // no address among the arguments
    const std::string in = ReadFile(dir / "stdin");
    EXPECT_EQ(in.find('\r'), std::string::npos);
    EXPECT_NE(in.find("To: \"Dash\" <-oQ/tmp/x@example.net>\n"), std::string::npos);
    TempDir out;
    // The input goes to Python as it is, without Received, because dots are not doubled on this
    // path and lines end in LF alone.
    EXPECT_EQ(PythonCheck(in, out), "defects 0\nmultipart multipart/mixed\n"
                                    "part 0 text/plain -\npart 1 text/plain a.txt\n");
    EXPECT_EQ(ReadFile(out / "part0"), ".\n.x\nend\n");
    EXPECT_EQ(ReadFile(out / "part1"), "attached\n");

    // The script inherits the environment, so its exit status becomes 1, which Send reports as
    // error 2.
    setenv("FAKE_EXIT", "1", 1);
    EXPECT_EQ(mail.Send(&msg), 0);
    EXPECT_EQ(mail.GetLastError(), 2u);
    unsetenv("FAKE_EXIT");
    mail.Destroy();

    // A missing file, a name without a path and a folder are each refused at logon.
    for (const std::string& bad : {dir / "nothing-here", std::string("sendmail"), dir.path()}) {
        SetMailProgram(bad);
        CMAPIMail missing((Bin() + "/libhvmapi.so").c_str());
        EXPECT_EQ(Create(missing, "p"), 0) << bad;
        EXPECT_EQ(missing.GetLastError(), 3u) << bad;
    }
}

TEST(MAPIMail, EndToEndThroughMsmtpToAiosmtpd) {
    if (access("/usr/bin/msmtp", X_OK) != 0)
        FAIL() << "msmtp is not installed (scripts/setup.sh installs it)";
    hvtest::SmtpSink sink;
    ASSERT_TRUE(sink.Ok()) << sink.Error();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // msmtp looks for its configuration below this folder, so the test cannot go on without it.
    ASSERT_TRUE(xdg);
    const std::string folder = std::string(xdg) + "/msmtp";
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    const std::string config = folder + "/config";
    WriteFile(config, "defaults\nauth off\ntls off\n\naccount default\nhost 127.0.0.1\nport " +
                          std::to_string(sink.Port()) + "\nfrom ops@example.net\n");
    chmod(config.c_str(), 0600);
    SetMailProgram("/usr/bin/msmtp");

    CMAPIMail mail((Bin() + "/libhvmapi.so").c_str());
    ASSERT_EQ(Create(mail, "p"), 1) << mail.GetLastError();
    CSMTPMsg msg;
    msg.SetFrom("ops@example.net");
    msg.AddRecipient("jane@example.net", "Jane", CSimpleMsg::RT_TO);
    msg.SetSubject("via msmtp");
    msg.SetText("..two\n.");
    ASSERT_EQ(mail.Send(&msg), 1) << mail.GetLastError();
    // Once this holds, there is at least one message event, so the checks in the loop below do
    // run.
    ASSERT_TRUE(sink.WaitFor("message", 1));
    for (const auto& e : sink.Events()) {
        if (e.kind != "message")
            continue;
        // The recipient was taken from the To line, without its display name.
        EXPECT_EQ(e.rcpts, std::vector<std::string>{"jane@example.net"});
        TempDir out;
        EXPECT_EQ(PythonCheck(e.data, out), "defects 0\npart 0 text/plain -\n");
        // The leading dots pass through the program and a real SMTP transfer and arrive neither
        // doubled nor lost.
        EXPECT_EQ(ReadFile(out / "part0"), "..two\n.\n");
        EXPECT_NE(e.data.find("Subject: via msmtp"), std::string::npos);
    }
}
