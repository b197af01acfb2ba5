// Times a local copy job, the local handler's checksum and a throttled copy; driven by bench/local_copy.sh.
//   copy SRC DST                     -> "seconds <s>": a whole job run through the executor
//   checksum PATH                    -> "seconds <s>" and "digest <hex>"
//   throttle SRC DST BYTES_PER_SEC   -> average rate, bytes in the first window, fullest one-second window
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/protocols/local.hpp"
#include "core/throttle.hpp"
#include "job_run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) {
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

int usage() {
    fmt::print(stderr, "usage: vyn_bench_local_copy copy SRC DST | checksum PATH | throttle SRC DST BYTES_PER_SEC\n");
    return 2;
}

int fail(const vyn::ProtocolError& e) {
    fmt::print(stderr, "{}\n", e.display());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    vyn::LocalHandler handler;

    if (mode == "copy" && argc == 4) {
        auto s = vyn::bench::timed_job_run(vyn::bench::bench_job("local", argv[2], argv[3]));
        if (!s) {
            fmt::print(stderr, "{}\n", s.error());
            return 1;
        }
        fmt::print("seconds {:.6f}\n", *s);
        return 0;
    }
    if (mode == "checksum" && argc == 3) {
        const auto begin = Clock::now();
        auto r = handler.calculate_checksum(argv[2]);
        const double s = seconds_since(begin);
        if (!r) return fail(r.error());
        fmt::print("seconds {:.6f}\ndigest {}\n", s, *r);
        return 0;
    }
    if (mode == "throttle" && argc == 5) {
        const std::uint64_t limit = std::strtoull(argv[4], nullptr, 10);
        vyn::Throttle throttle(limit);
        // Bytes written in each one-second slot counted from the start.
        std::vector<std::uint64_t> per_second;
        std::uint64_t last = 0;
        const auto begin = Clock::now();
        auto progress = [&](std::uint64_t done, std::uint64_t) {
            const auto slot = static_cast<std::size_t>(seconds_since(begin));
            if (per_second.size() <= slot) per_second.resize(slot + 1, 0);
            per_second[slot] += done - last;
            last = done;
        };
        auto r = handler.transfer(argv[2], argv[3], progress, &throttle, {});
        const double s = seconds_since(begin);
        if (!r) return fail(r.error());
        std::uint64_t fullest = 0;
        for (auto b : per_second) fullest = std::max(fullest, b);
        fmt::print("seconds {:.6f}\naverage {:.0f}\nfirst_window {}\nfullest_window {}\n", s,
                   static_cast<double>(last) / s, per_second.empty() ? 0 : per_second[0], fullest);
        return 0;
    }
    return usage();
}
