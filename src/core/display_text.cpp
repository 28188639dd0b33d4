/*
 * Makes outside text printable by walking it once and building a cleaned copy. safe() drops
 * terminal escape sequences, whose extent sequence_length() measures, and writes other control,
 * hiding or reordering characters as visible escapes. The UTF-8 overload decodes and forwards to
 * the QString one. json_safe() is the narrower variant for text that must remain JSON.
 */
#include "core/display_text.h"

namespace vexa::display {

namespace {

// The C1 values are the single-character forms of two-character sequences: CSI of ESC [, OSC of
// ESC ] and ST of ESC \.
constexpr char16_t ESC = 0x1B;
constexpr char16_t BEL = 0x07;
constexpr char16_t C1_CSI = 0x9B;
constexpr char16_t C1_OSC = 0x9D;
constexpr char16_t C1_ST = 0x9C;

// Newline and tab count as control characters here, so safe() has to deal with them before asking.
bool is_control(char32_t c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// Characters that reorder or hide the text around them. (Zero-width joiners stay: scripts and
// emoji need them.)
bool hides_or_reorders(char32_t c)
{
    // These values all lie below the surrogate range, which lets json_safe() test one UTF-16 unit
    // at a time.
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E
        || c == 0x200F || c == 0x061C || c == 0x200B || c == 0x2060 || c == 0xFEFF;
}

QString hex_escape(char32_t c)
{
    if (c <= 0xFF)
        return QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    return QStringLiteral("\\u{%1}").arg(
        QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0')));
}

// The length of the escape sequence that starts at `i` (an ESC, or a C1 CSI/OSC), at least 1.
qsizetype sequence_length(const QString &s, qsizetype i)
{
    const qsizetype n = s.size();
    const char16_t first = s[i].unicode();
    qsizetype j = i + 1;
    bool string_kind = first == C1_OSC; // ends with BEL or ST
    bool csi = first == C1_CSI;
    if (first == ESC) {
        if (j >= n)
            return 1;
        const char16_t second = s[j].unicode();
        ++j;
        if (second == u'[')
            csi = true;
        else if (second == u']' || second == u'P' || second == u'X' || second == u'^'
            || second == u'_')
            string_kind = true;
        else {
            // ESC, intermediate bytes 0x20-0x2F, then one final byte.
            qsizetype k = j - 1;
            // The scan starts again at the character after ESC. For ESC ( B, the bracket is an
            // intermediate and B the final byte, which gives a length of 3.
            while (k < n && s[k].unicode() >= 0x20 && s[k].unicode() <= 0x2F)
                ++k;
            return (k < n ? k + 1 : k) - i;
        }
    }
    if (csi) {
        // Parameters and intermediates, then a final byte 0x40-0x7E.
        while (j < n && s[j].unicode() >= 0x20 && s[j].unicode() <= 0x3F)
            ++j;
        while (j < n && s[j].unicode() >= 0x20 && s[j].unicode() <= 0x2F)
            ++j;
        // A character outside the final range is left for the caller to treat as ordinary text.
        // ESC [ 3 1 m gives 5.
        if (j < n && s[j].unicode() >= 0x40 && s[j].unicode() <= 0x7E)
            ++j;
        return j - i;
    }
    if (string_kind) {
        while (j < n) {
            const char16_t c = s[j].unicode();
            if (c == BEL || c == C1_ST)
                return j + 1 - i;
            if (c == ESC && j + 1 < n && s[j + 1] == u'\\')
                return j + 2 - i;
            ++j;
        }
        // Without a terminator the sequence runs to the end, so the rest of the text is dropped.
        return n - i;
    }
    return j - i;
}

} // namespace

QString safe(const QString &text, Lines lines)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const char16_t unit = text[i].unicode();
        if (unit == ESC || unit == C1_CSI || unit == C1_OSC) {
            // The length is at least 1, so the loop moves on even for a lone ESC at the end.
            i += sequence_length(text, i);
            continue;
        }
        char32_t c = unit;
        qsizetype width = 1;
        // A surrogate pair is judged as one code point and copied as two units, so it is never
        // split.
        if (QChar::isHighSurrogate(unit) && i + 1 < n && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
            width = 2;
        }
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n' && lines == Lines::many) {
            i += 1; // CR LF: the LF follows
            continue;
        }
        // In single-line mode a CR LF pair comes out as the visible text \x0d\n, since the CR is
        // skipped only in multi-line text.
        if (c == u'\n')
            out += lines == Lines::many ? QStringLiteral("\n") : QStringLiteral("\\n");
        else if (c == u'\t')
            out += QLatin1Char(' ');
        else if (is_control(c) || hides_or_reorders(c))
            out += hex_escape(c);
        else
            out += text.mid(i, width);
        i += width;
    }
    return out;
}

QString safe(const std::string &utf8, Lines lines)
{
    // Passing the size keeps text after an embedded NUL, which then shows as \x00.
    return safe(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())), lines);
}

std::string json_safe(const std::string &json_text)
{
    const QString text = QString::fromUtf8(json_text.data(), static_cast<qsizetype>(json_text.size()));
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (hides_or_reorders(c) || (c >= 0x80 && c <= 0x9F))
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        else
            out += ch;
    }
    return out.toStdString();
}

} // namespace vexa::display
