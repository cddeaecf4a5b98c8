// PSS of a group of processes as if nothing else on the machine mapped the same pages: every
// resident page is divided among the mappings of it inside the group only. The kernel's PSS
// divides a library's pages among all its users, so on a machine where other programs map the
// web engine too, a process tree's PSS reads lower than it costs a desktop without them.
//
//   bench_treepss PID...      prints "PID KiB" for each; needs root (page frame numbers)
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint64_t kPresent = std::uint64_t(1) << 63;
constexpr std::uint64_t kFrameMask = (std::uint64_t(1) << 55) - 1;

// The page frames of every resident page the process maps, one entry per mapping of a page.
bool residentFrames(const std::string &pid, std::vector<std::uint64_t> *frames)
{
    std::ifstream maps("/proc/" + pid + "/maps");
    const int pagemap = open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY);
    if (!maps || pagemap < 0) {
        if (pagemap >= 0)
            close(pagemap);
        return false;
    }
    const long pageSize = sysconf(_SC_PAGESIZE);
    std::string line;
    std::vector<std::uint64_t> entries;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uint64_t start = 0, end = 0;
        char dash = 0;
        fields >> std::hex >> start >> dash >> end;
        if (line.find("[vsyscall]") != std::string::npos || end <= start)
            continue;
        entries.resize((end - start) / pageSize);
        const off_t at = off_t(start / pageSize * sizeof(std::uint64_t));
        const ssize_t want = ssize_t(entries.size() * sizeof(std::uint64_t));
        if (pread(pagemap, entries.data(), want, at) != want)
            continue;
        for (std::uint64_t e : entries)
            if ((e & kPresent) && (e & kFrameMask))
                frames->push_back(e & kFrameMask);
    }
    close(pagemap);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_treepss PID...\n");
        return 2;
    }
    std::vector<std::vector<std::uint64_t>> frames(argc - 1);
    std::unordered_map<std::uint64_t, std::uint32_t> mappings;
    for (int i = 1; i < argc; ++i) {
        residentFrames(argv[i], &frames[i - 1]);
        for (std::uint64_t f : frames[i - 1])
            ++mappings[f];
    }
    const double pageKiB = sysconf(_SC_PAGESIZE) / 1024.0;
    for (int i = 1; i < argc; ++i) {
        double kib = 0;
        for (std::uint64_t f : frames[i - 1])
            kib += pageKiB / mappings[f];
        std::printf("%s %.0f\n", argv[i], kib);
    }
    return 0;
}
