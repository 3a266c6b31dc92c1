// Archive throughput on records like those of a map file, beside a
// hand-written little-endian encoder and decoder of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "platform/archive.h"
#include "platform/files.h"
#include "testing/bench.h"

namespace {

constexpr int kRecords = 10000;
const std::string kName = "Router 10.0.0.1";

// Low byte goes first whatever the host's byte order: record 258 (0x102) is stored as 02 01 00 00.
void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// Each record takes 26 bytes: 4 for the id, 1 for the name length, 15 for the name, 2 for the word
// and 4 for the tail, so the image is 260000 bytes. BM_RawLoad walks this same layout, so the two
// must change together.
std::string RawImage() {
    std::string out;
    for (int i = 0; i < kRecords; ++i) {
        Put32(out, static_cast<uint32_t>(i));
        // One byte can hold a length up to 255; the name here gives 15.
        out.push_back(static_cast<char>(kName.size()));
        out += kName;
        // The 16-bit value 1, low byte first.
        out.push_back(1);
        out.push_back(0);
        Put32(out, 0xFFFFFFFFu);
    }
    return out;
}

void BM_ArchiveStore(benchmark::State& state) {
    for (auto _ : state) {
        // File and archive are built anew in each iteration, so their setup and the file's growth
        // count towards the time.
        plat::CMemFile mf(1024);
        plat::CArchive ar(&mf, plat::CArchive::store);
        for (int i = 0; i < kRecords; ++i)
            ar << static_cast<plat::DWORD>(i) << kName << plat::WORD{1} << plat::DWORD{0xFFFFFFFF};
        ar.Close();
        benchmark::DoNotOptimize(mf.GetLength());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RawStore(benchmark::State& state) {
    for (auto _ : state) {
        std::string out = RawImage();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ArchiveLoad(benchmark::State& state) {
    // Built before the timed loop, so encoding is not measured.
    const std::string image = RawImage();
    for (auto _ : state) {
        plat::CMemFile mf(reinterpret_cast<const plat::BYTE*>(image.data()),
                          static_cast<plat::UINT>(image.size()));
        plat::CArchive ar(&mf, plat::CArchive::load);
        plat::DWORD id, tail;
        plat::WORD w;
        std::string name;
        for (int i = 0; i < kRecords; ++i)
            ar >> id >> name >> w >> tail;
        benchmark::DoNotOptimize(name.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RawLoad(benchmark::State& state) {
    const std::string image = RawImage();
    for (auto _ : state) {
        // The reference copies the image once too, as the memory file does.
        const std::string copy = image;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(copy.data());
        const unsigned char* end = p + copy.size();
        uint32_t id = 0, tail = 0;
        std::string name;
        // 11 bytes is a record with an empty name: 4 + 1 + 2 + 4.
        for (int i = 0; i < kRecords && p + 11 <= end; ++i) {
            memcpy(&id, p, 4);
            p += 4;
            const size_t len = *p++;
            // After the length byte the name, the word and the tail must still fit: 15 + 6 = 21
            // bytes here.
            if (static_cast<size_t>(end - p) < len + 6)
                break;
            name.assign(reinterpret_cast<const char*>(p), len);
            // Steps over the name and the word, which is not decoded.
            p += len + 2;
            memcpy(&tail, p, 4);
            p += 4;
        }
        benchmark::DoNotOptimize(name.data());
        // Using the sum keeps both loads from being optimized away.
        benchmark::DoNotOptimize(id + tail);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_ArchiveStore);
BENCHMARK(BM_RawStore);
BENCHMARK(BM_ArchiveLoad);
BENCHMARK(BM_RawLoad);

} // namespace

int main(int argc, char** argv) {
    return hvbench::RatioMain(
        argc, argv, {{"BM_ArchiveStore", "BM_RawStore"}, {"BM_ArchiveLoad", "BM_RawLoad"}});
}
