/*
 * Turns dotted version texts into lists of numbers, which then compare element by element. Two
 * parsers share one digit reader: the device side forgives white space, a sign and extra fields,
 * while the catalogue side forgives only leading "v"s. Neither reports an error: a text that does
 * not parse comes back as zeros, which a caller cannot tell from a real version zero.
 */
#include "core/versions.h"

#include <algorithm>

#include <QList>
#include <QStringList>

#include <charconv>
#include <limits>

namespace vexa {

namespace {

constexpr std::size_t DEVICE_FIELDS = 3;

// ASCII digits as a non-negative long long; false for anything else or a value beyond it.
bool parse_digits(QStringView digits, long long &value)
{
    if (digits.isEmpty())
        return false;
    QByteArray latin;
    latin.reserve(digits.size());
    for (QChar c : digits) {
        // Checked before the cast, which keeps only the low byte: U+0131 would otherwise pass as
        // "1". It also stops a minus sign, which from_chars would accept.
        if (c < u'0' || c > u'9')
            return false;
        latin.append(static_cast<char>(c.unicode()));
    }
    const auto [end, ec]
        = std::from_chars(latin.constData(), latin.constData() + latin.size(), value);
    return ec == std::errc() && end == latin.constData() + latin.size();
}

// One device-side field: optional white space, an optional sign, digits, optional white space.
bool parse_device_field(QStringView field, long long &value)
{
    field = field.trimmed();
    bool negative = false;
    if (!field.isEmpty() && (field.front() == u'+' || field.front() == u'-')) {
        negative = field.front() == u'-';
        field = field.mid(1);
    }
    if (!parse_digits(field, value))
        return false;
    // Cannot overflow, since the parsed value is never negative.
    if (negative)
        value = -value;
    return true;
}

} // namespace

QString strip_leading_v(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && text[start] == QLatin1Char('v'))
        ++start;
    return text.mid(start);
}

std::vector<long long> ver_tuple(const QString &ver_str)
{
    static const std::vector<long long> NONE = { 0, 0, 0 };
    if (ver_str.isNull())
        return NONE;
    QStringView text = QStringView(ver_str).trimmed();
    while (text.startsWith(u'v'))
        text = text.mid(1);
    std::vector<long long> parts;
    parts.reserve(DEVICE_FIELDS);
    for (QStringView field : text.split(u'.')) {
        // Leaves before parsing, so "1.2.3.beta" gives {1, 2, 3}, whereas "1.2.3-beta" fails in
        // its third field and gives {0, 0, 0}.
        if (parts.size() == DEVICE_FIELDS)
            break; // later fields are not examined
        long long value = 0;
        if (!parse_device_field(field, value))
            return NONE;
        parts.push_back(value);
    }
    return parts;
}

bool ver_ge(const QString &ver_str, const QString &threshold)
{
    // Missing fields are not filled with zeros: "1.2" gives {1, 2}, which is below {1, 2, 0}.
    return ver_tuple(ver_str) >= ver_tuple(threshold);
}

std::vector<long long> _parse_ver(const QString &text)
{
    const std::vector<long long> invalid { 0 };
    std::vector<long long> numbers;
    for (const QString &piece : strip_leading_v(text).split(QLatin1Char('.'))) {
        long long value = 0;
        if (!parse_digits(piece, value))
            return invalid;
        numbers.push_back(value);
    }
    return numbers;
}

bool device_writable_version(const QString &text)
{
    constexpr long long PART_MAX = 255;
    const std::vector<long long> parts = _parse_ver(text);
    // The count also rejects the {0} of a text that did not parse; "1.2.256" has three numbers but
    // fails the range.
    return parts.size() == 3
        && std::all_of(parts.begin(), parts.end(),
            [](long long p) { return p >= 0 && p <= PART_MAX; });
}

QString _fmt_ver(const QString &version)
{
    if (version.isEmpty() || version.startsWith(QLatin1Char('v')))
        return version;
    return QLatin1Char('v') + version;
}

bool _is_compatible_version(const QString &current, const QString &target)
{
    // No number is parsed here: "v1.2.0" and "1.9.3" match on "1", but "01.2.0" and "1.2.0" do
    // not.
    const QString cur_major = strip_leading_v(current).section(QLatin1Char('.'), 0, 0);
    const QString tgt_major = strip_leading_v(target).section(QLatin1Char('.'), 0, 0);
    return cur_major == tgt_major;
}

} // namespace vexa
