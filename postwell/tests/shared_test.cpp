// The shared library as callers see it: only the exported classes, and the
// Simple MAPI provider found beside libpostwell.so by default.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "mailtest.h"
#include "platform/settings.h"
#include "postwell/mail.h"
#include "testing/smtp.h"

using namespace mailtest;

TEST(SharedLibrary, SessionThroughTheExportedClasses) {
    hvtest::ScriptedSmtpServer server; // accept-all
    CSMTPMail mail;
    // Create takes writable char pointers, so host and port are named strings that live past the
    // call.
    std::string host = "127.0.0.1", port = std::to_string(server.Port());
    char* argv[] = {host.data(), port.data()};
    ASSERT_EQ(mail.Create(2, argv), 1);
    CSMTPMsg msg;
    msg.SetFrom("ops@example.net");
    msg.AddRecipient("x@example.net", nullptr, CSimpleMsg::RT_TO);
    msg.SetSubject("s");
    msg.SetText("t");
    ASSERT_EQ(mail.Send(&msg), 1);
    // The limit only keeps a stuck session from hanging the test: if it passes with no report
    // queued, the GetReport below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mail.IsPending() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Starts at 1, so the 0 expected below must have been written by GetReport.
    unsigned long code = 1;
    char text[128];
    ASSERT_EQ(mail.GetReport(code, text, sizeof text), 1);
    EXPECT_EQ(code, 0u);
    mail.Destroy();
}

TEST(SharedLibrary, DefaultProviderBesideTheLibrary) {
    TempDir dir;
    const std::string script = dir / "sendmail";
    // The script reads its whole input before it ends, so a program writing the message to it
    // meets no broken pipe, and it exits with 0.
    WriteFile(script, "#!/bin/sh\ncat > /dev/null\n");
    // Without the execute bit the script could not be started.
    chmod(script.c_str(), 0700);
    plat::HKEY key = nullptr;
    // The setting is stored and the key closed before the mail object exists, so the path is in
    // place whenever it is looked up.
    ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_CURRENT_USER, "Software\\HALVERN\\postwell", 0,
                                   nullptr, 0, plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // The size counts the terminating null, as REG_SZ data should.
    ASSERT_EQ(plat::RegSetValueEx(key, "MailProgram", 0, plat::REG_SZ,
                                  reinterpret_cast<const plat::BYTE*>(script.c_str()),
                                  static_cast<plat::DWORD>(script.size() + 1)),
              0);
    plat::RegCloseKey(key);
    CMAPIMail mail; // libhvmapi.so beside libpostwell.so
    char p[] = "profile", w[] = "pw";
    char* argv[] = {p, w};
    ASSERT_EQ(mail.Create(2, argv), 1) << mail.GetLastError();
    CSMTPMsg msg;
    msg.SetFrom("ops@example.net");
    msg.AddRecipient("x@example.net", nullptr, CSimpleMsg::RT_TO);
    msg.SetSubject("s");
    msg.SetText("t");
    EXPECT_EQ(mail.Send(&msg), 1) << mail.GetLastError();
}
