// Mail throughput of CSMTPMail beside libcurl's SMTP client (one handle
// reused; the attachment Base64-encoded through its MIME API) and beside a
// raw blocking socket that writes the same bytes with the same round trips.
// Peers: the scripted server in accept-all mode (the goal is measured
// there) and aiosmtpd (which bounds every client; shown only).
//   mails/s: 1,000 messages of 1 KiB text on one session;
//   MB/s:    one message with a 4 MiB attachment.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "postwell/mail.h"
#include "testing/bench.h"
#include "testing/smtp.h"

namespace {

constexpr int kMails = 1000;
constexpr size_t kText = 1024;
constexpr size_t kAttachment = 4u << 20;

hvtest::ScriptedSmtpServer* g_scripted = nullptr;
hvtest::SmtpSink* g_sink = nullptr;
hvbench::Scratch* g_scratch = nullptr;

uint16_t PortOf(int peer) {
    return peer == 0 ? g_scripted->Port() : g_sink->Port();
}

std::string Text() {
    std::string t;
    while (t.size() < kText)
        t += "Interface eth0 on router-4 went down at 09:14:07; traffic moved to eth1.\n";
    t.resize(kText);
    return t;
}

std::unique_ptr<CSMTPMsg> Message(const std::string& text, bool attach) {
    auto m = std::make_unique<CSMTPMsg>();
    m->SetFrom("ops@example.net");
    m->AddRecipient("noc@example.net", nullptr, CSimpleMsg::RT_TO);
    m->SetSubject("report");
    m->SetText(text.c_str());
    if (attach)
        m->AttachFile(g_scratch->path.c_str(), "big.bin");
    return m;
}

// Waits for every mail's report, sleeping about a tenth of the time the
// mails still out should take: the waiting thread wakes a few dozen times
// per run, not every 200 us beside the session's own threads. An error
// text, empty when all went.
std::string WaitReports(CSMTPMail& mail, int count) {
    int reported = 0;
    for (;;) {
        unsigned long code;
        char buf[128];
        while (mail.GetReport(code, buf, sizeof buf)) {
            if (code)
                return "a mail was refused";
            ++reported;
        }
        if (reported >= count)
            return "";
        if (mail.GetLastError())
            return "session failed";
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::max(200, (count - reported) * 10)));
    }
}

// One session that sends the mails; an error text, empty when all went.
std::string PostwellOnce(int peer, bool attach) {
    const std::string text = Text();
    const int count = attach ? 1 : kMails;
    CSMTPMail mail;
    std::string host = "127.0.0.1", port = std::to_string(PortOf(peer));
    char* argv[] = {host.data(), port.data()};
    if (!mail.Create(2, argv))
        return "Create failed";
    std::vector<std::unique_ptr<CSMTPMsg>> msgs;
    for (int i = 0; i < count; ++i) {
        msgs.push_back(Message(text, attach));
        mail.Send(msgs.back().get());
    }
    const std::string failure = WaitReports(mail, count);
    if (!failure.empty())
        return failure;
    mail.Destroy();
    return "";
}

// ------------------------------------------------------------------ libcurl

struct Upload {
    const std::string* data;
    size_t at;
};

size_t ReadUpload(char* out, size_t size, size_t n, void* user) {
    auto* u = static_cast<Upload*>(user);
    const size_t len = std::min(size * n, u->data->size() - u->at);
    std::memcpy(out, u->data->data() + u->at, len);
    u->at += len;
    return len;
}

