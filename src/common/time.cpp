// RFC 3339 formatting and parsing on top of Howard Hinnant's date library.
#include "common/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <cctype>

namespace vyn {

std::string rfc3339(SysTime t) {
    using namespace std::chrono;
    // Whole seconds and the fraction apart: the day of the earliest instants starts before what nanoseconds
    // hold, so neither that day nor its first second may be turned back into nanoseconds.
    const auto secs = date::floor<seconds>(t);
    const auto day = date::floor<date::days>(secs);
    date::year_month_day ymd{day};
    date::hh_mm_ss<seconds> tod{secs - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    long long ns = t.time_since_epoch().count() % 1'000'000'000;
    if (ns < 0) ns += 1'000'000'000;
    if (ns != 0) {
        if (ns % 1000000 == 0) {
            out += fmt::format(".{:03}", ns / 1000000);
        } else if (ns % 1000 == 0) {
            out += fmt::format(".{:06}", ns / 1000);
        } else {
            out += fmt::format(".{:09}", ns);
        }
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() {
    return rfc3339(std::chrono::system_clock::now());
}

std::string utc_log_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto us = time_point_cast<microseconds>(t);
    auto day = date::floor<date::days>(us);
    date::year_month_day ymd{day};
    date::hh_mm_ss<microseconds> tod{us - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

namespace {

bool take_digits(std::string_view& s, size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    s.remove_prefix(n);
    return true;
}

bool take_char(std::string_view& s, std::string_view allowed) {
    if (s.empty() || allowed.find(s.front()) == std::string_view::npos) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    if (!take_digits(s, 4, y) || !take_char(s, "-") || !take_digits(s, 2, mo) || !take_char(s, "-") ||
        !take_digits(s, 2, d) || !take_char(s, "Tt ") || !take_digits(s, 2, h) || !take_char(s, ":") ||
        !take_digits(s, 2, mi) || !take_char(s, ":") || !take_digits(s, 2, sec)) {
        return std::nullopt;
    }
    long long nanos = 0;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        int digits = 0;
        while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
            if (digits < 9) nanos = nanos * 10 + (s.front() - '0');
            ++digits;
            s.remove_prefix(1);
        }
        if (digits == 0) return std::nullopt;
        for (int i = digits; i < 9; ++i) nanos *= 10;
    }
    int offset_min = 0;
    if (take_char(s, "Zz")) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        int sign = s.front() == '-' ? -1 : 1;
        s.remove_prefix(1);
        int oh, om;
        if (!take_digits(s, 2, oh) || !take_char(s, ":") || !take_digits(s, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_min = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (!s.empty()) return std::nullopt;
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                             date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (sec == 60) sec = 59;  // a leap second reads as the last second of its minute
    // Nanosecond time points span 1677-09-21 to 2262-04-11: the instant decides, not the year as written, so
    // that every time rfc3339() prints reads back. Whole seconds of years 0000-9999 fit in 64 bits.
    const long long secs =
        date::sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec - offset_min * 60LL;
    const __int128 total = static_cast<__int128>(secs) * 1'000'000'000 + nanos;
    if (total < SysTime::min().time_since_epoch().count() || total > SysTime::max().time_since_epoch().count()) {
        return std::nullopt;
    }
    return SysTime{std::chrono::nanoseconds{static_cast<long long>(total)}};
}

}  // namespace vyn
