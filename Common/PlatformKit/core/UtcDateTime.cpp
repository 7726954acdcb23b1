#include "Common/PlatformKit/core/UtcDateTime.h"

#include <date/date.h>

#include <ctime>
#include <limits>
#include <sstream>
#include <tuple>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace {

using Ticks = CUtcDateTime::Ticks;
constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
constexpr int64_t kTicksPerDay = 86'400 * CUtcDateTime::TicksPerSecond;
constexpr size_t kMaxFractionDigits = 7;

bool IsSentinel(int64_t ticks) { return ticks == kLowest || ticks == kHighest; }

int64_t Saturate(__int128 value) {
    if (value < kLowest) return kLowest;
    if (value > kHighest) return kHighest;
    return static_cast<int64_t>(value);
}

// Floor division into whole days since 1970 and the ticks into that day.
void SplitDays(int64_t ticks, int64_t& days, int64_t& ticksOfDay) {
    days = ticks / kTicksPerDay;
    ticksOfDay = ticks % kTicksPerDay;
    if (ticksOfDay < 0) {
        ticksOfDay += kTicksPerDay;
        --days;
    }
}

date::year_month_day CivilDate(int64_t ticks) {
    int64_t days = 0;
    int64_t ticksOfDay = 0;
    SplitDays(ticks, days, ticksOfDay);
    return date::year_month_day{date::sys_days{date::days{days}}};
}

// The local zone's offset from GMT (seconds, east positive) at the instant the ticks name as UTC.
int64_t OffsetAt(int64_t ticks, const char* function) {
    const time_t seconds = static_cast<time_t>(ticks / 10 / 1'000'000);
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) {
        throw CArgumentException("", "Couldn't calculate time offset", function, __FILE__, __LINE__);
    }
    return local.tm_gmtoff;
}

// Where the round-trip form [-]Y-MM-DDThh:mm:ss[.fraction] ends (a year of 1-5 digits, exactly two digits
// for every other field, a "." followed by at least one digit); npos when the text does not start with it.
// Only such text reaches the date library: on malformed fields it computes with NaN, converts seconds of
// thousands of digits, or negates an offset (or the lowest integer) it never read, all undefined. Found by
// fuzz targets under clang (g++'s UBSan does not check float casts).
size_t FormEnd(const std::string& text) {
    size_t at = !text.empty() && text[0] == '-' ? 1 : 0;  // the lowest sentinel's year is negative
    for (const auto& [minDigits, maxDigits, separator] :
         {std::tuple{1, 5, '-'}, {2, 2, '-'}, {2, 2, 'T'}, {2, 2, ':'}, {2, 2, ':'}, {2, 2, '\0'}}) {
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
        if (digits < minDigits || digits > maxDigits) return std::string::npos;
        if (separator != '\0' && (at >= text.size() || text[at++] != separator)) return std::string::npos;
    }
    if (at < text.size() && text[at] == '.') {
        const size_t fraction = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == fraction) return std::string::npos;
    }
    return at;
}

// One date-library parse of the whole text. The tick count is computed here, not by the library, so
// that years beyond the 64-bit tick range fail instead of overflowing.
bool Parse(const std::string& text, const char* format, int64_t& ticks) {
    if (FormEnd(text) == std::string::npos) return false;
    std::istringstream in(text);
    date::fields<Ticks> fields{};
    fields.has_tod = true;
    std::chrono::minutes offset{};
    date::from_stream(in, format, fields, static_cast<std::string*>(nullptr), &offset);
    if (in.fail() || !fields.ymd.ok() || !fields.tod.in_conventional_range()) return false;
    const __int128 value = static_cast<__int128>(date::sys_days(fields.ymd).time_since_epoch().count()) * kTicksPerDay +
                           fields.tod.to_duration().count();
    if (value < kLowest || value > kHighest) return false;
    ticks = static_cast<int64_t>(value);
    return true;
}

