// Cron parsing and the next-occurrence search. The search steps field by field (year, month, day, then the
// time of day through bit masks), so even a schedule that never matches costs at most some ten thousand cheap day
// checks.
#include "jobs/cron.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace vyn {
namespace {

using Bits = std::array<uint64_t, 3>;

// One field's allowed values and, for months and weekdays, their names. Value v is stored as bit v
// - min, and the name in slot i stands for value i + min. The two name pointers are either both
// null or both set: read_value tests only short_names before it reads long_names.
struct FieldSpec {
    int min;
    int max;
    const std::array<std::string_view, 12>* short_names;
    const std::array<std::string_view, 12>* long_names;
};

// Names must be lower case here, since equals_ignore_case folds only the schedule's text.
constexpr std::array<std::string_view, 12> kMonthShort = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kMonthLong = {"january",   "february", "march",    "april",
                                                         "may",       "june",     "july",     "august",
                                                         "september", "october",  "november", "december"};
// Day names take the first seven slots; value 1 is Sunday.
constexpr std::array<std::string_view, 12> kDayShort = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kDayLong = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

// In the order from_fields expects, as spec f reads field f. Only the year needs more than one
// word of Bits: 1970 to 2100 is 131 values, which take three; the others have at most 60.
constexpr std::array<FieldSpec, 7> kFields = {{
    {0, 59, nullptr, nullptr},
    {0, 59, nullptr, nullptr},
    {0, 23, nullptr, nullptr},
    {1, 31, nullptr, nullptr},
    {1, 12, &kMonthShort, &kMonthLong},
    {1, 7, &kDayShort, &kDayLong},
    {CronSchedule::kFirstYear, CronSchedule::kLastYear, nullptr, nullptr},
}};

// An empty text or a sign fails here, so read_number gets nothing but digits.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A decimal number, saturated well above every field's range so long digit runs cannot overflow.
int read_number(std::string_view s) {
    int v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        // Checked after each digit, so v is at most 100000 before the next multiplication and
        // 1000009 after it, which fits an int.
        if (v > 100000) return 100000;
    }
    return v;
}

// Folds ASCII letters of `a` only; `b` must already be lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

std::optional<int> read_value(std::string_view s, const FieldSpec& f) {
    // -1 lies below every field's minimum, so a text that is neither a number nor a known name
    // fails the range check at the end.
    int v = -1;
    if (is_digits(s)) {
        v = read_number(s);
    } else if (f.short_names != nullptr) {
        for (size_t i = 0; i < f.short_names->size(); ++i) {
            const auto& shrt = (*f.short_names)[i];
            // Weekdays fill only seven of the twelve slots. Stopping at the first empty one keeps
            // an empty text from matching it.
            if (shrt.empty()) break;
            if (equals_ignore_case(s, shrt) || equals_ignore_case(s, (*f.long_names)[i])) {
                // "tue" sits in slot 2 and the weekday minimum is 1, so it reads as 3.
                v = static_cast<int>(i) + f.min;
                break;
            }
        }
    }
    if (v < f.min || v > f.max) return std::nullopt;
    return v;
}

// Sets bits first..last a word at a time: "*" in the year field alone is 131 values.
void set_range(Bits& bits, int first, int last) {
    // Bit positions, not field values. For the years 2000-2100 first is 30 and last is 130: word 0
    // gets bits 30 to 63, word 1 all 64 and word 2 bits 0 to 2.
    for (int word = first / 64; word <= last / 64; ++word) {
        int lo = std::max(first - word * 64, 0);
        int hi = std::min(last - word * 64, 63);
        // Shifting a 64-bit value by 64 is undefined, so a word filled up to bit 63 takes the full
        // mask instead.
        uint64_t upto_hi = hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1;
        bits[word] |= upto_hi & (~uint64_t{0} << lo);
    }
}