std::string CurlOnce(int peer, bool attach) {
    const std::string url = "smtp://127.0.0.1:" + std::to_string(PortOf(peer));
    const std::string text = Text();
    // The same message bytes for the text mails, made once as a client would.
    auto pre = Message(text, false);
    pre->Format();
    char *h, *b;
    unsigned long hl, bl;
    pre->GetHeader(h, hl);
    pre->GetBody(b, bl);
    std::string raw(h, hl);
    raw.append(b, bl);
    // libcurl sends a MIME text as given: lines must already end in CR LF.
    std::string crlfText;
    for (char c : text)
        crlfText += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const int count = attach ? 1 : kMails;
    CURL* curl = curl_easy_init();
    curl_slist* rcpt = curl_slist_append(nullptr, "<noc@example.net>");
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "From: ops@example.net");
    headers = curl_slist_append(headers, "To: noc@example.net");
    headers = curl_slist_append(headers, "Subject: report");
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (getenv("BENCH_CURL_VERBOSE"))
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, "<ops@example.net>");
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_mime* mime = nullptr;
    if (attach) {
        mime = curl_mime_init(curl);
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_data(part, crlfText.c_str(), CURL_ZERO_TERMINATED);
        part = curl_mime_addpart(mime);
        curl_mime_filedata(part, (g_scratch->path + "/big.bin").c_str());
        curl_mime_encoder(part, "base64");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    } else {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
    }
    std::string failure;
    for (int i = 0; i < count; ++i) {
        Upload up{&raw, 0};
        if (!attach)
            curl_easy_setopt(curl, CURLOPT_READDATA, &up);
        const CURLcode rc = curl_easy_perform(curl);
        if (rc != CURLE_OK) {
            failure = std::string("curl: ") + curl_easy_strerror(rc) + " " + error;
            break;
        }
    }
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    return failure;
}

// ------------------------------------------------------------------ raw

struct Raw {
    int fd = -1;
    std::string in;
    bool Reply() {
        for (;;) {
            const size_t end = in.find("\r\n");
            if (end != std::string::npos) {
                const bool last = end < 4 || in[3] != '-';
                in.erase(0, end + 2);
                if (last)
                    return true;
                continue;
            }
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            in.append(buf, static_cast<size_t>(n));
        }
    }
    bool Put(const char* p, size_t n) {
        while (n) {
            const ssize_t w = write(fd, p, n);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool Command(const std::string& c) { return Put(c.data(), c.size()) && Reply(); }
};

std::string RawOnce(int peer, bool attach) {
    const std::string text = Text();
    const int count = attach ? 1 : kMails;
    std::vector<std::unique_ptr<CSMTPMsg>> msgs;
    Raw r;
    r.fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(r.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PortOf(peer));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !r.Reply() ||
        !r.Command("HELO [127.0.0.1]\r\n")) {
        close(r.fd);
        return "connect failed";
    }
    std::string failure;
    for (int i = 0; i < count; ++i) {
        // The same bytes, formatted per message as the session does.
        msgs.push_back(Message(text, attach));
        CSMTPMsg& m = *msgs.back();
        m.Format();
        char *h, *b;
        unsigned long hl, bl;
        m.GetHeader(h, hl);
        m.GetBody(b, bl);
        if (!r.Command("MAIL From: <ops@example.net>\r\n") ||
            !r.Command("RCPT TO: <noc@example.net>\r\n") || !r.Command("DATA\r\n") ||
            !r.Put(h, hl) || !r.Put(b, bl) || !r.Command(".\r\n")) {
            failure = "dialogue failed";
            break;
        }
    }
    r.Command("QUIT\r\n");
    close(r.fd);
    return failure;
}

using Client = std::string (*)(int peer, bool attach);

void Run(benchmark::State& state, Client client, bool attach) {
    const int peer = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string failure = client(peer, attach);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * (attach ? 1 : kMails));
    if (attach)
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kAttachment));
}

void BM_Postwell_Mails(benchmark::State& s) {
    Run(s, PostwellOnce, false);
}
void BM_Curl_Mails(benchmark::State& s) {
    Run(s, CurlOnce, false);
}
void BM_Raw_Mails(benchmark::State& s) {
    Run(s, RawOnce, false);
}
void BM_Postwell_Attachment(benchmark::State& s) {
    Run(s, PostwellOnce, true);
}
void BM_Curl_Attachment(benchmark::State& s) {
    Run(s, CurlOnce, true);
}
void BM_Raw_Attachment(benchmark::State& s) {
    Run(s, RawOnce, true);
}

