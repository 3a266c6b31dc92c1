// CSock on worker threads (CWThread): the sockets are made on the workers,
// whose loops dispatch their windows' messages, as the engine's threads do.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "loopkit/wthread.h"
#include "portlink2/sock.h"
#include "sock_harness.h"

using namespace portlink2_test;

namespace {

// A worker that runs functions given to it as thread messages.
class Worker : public CWThread {
public:
    // Destroy is called here, not left to the base destructor, because virtual calls reach this
    // ProcessMsg only while the object is still a Worker.
    ~Worker() override { Destroy(); }
    // Runs fn on the worker and blocks until it has finished, which lets fn and the job stay on
    // the caller's stack. Calling it from the worker itself would wait forever, since the loop
    // could not get to the message.
    void Call(const std::function<void()>& fn) {
        plat::HANDLE done = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
        Job job{&fn, done};
        // If posting fails, this returns before the wait, which nothing would ever end.
        ASSERT_TRUE(PostThreadMessageA(kJob, reinterpret_cast<plat::WPARAM>(&job), 0, 10));
        plat::WaitForSingleObject(done, plat::INFINITE);
        plat::CloseHandle(done);
    }

protected:
    int ProcessMsg(plat::MSG* msg) override {
        // Thread messages carry no window, so a window message that happens to have the same
        // number still goes to the base class.
        if (msg->hwnd || msg->message != kJob)
            return CWThread::ProcessMsg(msg);
        auto* job = reinterpret_cast<Job*>(msg->wParam);
        (*job->fn)();
        // Once the event is set, Call may return and its Job vanish, so job must not be touched
        // after this.
        plat::SetEvent(job->done);
        return 1;
    }

private:
    static constexpr plat::UINT kJob = plat::WM_APP + 7;
    struct Job {
        const std::function<void()>* fn;
        plat::HANDLE done;
    };
};

// Records what the callbacks deliver. They run on a worker while the test thread polls, so the
// mutex guards the recorded fields.
class Sock : public CSock {
public:
    std::mutex mu;
    std::string stream;
    std::string datagram;
    Sock* accepted = nullptr;
    int connects = 0;
    ~Sock() override {
        Destroy();
        delete accepted;
    }
    bool OnReadComplete(void* data, unsigned long length, sockaddr* from) override {
        {
            // The lock ends with this block, before the base handler runs, so the mutex is not
            // held during code that might call back. A sender address marks a datagram; null means
            // stream data, which is appended piece by piece.
            std::lock_guard lock(mu);
            (from ? datagram : stream).append(static_cast<const char*>(data), length);
        }
        return CSock::OnReadComplete(data, length, from);
    }
    bool OnConnectComplete() override {
        std::lock_guard lock(mu);
        ++connects;
        return true;
    }
    // Supplying a Sock here is what makes the cast in OnAcceptComplete valid.
    bool OnAcceptNewSock(CSock*& sock) override {
        sock = new Sock;
        return true;
    }
    bool OnAcceptComplete(CSock* sock) override {
        std::lock_guard lock(mu);
        accepted = static_cast<Sock*>(sock);
        return true;
    }
    // Returns f's result by value, so a string is copied while the lock is held. f must not call
    // With on the same object, as the mutex is not recursive.
    template <class F> auto With(F f) {
        std::lock_guard lock(mu);
        return f();
    }
};

} // namespace

TEST(CSockOnWorkers, StreamsAndDatagramsBetweenTwoWorkers) {
    Worker a, b;
    ASSERT_EQ(a.Create(), 1);
    ASSERT_EQ(b.Create(), 1);
    Sock server, client, udpA, udpB;
    int port = 0, udpPort = 0;
    // Call blocks, so both ports are filled in before the second worker reads them. A failed
    // ASSERT inside the lambda leaves only the lambda.
    a.Call([&] {
        ASSERT_TRUE(server.Create("TCP", nullptr));
        ASSERT_TRUE(server.GetLocalPort(port));
        ASSERT_TRUE(server.Listen());
        ASSERT_TRUE(udpA.Create("UDP", nullptr));
        ASSERT_TRUE(udpA.GetLocalPort(udpPort));
    });
    b.Call([&] {
        ASSERT_TRUE(client.Create("TCP", nullptr));
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
        ASSERT_TRUE(udpB.Create("UDP", nullptr));
    });
    // Connect returning true is not the end of it: each side's completion arrives on its own
    // worker, so both are awaited before any data is sent.
    ASSERT_TRUE(Eventually([&] { return client.With([&] { return client.connects; }) == 1; }));
    ASSERT_TRUE(
        Eventually([&] { return server.With([&] { return server.accepted; }) != nullptr; }));
    Sock* peer = server.With([&] { return server.accepted; });

    // Different lengths and letters make swapped or mixed directions visible.
    std::string up(100000, 'u'), down(50000, 'd');
    ASSERT_TRUE(client.Send(up.data(), up.size(), 1));
    ASSERT_TRUE(peer->Send(down.data(), down.size(), 2));
    ASSERT_TRUE(udpB.SendTo("hello", 5, "127.0.0.1", udpPort, 3));
    ASSERT_TRUE(
        Eventually([&] { return peer->With([&] { return peer->stream.size(); }) == up.size(); }));
    ASSERT_TRUE(Eventually(
        [&] { return client.With([&] { return client.stream.size(); }) == down.size(); }));
    ASSERT_TRUE(Eventually([&] { return udpA.With([&] { return udpA.datagram; }) == "hello"; }));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 100000 characters.
    EXPECT_TRUE(peer->With([&] { return peer->stream; }) == up);
    EXPECT_TRUE(client.With([&] { return client.stream; }) == down);

    // Each socket is torn down on the worker that created it, while that worker's loop still runs.
    a.Call([&] {
        server.Destroy();
        udpA.Destroy();
        // The accepted socket lives on this worker: deleted here, no event of
        // it can be under way.
        delete server.accepted;
        // Cleared so that the destructor of server does not delete it a second time.
        server.accepted = nullptr;
    });
    b.Call([&] {
        client.Destroy();
        udpB.Destroy();
    });
}
