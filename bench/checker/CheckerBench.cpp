// Prints, from one run on the same data: CRC-32 throughput of the byte-wise
// loop, of each of our paths and of zlib on a 64 MiB buffer; then the wall
// time to generate and to check lists for a warm tree of 1,000 files
// (1 GiB) with Integro, cksfv and rhash.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Crc32.h"
#include "OrderedRunner.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBufferSize = 64u << 20;
constexpr int kFiles = 1000;
constexpr int kDirs = 10;
constexpr std::size_t kFileSize = (1u << 30) / kFiles;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of several runs: the figure least disturbed by other load.
double BestOf(int runs, const std::function<void()>& body) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        body();
        best = std::min(best, Seconds(Clock::now() - t0));
    }
    return best;
}

void CrcThroughput() {
    std::vector<std::uint8_t> buffer(kBufferSize);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : buffer) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    const double mb = static_cast<double>(kBufferSize) / 1e6;
    volatile std::uint32_t sink = 0;
    std::printf("CRC-32 over a 64 MiB buffer (MB/s, best of runs)\n");
    struct Row { const char* name; std::function<std::uint32_t()> run; int runs; };
    std::vector<Row> rows = {
        {"byte-wise loop", [&] { return integro::Crc32With(integro::CrcPath::Bytewise, 0, buffer.data(), buffer.size()); }, 3},
        {"ours: slice-by-16", [&] { return integro::Crc32With(integro::CrcPath::Slice16, 0, buffer.data(), buffer.size()); }, 5},
    };
    if (integro::CrcPathAvailable(integro::CrcPath::Clmul)) {
        rows.push_back({"ours: clmul folding", [&] { return integro::Crc32With(integro::CrcPath::Clmul, 0, buffer.data(), buffer.size()); }, 10});
    }
    rows.push_back({"ours: Crc32 (selected path)", [&] { return integro::Crc32(buffer.data(), buffer.size()); }, 10});
    rows.push_back({"zlib crc32", [&] {
        return static_cast<std::uint32_t>(crc32(0L, buffer.data(), static_cast<uInt>(buffer.size())));
    }, 10});
    std::uint32_t reference = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::uint32_t value = 0;
        const double s = BestOf(rows[i].runs, [&] { value = rows[i].run(); });
        if (i == 0) reference = value;
        sink = sink ^ value;
        std::printf("  %-30s %9.0f MB/s  crc %08x%s\n", rows[i].name, mb / s, value,
                    value == reference ? "" : "  MISMATCH");
    }
    std::printf("  selected path: %s\n\n", integro::CrcPathName(integro::CrcSelectedPath()));
}

// Runs a program with an argument vector in dir, output discarded.
bool Run(const fs::path& dir, std::vector<std::string> args, const std::string& stdoutPath = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Tree {
    fs::path root;
    fs::path work;
    std::vector<std::string> files;  // relative paths
    Tree() {
        const fs::path base = fs::temp_directory_path() / ("integro-bench-" + std::to_string(getpid()));
        root = base / "tree";
        work = base / "work";
        fs::create_directories(root);
        fs::create_directories(work);
        std::vector<char> data(kFileSize);
        std::uint64_t x = 88172645463325252ull;
        for (int i = 0; i < kFiles; ++i) {
            std::string rel = "d";
            rel += std::to_string(i % kDirs);
            rel += "/f";
            rel += std::to_string(i);
            rel += ".bin";
            fs::create_directories((root / rel).parent_path());
            for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
                x ^= x << 13; x ^= x >> 7; x ^= x << 17;
                std::memcpy(&data[k], &x, 8);
            }
            std::ofstream(root / rel, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
            files.push_back(rel);
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
    }
};

void TreeTimes() {
    std::printf("Tree of %d files in %d directories, %zu bytes each (1 GiB), page cache warm\n", kFiles, kDirs,
                kFileSize);
    Tree tree;
    // Warm the cache: read every file once.
    {
        std::vector<char> buf(1 << 20);
        for (const auto& f : tree.files) {
            std::ifstream in(tree.root / f, std::ios::binary);
            while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
            }
        }
    }
    const std::string integro = INTEGRO_PATH;
    const std::string cksfvList = (tree.work / "cksfv.sfv").string();
    const std::string rhashList = (tree.work / "rhash.sfv").string();
    std::vector<std::string> cksfvGen = {"cksfv", "-q"};
    cksfvGen.insert(cksfvGen.end(), tree.files.begin(), tree.files.end());

    struct Row { const char* tool; const char* step; std::function<bool()> run; };
    const Row rows[] = {
        {"Integro", "generate (-g -r)", [&] { return Run(tree.root, {integro, "-g", "-r"}); }},
        {"Integro", "check (-s)", [&] { return Run(tree.root, {integro, "-s"}); }},
        {"cksfv", "generate", [&] { return Run(tree.root, cksfvGen, cksfvList); }},
        {"cksfv", "check (-f)", [&] { return Run(tree.root, {"cksfv", "-q", "-f", cksfvList}); }},
        {"rhash", "generate (--sfv -r)", [&] { return Run(tree.root, {"rhash", "--sfv", "-r", "-o", rhashList, "."}); }},
        {"rhash", "check (-c)", [&] { return Run(tree.root, {"rhash", "--skip-ok", "-c", rhashList}); }},
    };
    for (const Row& row : rows) {
        bool ok = true;
        const double s = BestOf(3, [&] { ok = row.run() && ok; });
        std::printf("  %-8s %-22s %7.3f s  %7.0f MB/s%s\n", row.tool, row.step, s,
                    static_cast<double>(kFileSize) * kFiles / 1e6 / s, ok ? "" : "  (FAILED)");
    }
    std::printf("  Integro pool: %u threads\n", integro::WorkerCount());
}

}  // namespace

int main() {
    integro::BuildCrcTable();
    CrcThroughput();
    TreeTimes();
    return 0;
}