// Paired rounds against the scripted server: each round runs the three
// clients back to back, the first one changing from round to round, so that
// the machine's load and a warm or cold heap meet each alike. The ratios are
// per round; their median and range are printed.
void PairedRounds(int rounds) {
    const Client clients[] = {PostwellOnce, CurlOnce, RawOnce};
    for (bool attach : {false, true}) {
        std::vector<double> toCurl, toRaw, ours;
        for (int round = 0; round < rounds; ++round) {
            double seconds[3] = {};
            for (int k = 0; k < 3; ++k) {
                const int c = (round + k) % 3;
                const int64_t start = hvbench::NowNs();
                if (!clients[c](0, attach).empty()) {
                    std::printf("paired rounds: client %d failed\n", c);
                    return;
                }
                seconds[c] = (hvbench::NowNs() - start) / 1e9;
            }
            toCurl.push_back(seconds[1] / seconds[0]);
            toRaw.push_back(seconds[2] / seconds[0]);
            ours.push_back(seconds[0]);
        }
        auto range = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            char text[64];
            std::snprintf(text, sizeof text, "%.2f-%.2f", v.front(), v.back());
            return std::string(text);
        };
        const double ourMedian = hvbench::Median(ours);
        std::printf("scripted %s, %d paired rounds: postwell %.0f %s (median); %.2fx libcurl's "
                    "speed (median; %s), %.2fx the raw socket's (median; %s)\n",
                    attach ? "Attachment" : "Mails", rounds,
                    attach ? kAttachment / ourMedian / 1e6 : kMails / ourMedian,
                    attach ? "MB/s" : "mails/s", hvbench::Median(toCurl), range(toCurl).c_str(),
                    hvbench::Median(toRaw), range(toRaw).c_str());
    }
}

// Peer 0: the scripted server; peer 1: aiosmtpd. One run each.
#define PEERS(f)                                                                                   \
    BENCHMARK(f)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
PEERS(BM_Postwell_Mails);
PEERS(BM_Curl_Mails);
PEERS(BM_Raw_Mails);
PEERS(BM_Postwell_Attachment);
PEERS(BM_Curl_Attachment);
PEERS(BM_Raw_Attachment);

} // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    hvbench::Scratch scratch;
    g_scratch = &scratch;
    {
        std::string data(kAttachment, '\0');
        std::mt19937 rng(7);
        for (char& c : data)
            c = static_cast<char>(rng());
        std::ofstream(scratch / "big.bin", std::ios::binary) << data;
    }
    hvtest::ScriptedSmtpServer scripted;
    hvtest::SmtpSink sink;
    if (!sink.Ok()) {
        std::fprintf(stderr, "aiosmtpd: %s\n", sink.Error().c_str());
        return 1;
    }
    g_scripted = &scripted;
    g_sink = &sink;
    benchmark::Initialize(&argc, argv);
    // One untimed attachment and one untimed run of mails through each
    // client first: the peer's buffers, the file's pages and the heap are
    // then warm for whichever runs first. Without the run of mails, the
    // first one in a process took 1.5-2.5 times as long as the next ones
    // for the clients that format every message (postwell, raw).
    const char* rounds = getenv("POSTWELL_BENCH_ROUNDS");
    const int count = rounds ? std::atoi(rounds) : 9;
    if (count > 0) // 0: the single runs alone, to profile one client
        for (Client c : {PostwellOnce, CurlOnce, RawOnce}) {
            c(0, true);
            c(0, false);
        }
    hvbench::Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    const char* peers[] = {"scripted", "aiosmtpd"};
    for (int p = 0; p < 2; ++p)
        for (const char* kind : {"Mails", "Attachment"}) {
            const std::string arg = "/" + std::to_string(p);
            const double ours =
                rec.Time(std::string("BM_Postwell_") + kind + arg + "/iterations:1/real_time");
            const double curl =
                rec.Time(std::string("BM_Curl_") + kind + arg + "/iterations:1/real_time");
            const double raw =
                rec.Time(std::string("BM_Raw_") + kind + arg + "/iterations:1/real_time");
            if (ours > 0 && curl > 0 && raw > 0)
                std::printf("%s %s: postwell is %.2fx libcurl's speed, %.2fx the raw socket's\n",
                            peers[p], kind, curl / ours, raw / ours);
        }
    if (count > 0)
        PairedRounds(count);
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
