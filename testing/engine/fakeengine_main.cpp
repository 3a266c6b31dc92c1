// The test engine as a program, for trying the client by hand:
//   fakeengine [plain|encrypted] [logon]
// It prints its port, serves one connection with the link and session keys
// of the tests (10..1F, 00..0F), then prints the transcript.
#include <cstdio>
#include <cstring>

#include "testing/fakeengine.h"

int main(int argc, char** argv) {
    hvtest::FakeEngineOptions o;
    for (int i = 0; i < 16; ++i) {
        o.linkKey[i] = static_cast<uint8_t>(0x10 + i);
        o.sessionKey[i] = static_cast<uint8_t>(i);
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "plain") == 0)
            o.encrypt = false;
        else if (strcmp(argv[i], "logon") == 0)
            o.logonNeeded = 1;
    }
    hvtest::FakeEngine engine(o);
    if (!engine.Start()) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    printf("port %d\n", engine.Port());
    fflush(stdout);
    while (!engine.WaitDone(1000)) {
    }
    for (const auto& line : engine.Transcript())
        printf("%s\n", line.c_str());
    if (!engine.Failure().empty())
        printf("failure: %s\n", engine.Failure().c_str());
    engine.Stop();
    return engine.Failure().empty() ? 0 : 1;
}
