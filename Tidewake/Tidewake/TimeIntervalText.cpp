// The localized duration text (ICU's measure formatter) and the choice of a bundle's localization.
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Tidewake/Tidewake/Tidewaker.h"

namespace tidewake {

namespace fs = std::filesystem;

namespace {

// Beyond this the components no longer fit the formatter's numbers: no text.
constexpr double kLargestDuration = 1e15;

// Comparison form of a language identifier, so that "pt_BR" and "pt-br" compare equal. Only ASCII
// letters are folded, which keeps the result independent of the process's locale.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    return text;
}

// None when ICU rejects the identifier or yields an empty name; the caller then keeps the default
// locale. Underscores become hyphens first because uloc_forLanguageTag parses BCP 47 tags, so
// "pt_BR" goes in as "pt-BR".
std::optional<icu::Locale> localeFor(const std::string& identifier) {
    char name[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    std::string tag = identifier;
    std::replace(tag.begin(), tag.end(), '_', '-');
    uloc_forLanguageTag(tag.c_str(), name, sizeof name, nullptr, &status);
    if (U_FAILURE(status) || name[0] == 0) return std::nullopt;
    return icu::Locale(name);
}

// Last resort that needs no ICU: hours and minutes, even where the caller asked for seconds. 5400
// s is 90 minutes and gives "01:30"; NaN and the infinities give "00:00". The clamp comes before
// the cast because converting a double that does not fit long long is undefined.
std::string fallbackText(double seconds) {
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, -kLargestDuration, kLargestDuration) : 0.0;
    const auto minutes = static_cast<long long>(std::round(bounded / 60.0));
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld", minutes / 60, std::llabs(minutes % 60));
    return text;
}

// The hours stay even when 0 if no seconds are shown (300 s gives "0:05"), but are dropped at 0 if
// they are (90 s gives "1:30"). The sign is passed separately because the components are
// magnitudes.
std::string positional(long long hours, long long minutes, long long seconds, bool withSeconds, bool negative) {
    char text[96];
    if (!withSeconds)
        std::snprintf(text, sizeof text, "%s%lld:%02lld", negative ? "-" : "", hours, minutes);
    else if (hours > 0)
        std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld", negative ? "-" : "", hours, minutes, seconds);
    else
        std::snprintf(text, sizeof text, "%s%lld:%02lld", negative ? "-" : "", minutes, seconds);
    return text;
}

// Expects components that are already split and not negative. Any ICU failure gives none, which
// the caller turns into the fallback text.
std::optional<std::string> measureText(const icu::Locale& locale, UMeasureFormatWidth width, long long hours,
                                       long long minutes, long long seconds, bool withSeconds, bool negative) {
    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureFormat format(locale, width, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::vector<icu::Measure> measures;
    // Takes ownership of the unit: Measure adopts the pointer, and the early return has to delete
    // it because no Measure will. The units are created with the same status, so a failed creation
    // ends up in that branch.
    const auto add = [&](long long value, icu::MeasureUnit* unit) {
        if (U_FAILURE(status)) {
            delete unit;
            return;
        }
        // Only the first unit carries the sign, as "-1 hour, 30 minutes".
        const long long signedValue = negative && measures.empty() ? -value : value;
        measures.emplace_back(icu::Formattable(static_cast<int64_t>(signedValue)), unit, status);
    };
    // Units that are 0 are left out; when all are, the smallest one shows the 0.
    if (hours != 0) add(hours, icu::MeasureUnit::createHour(status));
    if (minutes != 0) add(minutes, icu::MeasureUnit::createMinute(status));
    if (withSeconds && seconds != 0) add(seconds, icu::MeasureUnit::createSecond(status));
    // An empty list can also mean that creating a unit failed, hence the status check before the 0
    // is added.
    if (measures.empty() && U_SUCCESS(status))
        add(0, withSeconds ? icu::MeasureUnit::createSecond(status) : icu::MeasureUnit::createMinute(status));
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString text;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    // ICU joins the parts in the order given, so the units have to be added from largest to
    // smallest.
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// A missing or unreadable Resources directory gives an empty list, not an exception, since the
// iterator is opened with an error code. Sorting removes the dependence on the file system's
// order, which would otherwise decide between two names that compare equal in matchLocalization.
std::vector<std::string> bundleLocalizations(const fs::path& bundle) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(bundle / "Contents" / "Resources", ec)) {
        if (!entry.is_directory(ec) || entry.path().extension() != ".lproj") continue;
        names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> matchLocalization(const std::vector<std::string>& preferred,
                                             const std::vector<std::string>& localizations) {
    // Both tries are made for one language before the next is looked at: with "de-CH", "fr"
    // preferred and "de", "fr" present, the result is "de". One region does not stand in for
    // another, so "pt-PT" does not find "pt-BR". The candidate is returned in the bundle's own
    // spelling.
    for (const auto& language : preferred) {
        const std::string wanted = lower(language);
        for (const auto& candidate : localizations)
            if (lower(candidate) == wanted) return candidate;
        const std::string base = wanted.substr(0, wanted.find('-'));
        for (const auto& candidate : localizations)
            if (lower(candidate) == base) return candidate;
    }
    return std::nullopt;
}

std::string formatTimeInterval(double seconds, bool withSeconds, UnitsStyle unitsStyle,
                               const std::optional<fs::path>& localeBundle,
                               const std::optional<std::vector<std::string>>& preferredLanguages) {
    // Stays empty without a bundle or a match, which selects the process's locale. A list that is
    // present but empty matches nothing, unlike an absent one, which tries "en". Durations the
    // other overload answers with the fallback text skip the directory scan.
    std::optional<std::string> localization;
    if (localeBundle && std::isfinite(seconds) && std::fabs(seconds) <= kLargestDuration)
        // Without languages of the user's, the bundle's own preference: its development language first.
        localization = matchLocalization(preferredLanguages.value_or(std::vector<std::string>{"en"}),
                                         bundleLocalizations(*localeBundle));
    return formatTimeInterval(seconds, withSeconds, unitsStyle, localization);
}

std::string formatTimeInterval(double seconds, bool withSeconds, UnitsStyle unitsStyle,
                               const std::optional<std::string>& localization) {
    // Has to come before the casts below: NaN, infinities and huge values have no defined
    // conversion to long long.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kLargestDuration) return fallbackText(seconds);
    icu::Locale locale = icu::Locale::getDefault();
    if (localization)
        if (const auto chosen = localeFor(*localization)) locale = *chosen;
    const bool negative = seconds < 0;
    const double magnitude = std::fabs(seconds);
    // The smallest unit shown is rounded, halves away from zero.
    const auto total = static_cast<long long>(withSeconds ? std::round(magnitude) : std::round(magnitude / 60.0) * 60);
    const long long hours = total / 3600;
    const long long minutes = (total % 3600) / 60;
    const long long secs = total % 60;
    std::optional<std::string> text;
    switch (unitsStyle) {
        case UnitsStyle::positional:
            // A negative duration that rounds to 0, such as -20 s without seconds, shows "0:00"
            // and not "-0:00".
            text = positional(hours, minutes, secs, withSeconds, negative && total != 0);
            break;
        case UnitsStyle::abbreviated:
            text = measureText(locale, UMEASFMT_WIDTH_NARROW, hours, minutes, secs, withSeconds, negative);
            break;
        case UnitsStyle::shortStyle:
        case UnitsStyle::brief:
            text = measureText(locale, UMEASFMT_WIDTH_SHORT, hours, minutes, secs, withSeconds, negative);
            break;
        case UnitsStyle::full:
        case UnitsStyle::spellOut:
            text = measureText(locale, UMEASFMT_WIDTH_WIDE, hours, minutes, secs, withSeconds, negative);
            break;
    }
    // Reached with no text only when ICU failed, since the positional style always yields one.
    return text ? *text : fallbackText(seconds);
}

}  // namespace tidewake
