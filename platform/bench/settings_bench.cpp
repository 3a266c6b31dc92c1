// A settings change (lock, read again, write a new file, sync, rename,
// sync the folder) beside the bare durable replacement of a file of the
// same size; and a read of a value beside the stat() that validates it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/settings.h"
#include "testing/bench.h"

namespace {

// Folder() appends this name to the configuration directory. It is spelled like the third part of
// the key path in Section().
constexpr const char* kApp = "Bench";

// Opens the section for reading and writing, creating it if needed. The benchmark that calls this
// owns the key and closes it after its loop.
plat::HKEY Section() {
    plat::HKEY key = nullptr;
    plat::RegCreateKeyEx(plat::HKEY_CURRENT_USER, "Software\\HALVERN\\Bench\\Module", 0, nullptr, 0,
                         plat::KEY_READ | plat::KEY_WRITE, nullptr, &key, nullptr);
    return key;
}

// With HALVERN_CONFIG_DIR set to /tmp/x this gives /tmp/x/Bench; with the variable unset it gives
// /tmp/Bench.
std::string Folder() {
    const char* dir = getenv("HALVERN_CONFIG_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + kApp;
}

// A store of 50 values, as a module list of 25 plug-ins makes.
void Fill(plat::HKEY key) {
    for (int i = 0; i < 25; ++i) {
        const std::string path = "/usr/lib/halvern/plugin" + std::to_string(i) + ".brx";
        // The length counts the terminating zero: plugin7.brx makes a path of 28 characters, so 29
        // bytes are passed.
        plat::RegSetValueEx(key, std::to_string(i).c_str(), 0, plat::REG_SZ,
                            reinterpret_cast<const plat::BYTE*>(path.c_str()),
                            static_cast<plat::DWORD>(path.size() + 1));
        const plat::DWORD t = 1;
        plat::RegSetValueEx(key, ("Thread" + std::to_string(i)).c_str(), 0, plat::REG_DWORD,
                            reinterpret_cast<const plat::BYTE*>(&t), 4);
    }
}

void BM_SettingsWrite(benchmark::State& state) {
    plat::HKEY key = Section();
    Fill(key);
    plat::DWORD v = 0;
    for (auto _ : state) {
        // Changed before the write, so two consecutive passes do not store the same value.
        ++v;
        plat::RegSetValueEx(key, "Counter", 0, plat::REG_DWORD,
                            reinterpret_cast<const plat::BYTE*>(&v), 4);
    }
    plat::RegCloseKey(key);
}

void BM_PlainDurableReplace(benchmark::State& state) {
    struct stat st;
    const std::string file = Folder() + "/settings.conf";
    // Writes as many bytes as the present settings.conf holds, so that the two timings compare
    // like with like; 2048 is used when stat() finds no file.
    const size_t size = stat(file.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 2048;
    const std::string text(size, 'x');
    const std::string target = Folder() + "/plain.conf";
    for (auto _ : state) {
        const std::string tmp = target + ".tmp";
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (write(fd, text.data(), text.size()) < 0)
            state.SkipWithError("write failed");
        // The data must reach the disk before the rename, or a crash could leave the final name
        // pointing at an incomplete file.
        fsync(fd);
        close(fd);
        rename(tmp.c_str(), target.c_str());
        // The rename is a change to the folder, so the folder needs its own sync before the new
        // name is durable.
        const int dfd = open(Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(dfd);
        close(dfd);
    }
}

void BM_SettingsRead(benchmark::State& state) {
    plat::HKEY key = Section();
    Fill(key);
    sleep(2); // past the window in which a just-written file is always read again
    plat::DWORD v = 0, size = 4;
    for (auto _ : state) {
        // The call gets size by pointer and may write to it, so each pass starts again from the
        // full four bytes.
        size = 4;
        plat::RegQueryValueEx(key, "Thread7", nullptr, nullptr, reinterpret_cast<plat::BYTE*>(&v),
                              &size);
        benchmark::DoNotOptimize(v);
    }
    plat::RegCloseKey(key);
}

void BM_PlainStat(benchmark::State& state) {
    const std::string file = Folder() + "/settings.conf";
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(stat(file.c_str(), &st));
}

BENCHMARK(BM_SettingsWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainDurableReplace)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsRead);
BENCHMARK(BM_PlainStat);

} // namespace

int main(int argc, char** argv) {
    // The strings repeat the names of the functions registered above; renaming a benchmark means
    // changing its pair here as well.
    return hvbench::RatioMain(
        argc, argv,
        {{"BM_SettingsWrite", "BM_PlainDurableReplace"}, {"BM_SettingsRead", "BM_PlainStat"}});
}
