// RFC 3339 formatting, and a strict reader that reports the first fault it meets, field by field from the
// left; both on top of Howard Hinnant's date library.
#include "common/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <limits>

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

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooLong = "trailing input";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    // Exactly `n` digits.
    bool digits(size_t n, int& out) {
        if (s_.size() < n) return fail(kTooShort);
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!is_digit(s_[i])) return fail(kInvalid);
            v = v * 10 + (s_[i] - '0');
        }
        s_.remove_prefix(n);
        out = v;
        return true;
    }

    bool expect(char c) {
        if (s_.empty()) return fail(kTooShort);
        if (s_.front() != c) return fail(kInvalid);
        s_.remove_prefix(1);
        return true;
    }

    bool in_range(int v, int lo, int hi) { return (v >= lo && v <= hi) || fail(kOutOfRange); }

    // Date-time separator: "T", "t" or a blank.
    bool separator() {
        if (s_.empty()) return fail(kTooShort);
        char c = s_.front();
        if (c != 'T' && c != 't' && c != ' ') return fail(kInvalid);
        s_.remove_prefix(1);
        return true;
    }

    // "." and one or more digits; digits past the ninth are read and dropped.
    bool fraction(long long& nanos) {
        nanos = 0;
        if (s_.empty() || s_.front() != '.') return true;
        s_.remove_prefix(1);
        if (s_.empty()) return fail(kTooShort);
        if (!is_digit(s_.front())) return fail(kInvalid);
        int n = 0;
        while (!s_.empty() && is_digit(s_.front())) {
            if (n < 9) {
                nanos = nanos * 10 + (s_.front() - '0');
                ++n;
            }
            s_.remove_prefix(1);
        }
        for (; n < 9; ++n) nanos *= 10;
        return true;
    }

    // "Z", "z" or a sign ("+", "-" or U+2212) with hh:mm; the offset in minutes east of UTC.
    bool offset(int& minutes) {
        minutes = 0;
        if (s_.empty()) return fail(kTooShort);
        int sign = 1;
        if (s_.front() == 'Z' || s_.front() == 'z') {
            s_.remove_prefix(1);
            return true;
        }
        if (s_.front() == '+') {
            s_.remove_prefix(1);
        } else if (s_.front() == '-') {
            sign = -1;
            s_.remove_prefix(1);
        } else if (s_.starts_with("\xE2\x88\x92")) {
            sign = -1;
            s_.remove_prefix(3);
        } else {
            return fail(kInvalid);
        }
        if (s_.size() < 2) return fail(kTooShort);
        if (!is_digit(s_[0]) || !is_digit(s_[1])) return fail(kInvalid);
        int hours = (s_[0] - '0') * 10 + (s_[1] - '0');
        s_.remove_prefix(2);
        if (!expect(':')) return false;
        if (s_.size() < 2) return fail(kTooShort);
        if (!is_digit(s_[1]) || s_[0] < '0' || s_[0] > '9') return fail(kInvalid);
        if (s_[0] > '5') return fail(kOutOfRange);
        int mins = (s_[0] - '0') * 10 + (s_[1] - '0');
        s_.remove_prefix(2);
        if (hours > 23) return fail(kOutOfRange);
        minutes = sign * (hours * 60 + mins);
        return true;
    }

    bool at_end() { return s_.empty() || fail(kTooLong); }

    bool fail(std::string_view reason) {
        reason_ = reason;
        return false;
    }
    std::string_view reason() const { return reason_; }

private:
    std::string_view s_;
    std::string_view reason_;
};

}  // namespace

Result<SysTime, std::string> parse_rfc3339(std::string_view text) {
    Reader r(text);
    int year, month, day, hour, minute, second, offset_min;
    long long nanos;
    bool ok = r.digits(4, year) && r.expect('-') && r.digits(2, month) && r.in_range(month, 1, 12) && r.expect('-') &&
              r.digits(2, day) && r.in_range(day, 1, 31) && r.separator() && r.digits(2, hour) &&
              r.in_range(hour, 0, 23) && r.expect(':') && r.digits(2, minute) && r.in_range(minute, 0, 59) &&
              r.expect(':') && r.digits(2, second) && r.in_range(second, 0, 60) && r.fraction(nanos) &&
              r.offset(offset_min) && r.at_end();
    if (!ok) return Err(std::string(r.reason()));
    date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                             date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return Err(std::string(kOutOfRange));

    using namespace std::chrono;
    // Whole seconds first (they cannot overflow for years 0000-9999), then clamp into SysTime.
    long long secs = date::sys_days{ymd}.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL + second -
                     offset_min * 60LL;
    if (second == 60) {
        // A leap second sorts after every instant of its minute and before the next one: the next minute's start.
        nanos = 0;
    }
    constexpr long long kMaxSecs = std::numeric_limits<long long>::max() / 1'000'000'000LL - 1;
    if (secs > kMaxSecs) return Ok(SysTime::max());
    if (secs < -kMaxSecs) return Ok(SysTime::min());
    return Ok(SysTime{seconds{secs}} + nanoseconds{nanos});
}

}  // namespace vyn
