// Job schedules: the cron text through the agent's reader, and the next run after a few instants.
#include "fuzz_support.hpp"
#include "jobs/cron.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto schedule = vyn::normalize_cron_expression(vyn::fuzz::as_text(data, size));
    if (!schedule) return 0;
    using namespace std::chrono;
    // Before the first year the notation knows, an ordinary day, the end of a leap year, the last year.
    for (const long long secs : {-86400LL, 1797470700LL, 1988150399LL, 4133980799LL}) {
        const vyn::SysTime t{seconds{secs}};
        if (const auto next = schedule->next_after(t)) vyn::fuzz::require(*next > t, "the next run is after now");
    }
    return 0;
}