[[noreturn]] void ThrowUnsupported(const std::string& text) {
    throw CArgumentException("\"value\"", CString::Format("Unsupported date-time format: '%s'", text),
                             "FromRoundTripString", __FILE__, __LINE__);
}

}  // namespace

CUtcDateTime::CUtcDateTime()
    : m_ticks(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count() *
              10),
      m_isUtc(true) {}

CUtcDateTime CUtcDateTime::MinValue() { return CUtcDateTime(kLowest, true); }

CUtcDateTime CUtcDateTime::MaxValue() { return CUtcDateTime(kHighest, true); }

std::string CUtcDateTime::ToDotNetRoundTripString() const {
    // The same fields the date library builds from a time point, split here without overflowing at the
    // lowest tick count.
    int64_t days = 0;
    int64_t ticksOfDay = 0;
    SplitDays(m_ticks, days, ticksOfDay);
    const date::year_month_day civil{date::sys_days{date::days{days}}};
    const int year = static_cast<int>(civil.year());
    if (year >= 0 && year <= 9999) {
        // Written digit by digit: documents print hundreds of times, and a stream costs microseconds each.
        char text[29];
        const auto put = [&text](size_t at, int64_t value, size_t width) {
            for (size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
        };
        const int64_t seconds = ticksOfDay / TicksPerSecond;
        put(0, year, 4);
        text[4] = '-';
        put(5, static_cast<unsigned>(civil.month()), 2);
        text[7] = '-';
        put(8, static_cast<unsigned>(civil.day()), 2);
        text[10] = 'T';
        put(11, seconds / 3600, 2);
        text[13] = ':';
        put(14, seconds / 60 % 60, 2);
        text[16] = ':';
        put(17, seconds % 60, 2);
        text[19] = '.';
        put(20, ticksOfDay % TicksPerSecond, kMaxFractionDigits);
        text[27] = 'Z';
        return std::string(text, m_isUtc ? 28 : 27);
    }
    const date::fields<Ticks> fields{civil, date::hh_mm_ss<Ticks>{Ticks{ticksOfDay}}};
    std::ostringstream out;
    date::to_stream(out, m_isUtc ? "%FT%TZ" : "%FT%T", fields);
    std::string text = out.str();

    if (m_isUtc && !text.empty() && text.back() == 'Z') text.pop_back();
    const size_t dot = text.rfind('.');
    if (dot != std::string::npos) {
        const size_t digits = text.size() - dot - 1;
        if (digits > kMaxFractionDigits) {
            text.resize(dot + 1 + kMaxFractionDigits);
        } else {
            text.append(kMaxFractionDigits - digits, '0');
        }
    }
    if (m_isUtc) text += 'Z';
    return text;
}

CUtcDateTime CUtcDateTime::FromRoundTripString(const std::string& text) {
    std::string copy = text;
    const size_t dot = copy.rfind('.');
    const size_t start = dot == std::string::npos ? 0 : dot + 1;
    size_t end = start;
    while (end < copy.size() && copy[end] >= '0' && copy[end] <= '9') ++end;
    if (end - start > kMaxFractionDigits) copy.erase(start + kMaxFractionDigits, end - start - kMaxFractionDigits);

    int64_t ticks = 0;
    if (Parse(copy, "%5FT%TZ", ticks)) return CUtcDateTime(ticks, true);
    // Offsets are not supported.
    const size_t formEnd = FormEnd(text);
    if (formEnd != std::string::npos && formEnd < text.size() && (text[formEnd] == '+' || text[formEnd] == '-'))
        ThrowUnsupported(text);
    if (Parse(text, "%5FT%T", ticks)) return CUtcDateTime(ticks, false);
    ThrowUnsupported(text);
}

CUtcDateTime CUtcDateTime::ToLocalTime() const {
    if (!m_isUtc || IsSentinel(m_ticks)) return CUtcDateTime(m_ticks, false);
    const int64_t offset = OffsetAt(m_ticks, "ToLocalTime");
    return CUtcDateTime(Saturate(static_cast<__int128>(m_ticks) + static_cast<__int128>(offset) * TicksPerSecond),
                        false);
}

CUtcDateTime CUtcDateTime::ToUTC() const {
    if (m_isUtc || IsSentinel(m_ticks)) return CUtcDateTime(m_ticks, true);
    // First guess with the offset at the wall-clock reading, then the offset in force at that guess,
    // so a daylight-saving time converts with the daylight-saving offset.
    const __int128 guess =
        static_cast<__int128>(m_ticks) - static_cast<__int128>(OffsetAt(m_ticks, "ToUTC")) * TicksPerSecond;
    if (guess < kLowest || guess > kHighest) return CUtcDateTime(Saturate(guess), true);
    // ToLocalTime of the guess, which keeps a sentinel as it is.
    const int64_t utcGuess = static_cast<int64_t>(guess);
    const __int128 localAtGuess =
        IsSentinel(utcGuess) ? utcGuess
                             : Saturate(guess + static_cast<__int128>(OffsetAt(utcGuess, "ToUTC")) * TicksPerSecond);
    return CUtcDateTime(Saturate(static_cast<__int128>(m_ticks) - localAtGuess + utcGuess), true);
}

int64_t CUtcDateTime::ToDotNetTicks() const {
    static const int64_t lowest = DotNetMin().m_ticks;
    static const int64_t highest = DotNetMax().m_ticks;
    int64_t ticks = m_ticks;
    if (ticks < lowest) ticks = lowest;
    if (ticks > highest) ticks = highest;
    return ticks + DotNetTicksAtUnixEpoch;
}

CUtcDateTime CUtcDateTime::DotNetMin() {
    static const CUtcDateTime value = FromRoundTripString("0001-01-01T00:00:00.0000000Z");
    return value;
}

CUtcDateTime CUtcDateTime::DotNetMax() {
    static const CUtcDateTime value = FromRoundTripString("9999-12-31T23:59:59.9999999Z");
    return value;
}

uint16_t CUtcDateTime::GetYear() const { return static_cast<uint16_t>(static_cast<int>(CivilDate(m_ticks).year())); }

unsigned CUtcDateTime::GetMonth() const { return static_cast<unsigned>(CivilDate(m_ticks).month()); }

unsigned CUtcDateTime::GetDayOfMonth() const { return static_cast<unsigned>(CivilDate(m_ticks).day()); }

int64_t CUtcDateTime::LocalTimeOffsetSeconds() {
    const time_t now = time(nullptr);
    struct tm local {};
    // The current time always has a local reading; 0 only if the platform refuses it.
    if (localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

CUtcDateTime& CUtcDateTime::operator+=(Ticks duration) {
    m_ticks = Saturate(static_cast<__int128>(m_ticks) + duration.count());
    return *this;
}

CUtcDateTime& CUtcDateTime::operator-=(Ticks duration) {
    m_ticks = Saturate(static_cast<__int128>(m_ticks) - duration.count());
    return *this;
}

CUtcDateTime::Ticks operator-(const CUtcDateTime& a, const CUtcDateTime& b) {
    if (a.m_isUtc == b.m_isUtc) return Ticks{Saturate(static_cast<__int128>(a.m_ticks) - b.m_ticks)};
    return a.ToUTC() - b.ToUTC();
}

bool operator==(const CUtcDateTime& a, const CUtcDateTime& b) {
    if (a.m_isUtc == b.m_isUtc) return a.m_ticks == b.m_ticks;
    return a.ToUTC().m_ticks == b.ToUTC().m_ticks;
}

bool operator<(const CUtcDateTime& a, const CUtcDateTime& b) {
    if (a.m_isUtc == b.m_isUtc) return a.m_ticks < b.m_ticks;
    return a.ToUTC().m_ticks < b.ToUTC().m_ticks;
}

}  // namespace pk
