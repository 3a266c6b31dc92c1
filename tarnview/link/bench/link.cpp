// Round trips through the engine link (service 7, echoed by the test engine),
// plain and encrypted, beside a blocking TCP echo of the same bytes and four
// Blowfish CFB64 passes over them (the work an encrypted round trip does).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/blowfish.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/link_doubles.h"
#include "testing/bench.h"
#include "testing/fakeengine.h"

namespace {

using plat::DWORD;

struct Waiter : CServiceHandler {
    std::mutex mu;
    std::condition_variable cv;
    long count = 0;
    int OnMessage(DWORD, CEngineSession*, CProperty* m) override {
        delete m;
        std::lock_guard<std::mutex> lock(mu);
        ++count;
        cv.notify_all();
        return 1;
    }
};

void LinkRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    hvtest::FakeEngineOptions o;
    for (int i = 0; i < 16; ++i) {
        o.linkKey[i] = static_cast<uint8_t>(0x10 + i);
        o.sessionKey[i] = static_cast<uint8_t>(i);
    }
    o.encrypt = state.range(1) != 0;
    o.echo = true;
    hvtest::FakeEngine engine(o);
    CEngineConnection link;
    linktest::StepDouble doubles[7];
    for (DWORD s : {1u, 2u, 3u, 6u}) {
        doubles[s].link = &link;
        doubles[s].service = s;
        MessageRouter.SetHandler(s, &doubles[s]);
    }
    Waiter waiter;
    MessageRouter.SetHandler(7, &waiter);
    MessageRouter.SetHandler(4, &link);
    link.SetLinkKey(o.linkKey, 16);
    if (!engine.Start()) {
        state.SkipWithError("engine");
        return;
    }
    link.SetHost("127.0.0.1", engine.Port());
    link.Create();
    const auto deadline = plat::GetTickCount64() + 20000;
    while (link.GetState() != kStateReady && plat::GetTickCount64() < deadline)
        plat::Sleep(1);
    if (link.GetState() != kStateReady) {
        state.SkipWithError("connect sequence did not end");
    } else {
        std::vector<uint8_t> payload(size, 0x5a);
        long expected = 0;
        for (auto _ : state) {
            CProperty* m = CreateEngineMessage(1, 7);
            CProperty* c = nullptr;
            m->AddProperty(c, 1);
            c->SetValue(PROP_SYNTAX_BINARY, payload.data(), static_cast<DWORD>(size), 1);
            MessageRouter.Send(0, &link, m);
            ++expected;
            std::unique_lock<std::mutex> lock(waiter.mu);
            if (!waiter.cv.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return waiter.count >= expected; })) {
                state.SkipWithError("no echo");
                break;
            }
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
    }
    link.Destroy();
    for (DWORD s = 1; s <= 9; ++s)
        MessageRouter.SetHandler(s, nullptr);
    engine.Stop();
}

// A blocking echo of the same bytes over loopback TCP.
void TcpEcho(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(server, 1);
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread echo([server, size] {
        int fd = accept(server, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> buf(size);
        for (;;) {
            size_t got = 0;
            while (got < size) {
                ssize_t r = recv(fd, buf.data() + got, size - got, 0);
                if (r <= 0) {
                    close(fd);
                    return;
                }
                got += static_cast<size_t>(r);
            }
            if (send(fd, buf.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
                break;
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> out(size, 0x5a), in(size);
    for (auto _ : state) {
        send(fd, out.data(), size, MSG_NOSIGNAL);
        size_t got = 0;
        while (got < size) {
            ssize_t r = recv(fd, in.data() + got, size - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
    close(fd);
    echo.join();
    close(server);
}

// The bound of an encrypted round trip: four CFB64 passes over the bytes.
void BfCfb64FourPasses(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> a(size, 0x5a), b(size);
    const uint8_t key[16] = {1};
    BF_KEY schedule;
    BF_set_key(&schedule, 16, key);
    unsigned char iv[8] = {};
    int num = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i)
            BF_cfb64_encrypt(a.data(), b.data(), static_cast<long>(size), &schedule, iv, &num,
                             BF_ENCRYPT);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
}

} // namespace

BENCHMARK(TcpEcho)->Arg(64)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(LinkRoundTrip)
    ->ArgsProduct({{64, 1024, 64 << 10, 1 << 20}, {0, 1}})
    ->ArgNames({"bytes", "encrypted"})
    ->UseRealTime();
BENCHMARK(BfCfb64FourPasses)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_MAIN();
