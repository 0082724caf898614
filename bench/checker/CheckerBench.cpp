// Prints, from one run on the same data: CRC-32 throughput of the byte-wise
// loop, of each of our paths and of zlib on a 64 MiB buffer; then the wall
// time to generate and to check lists with Integro, rhash and cksfv for
//  - a tree of 100,000 files of 1-10 KB, page cache warm and cold (only the
//    tree's own files are evicted), each figure also as a ratio to rhash's
//    and cksfv's time for the same step;
//  - a tree of 1,000 files (1 GiB), warm, against a read()+CRC floor: one
//    thread reading every file through a 256 KiB buffer.
// Usage: checker_bench [--before PATH] [--small N] [--skip-crc]
//   --before PATH  also times an older Integro build, for before/after ratios
//   --small N      files in the small-file tree (default 100000)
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
#include <map>
#include <string>
#include <vector>

#include "Crc32.h"
#include "FsLayer.h"
#include "OrderedRunner.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBufferSize = 64u << 20;
constexpr int kLargeFiles = 1000;
constexpr int kLargeDirs = 10;
constexpr std::size_t kLargeFileSize = (1u << 30) / kLargeFiles;
constexpr int kSmallPerDir = 1000;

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

// Runs a program with an argument vector in dir; true when it exits with 0.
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

struct Random {
    std::uint64_t x = 88172645463325252ull;
    std::uint64_t Next() {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        return x;
    }
};

// A tree of files below a private temporary directory, removed at the end.
struct Tree {
    fs::path root;
    fs::path work;
    std::vector<std::string> files;  // relative paths
    std::uint64_t bytes = 0;

    Tree(const std::string& name, int count, int perDir, std::size_t minSize, std::size_t maxSize) {
        const fs::path base = fs::temp_directory_path() / ("integro-bench-" + std::to_string(getpid()) + "-" + name);
        root = base / "tree";
        work = base / "work";
        fs::create_directories(root);
        fs::create_directories(work);
        Random random;
        std::vector<char> data(maxSize + 8);
        for (int i = 0; i < count; ++i) {
            std::string rel = "d";
            rel += std::to_string(i / perDir);
            rel += "/f";
            rel += std::to_string(i);
            rel += ".bin";
            if (i % perDir == 0) fs::create_directories((root / rel).parent_path());
            const std::size_t size = minSize + (maxSize > minSize ? random.Next() % (maxSize - minSize + 1) : 0);
            for (std::size_t k = 0; k < size; k += 8) {
                const std::uint64_t v = random.Next();
                std::memcpy(&data[k], &v, 8);
            }
            const int fd = ::open((root / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) {
                std::perror("bench tree");
                std::exit(1);
            }
            ::close(fd);
            files.push_back(rel);
            bytes += size;
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
    }

    // Reads every file of the tree once (lists included).
    void Warm() const {
        std::vector<char> buf(1 << 20);
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            const int fd = ::open(e.path().c_str(), O_RDONLY);
            while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
            }
            if (fd >= 0) ::close(fd);
        }
    }
    // Evicts the tree's own files (and the lists beside it) from the page
    // cache; nothing else on the machine is touched.
    void Evict() const {
        for (const fs::path& dir : {root, work}) {
            for (const auto& e : fs::recursive_directory_iterator(dir)) {
                if (e.is_regular_file()) zkv::fs::DropCachedPages(e.path().string());
            }
        }
    }
};

// Every tool's generate and check step on one tree.
struct Step {
    std::string tool;
    std::string step;
    std::function<bool()> run;
};

std::vector<Step> Steps(const Tree& tree, const std::string& before) {
    const std::string cksfvList = (tree.work / "cksfv.sfv").string();
    const std::string rhashList = (tree.work / "rhash.sfv").string();
    std::vector<Step> steps;
    auto integro = [&](const std::string& tool, const std::string& path) {
        steps.push_back({tool, "generate", [&tree, path] { return Run(tree.root, {path, "-g", "-r"}); }});
        steps.push_back({tool, "check", [&tree, path] { return Run(tree.root, {path, "-s"}); }});
    };
    integro("Integro", INTEGRO_PATH);
    if (!before.empty()) integro("before", before);
    steps.push_back({"rhash", "generate", [&tree, rhashList] {
                         return Run(tree.root, {"rhash", "--sfv", "-r", "-o", rhashList, "."});
                     }});
    steps.push_back({"rhash", "check", [&tree, rhashList] {
                         return Run(tree.root, {"rhash", "--skip-ok", "-c", rhashList});
                     }});
    steps.push_back({"cksfv", "generate", [&tree, cksfvList] {
                         return Run(tree.root, {"cksfv", "-q", "-R", "."}, cksfvList);
                     }});
    steps.push_back({"cksfv", "check", [&tree, cksfvList] {
                         return Run(tree.root, {"cksfv", "-q", "-f", cksfvList});
                     }});
    return steps;
}