// One list item: "*", "?", a value or a range "a-b", each optionally followed by "/step".
// A step after a single value runs from that value to the end of the field's range.
bool add_item(std::string_view item, const FieldSpec& f, Bits& bits) {
    int step = 1;
    bool stepped = false;
    // Split at the first slash, so "1/2/3" leaves "2/3" as the step, which is not all digits and
    // is refused.
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
        std::string_view step_text = item.substr(slash + 1);
        if (!is_digits(step_text)) return false;
        step = read_number(step_text);
        // A zero step would keep the loop below on the same value for ever.
        if (step == 0) return false;
        stepped = true;
        item = item.substr(0, slash);
    }
    int lo;
    int hi;
    if (item == "*" || item == "?") {
        lo = f.min;
        hi = f.max;
    } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
        auto a = read_value(item.substr(0, dash), f);
        auto b = read_value(item.substr(dash + 1), f);
        // Ranges do not wrap round: "fri-mon" is 6-2 and is refused. Equal ends are allowed and
        // give one value.
        if (!a || !b || *a > *b) return false;
        lo = *a;
        hi = *b;
    } else {
        auto v = read_value(item, f);
        if (!v) return false;
        lo = *v;
        // "10/15" in the minute field runs from 10 to 59 and sets 10, 25, 40 and 55; a plain "10"
        // sets only itself.
        hi = stepped ? f.max : *v;
    }
    if (step == 1) {
        set_range(bits, lo - f.min, hi - f.min);
        return true;
    }
    // A step wider than the range sets just lo. With v at most 2100 and the step capped at 100000,
    // the sum cannot overflow.
    for (int v = lo; v <= hi; v += step) {
        int bit = v - f.min;
        bits[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    return true;
}

// Items of a comma list are ORed into the same bits, so repeats and overlaps do no harm. An empty
// item, as in "1,,2" or after a trailing comma, fails the whole field. Bits may be partly filled
// on failure; from_fields then drops them.
bool parse_field(std::string_view field, const FieldSpec& f, Bits& bits) {
    while (true) {
        size_t comma = field.find(',');
        if (!add_item(field.substr(0, comma), f, bits)) return false;
        if (comma == std::string_view::npos) return true;
        field.remove_prefix(comma + 1);
    }
}

bool is_field_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The views point into the caller's text, which must outlive them. `used` counts across calls, so
// fields can be put in before and after a split.
struct Fields {
    std::array<std::string_view, 7> text;
    size_t used = 0;
};

// Appends the fields of `text` (separated by blanks, tabs, CR and LF); false when there are too many.
bool split_fields(std::string_view text, Fields& out) {
    size_t i = 0;
    while (i < text.size()) {
        if (is_field_separator(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !is_field_separator(text[end])) ++end;
        if (out.used == out.text.size()) return false;
        out.text[out.used++] = text.substr(i, end - i);
        i = end;
    }
    return true;
}

// Length of the Unicode white-space character starting at s[i] (valid UTF-8 assumed), 0 when there is none.
// No white-space sequence starts with a continuation byte, so a byte-wise scan never matches mid-character.
size_t unicode_space_at(std::string_view s, size_t i) {
    // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the
    // end of the text is not taken for a space.
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c0 = b(0);
    if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
    if (c0 == 0xE2 && b(1) == 0x80) {                            // U+2000-200A, 2028, 2029, 202F
        unsigned c2 = b(2);
        return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
    }
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Splits at more characters than split_fields does: a no-break space or a form feed separates
// fields here but stays inside a field there. A schedule using one may pass the count, but it then
// yields too few fields and is refused as invalid.
size_t count_fields(std::string_view s) {
    size_t count = 0;
    bool in_field = false;
    size_t i = 0;
    while (i < s.size()) {
        size_t space = unicode_space_at(s, i);
        if (space > 0) {
            in_field = false;
            i += space;
            continue;
        }
        if (!in_field) ++count;
        in_field = true;
        ++i;
    }
    return count;
}

// The lowest set bit at or above `from`, or 64 when there is none, which lies past the end of
// hours, minutes and seconds alike. With bits 0, 15, 30 and 45 set, from 16 gives 30. The early
// return avoids a shift by 64 or more.
int next_bit(uint64_t mask, int from) {
    if (from >= 64) return 64;
    return std::countr_zero(mask & (~uint64_t{0} << from));
}

}  // namespace

std::optional<CronSchedule> CronSchedule::parse(std::string_view text) {
    Fields fields;
    if (!split_fields(text, fields) || fields.used != fields.text.size()) return std::nullopt;
    return from_fields(fields.text);
}

std::optional<CronSchedule> CronSchedule::from_fields(const std::array<std::string_view, 7>& fields) {
    std::array<Bits, 7> bits{};
    for (size_t f = 0; f < kFields.size(); ++f) {
        if (!parse_field(fields[f], kFields[f], bits[f])) return std::nullopt;
    }
    CronSchedule s;
    s.seconds_ = bits[0][0];
    s.minutes_ = bits[1][0];
    // The narrowing loses nothing: hours use 24 bits, days 31, months 12 and weekdays 7.
    s.hours_ = static_cast<uint32_t>(bits[2][0]);
    s.days_ = static_cast<uint32_t>(bits[3][0]);
    s.months_ = static_cast<uint16_t>(bits[4][0]);
    s.weekdays_ = static_cast<uint8_t>(bits[5][0]);
    s.years_ = bits[6];
    return s;
}

bool CronSchedule::year_matches(int year) const {
    // Must come before the shift, as a year outside the range would index past the words or shift
    // by a negative amount. Year 2034 is bit 64, the lowest bit of the second word.
    if (year < kFirstYear || year > kLastYear) return false;
    int bit = year - kFirstYear;
    return (years_[bit / 64] >> (bit % 64)) & 1;
}

// The first matching second of a day at or after hour:minute:second, as seconds since midnight.
std::optional<int> CronSchedule::first_second_of_day(int hour, int minute, int second) const {
    for (int h = next_bit(hours_, hour); h < 24; h = next_bit(hours_, h + 1)) {
        // The given minute and second bind only while the search is still in the starting hour and
        // minute; any later hour starts again from 0:00.
        int m_from = h == hour ? minute : 0;
        for (int m = next_bit(minutes_, m_from); m < 60; m = next_bit(minutes_, m + 1)) {
            int s = next_bit(seconds_, h == hour && m == minute ? second : 0);
            // No second left in the starting minute: go on with the next matching minute.
            if (s < 60) return h * 3600 + m * 60 + s;
        }
    }
    return std::nullopt;
}

std::optional<SysTime> CronSchedule::next_after(SysTime t) const {
    using namespace std::chrono;
    // Flooring and adding a second makes the result strictly later than t: both 12:00:00.0 and
    // 12:00:00.7 start the search at 12:00:01.
    auto start = date::floor<seconds>(t) + seconds{1};
    auto start_day = date::floor<date::days>(start);
    date::year_month_day ymd{start_day};
    int y0 = static_cast<int>(ymd.year());
    unsigned m0 = static_cast<unsigned>(ymd.month());
    unsigned d0 = static_cast<unsigned>(ymd.day());
    auto secs = (start - start_day).count();
    int h0 = static_cast<int>(secs / 3600);
    int mi0 = static_cast<int>(secs / 60 % 60);
    int s0 = static_cast<int>(secs % 60);
    // A time before the first year searches from its first midnight; the old month, day and time
    // must not carry over.
    if (y0 < kFirstYear) {
        y0 = kFirstYear;
        m0 = d0 = 1;
        h0 = mi0 = s0 = 0;
    }
    for (int y = y0; y <= kLastYear; ++y) {
        if (!year_matches(y)) continue;
        // These flags hold only while the search stands on the start's own year, month and day.
        // Once it moves past one, the smaller units begin at their minimum: from 15 March, April
        // is searched from day 1.
        bool at_start_year = y == y0;
        for (unsigned m = at_start_year ? m0 : 1; m <= 12; ++m) {
            if (!((months_ >> (m - 1)) & 1)) continue;
            bool at_start_month = at_start_year && m == m0;
            date::year_month ym{date::year{y}, date::month{m}};
            // Bounding by the real month length skips day 31 in April and finds 29 February only
            // in leap years.
            unsigned last_day = static_cast<unsigned>((ym / date::last).day());
            unsigned first_weekday = date::weekday{date::sys_days{ym / 1}}.c_encoding();  // 0 = Sunday
            for (unsigned d = at_start_month ? d0 : 1; d <= last_day; ++d) {
                if (!((days_ >> (d - 1)) & 1)) continue;
                // Day of month and weekday must both match. In a month starting on a Wednesday
                // (3), the 10th gives (3 + 9) % 7 = 5, the bit of weekday value 6, Friday.
                if (!((weekdays_ >> ((first_weekday + d - 1) % 7)) & 1)) continue;
                bool at_start_day = at_start_month && d == d0;
                auto second = at_start_day ? first_second_of_day(h0, mi0, s0) : first_second_of_day(0, 0, 0);
                // Happens when the start day's matching times have passed; the next matching day
                // is then searched from midnight.
                if (!second) continue;
                return SysTime{date::sys_days{ym / d}} + seconds{*second};
            }
        }
    }
    return std::nullopt;
}

Result<CronSchedule, std::string> normalize_cron_expression(std::string_view schedule) {
    size_t count = count_fields(schedule);
    if (count < 5 || count > 7) return Err(fmt::format("Expected 5-7 cron fields, got {}", count));
    // The seven-field text is "0 {schedule} *", "0 {schedule}" or the schedule itself; its fields are
    // assembled here without building that text.
    Fields fields;
    if (count < 7) fields.text[fields.used++] = "0";
    bool fit = split_fields(schedule, fields);
    if (fit && count == 5 && fields.used < fields.text.size()) fields.text[fields.used++] = "*";
    std::optional<CronSchedule> parsed;
    if (fit && fields.used == fields.text.size()) parsed = CronSchedule::from_fields(fields.text);
    if (!parsed) {
        return Err(fmt::format("Invalid cron expression '{}': Invalid expression: Invalid cron expression.", schedule));
    }
    return Ok(*parsed);
}

}  // namespace vyn