// Times every step (best of runs), printing each figure with its ratio to
// the baselines of the same step measured in this run.
void TimeSteps(const Tree& tree, const std::vector<Step>& steps, int runs, bool cold) {
    std::map<std::string, double> seconds;  // tool + step
    std::map<std::string, bool> failed;
    for (const Step& s : steps) {
        bool ok = true;
        double best = 1e30;
        for (int i = 0; i < runs; ++i) {
            if (cold) tree.Evict();
            const auto t0 = Clock::now();
            ok = s.run() && ok;
            best = std::min(best, Seconds(Clock::now() - t0));
        }
        seconds[s.tool + " " + s.step] = best;
        failed[s.tool + " " + s.step] = !ok;
    }
    for (const Step& s : steps) {
        const double t = seconds[s.tool + " " + s.step];
        std::printf("  %-8s %-9s %8.3f s  %8.0f files/s  x rhash %5.2f  x cksfv %5.2f%s\n", s.tool.c_str(),
                    s.step.c_str(), t, static_cast<double>(tree.files.size()) / t, t / seconds["rhash " + s.step],
                    t / seconds["cksfv " + s.step], failed[s.tool + " " + s.step] ? "  (FAILED)" : "");
    }
}

void SmallFileTree(int count, const std::string& before) {
    std::printf("Tree of %d files of 1-10 KB in %d directories\n", count, (count + kSmallPerDir - 1) / kSmallPerDir);
    const Tree tree("small", count, kSmallPerDir, 1024, 10240);
    const std::vector<Step> steps = Steps(tree, before);
    // One untimed round creates every list, so that all later rounds see
    // the same tree.
    for (const Step& s : steps) s.run();
    std::printf(" page cache warm (best of 3)\n");
    tree.Warm();
    TimeSteps(tree, steps, 3, false);
    std::printf(" page cache cold: the tree's files evicted before each run (best of 2)\n");
    TimeSteps(tree, steps, 2, true);
    std::printf("\n");
}

// One thread, every file read through a 256 KiB buffer and summed.
double ReadCrcFloor(const Tree& tree) {
    std::vector<std::uint8_t> buf(256u << 10);
    volatile std::uint32_t sink = 0;
    return BestOf(3, [&] {
        for (const std::string& f : tree.files) {
            const int fd = ::open((tree.root / f).c_str(), O_RDONLY);
            std::uint32_t crc = 0;
            for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
                crc = integro::Crc32Update(crc, buf.data(), static_cast<std::size_t>(n));
            }
            ::close(fd);
            sink = sink ^ crc;
        }
    });
}

void LargeFileTree(const std::string& before) {
    std::printf("Tree of %d files in %d directories, %zu bytes each (1 GiB), page cache warm (best of 3)\n",
                kLargeFiles, kLargeDirs, kLargeFileSize);
    const Tree tree("large", kLargeFiles, kLargeFiles / kLargeDirs, kLargeFileSize, kLargeFileSize);
    const std::vector<Step> steps = Steps(tree, before);
    for (const Step& s : steps) s.run();
    tree.Warm();
    const double floor = ReadCrcFloor(tree);
    std::printf("  %-8s %-9s %8.3f s  %8.0f MB/s\n", "floor", "read+CRC", floor,
                static_cast<double>(tree.bytes) / 1e6 / floor);
    for (const Step& s : steps) {
        bool ok = true;
        const double t = BestOf(3, [&] { ok = s.run() && ok; });
        std::printf("  %-8s %-9s %8.3f s  %8.0f MB/s  x floor %5.2f%s\n", s.tool.c_str(), s.step.c_str(), t,
                    static_cast<double>(tree.bytes) / 1e6 / t, t / floor, ok ? "" : "  (FAILED)");
    }
    std::printf("  Integro pool: %u threads\n", integro::WorkerCount());
}

}  // namespace

int main(int argc, char** argv) {
    // Each figure shows as soon as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string before;
    int small = 100000;
    bool crc = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--before" && i + 1 < argc) {
            before = argv[++i];
        } else if (a == "--small" && i + 1 < argc) {
            small = std::atoi(argv[++i]);
        } else if (a == "--skip-crc") {
            crc = false;
        } else {
            std::fprintf(stderr, "usage: checker_bench [--before PATH] [--small N] [--skip-crc]\n");
            return 2;
        }
    }
    integro::BuildCrcTable();
    if (crc) CrcThroughput();
    SmallFileTree(small, before);
    LargeFileTree(before);
    return 0;
}
