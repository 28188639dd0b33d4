// The reading of a catalogue entry: every field well-formed, missing, or of another type, and
// the states of its SHA-256 (none, a digest, a field that is there but no text or empty).

#include "core/cloud/fw_entry.h"

#include <QtTest>

using namespace vexa;
using Json = nlohmann::ordered_json;

namespace {

// The baseline that the tests copy before changing a member. It holds three traps of its own: the
// digest opens with upper-case digits, the ja-JP note is a number and so must not appear among the
// notes, and "extra" is a member no field stands for.
const Json WELL_FORMED = Json::parse(R"({
  "version": "5.7.0", "downloadKey": "firmware/Vexa_5.7.0.bin",
  "md5": "0123456789abcdef0123456789abcdef",
  "sha256": "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
  "channel": "beta", "size": 5000,
  "info": { "en-US": "Faster pairing", "de-DE": "Schnellere Kopplung", "ja-JP": 7 },
  "extra": [1, 2]
})");

// The fields of a read entry as one line, so that a row states every one of them.
QString fields_of(const FwEntry &e)
{
    // The order of the notes is the iteration order of e.notes, and the expected lines depend on
    // it: de-DE comes before en-US although the JSON names en-US first.
    QStringList notes;
    for (const auto &[language, note] : e.notes)
        notes << language + u'=' + note;
    // Presence is asked first, then form, so hex() is printed only for a field that holds a real
    // digest and the three states stay distinct in the line.
    const QString sha256 = !e.sha256.given() ? QStringLiteral("none")
        : e.sha256.is_malformed()            ? QStringLiteral("malformed")
                                             : e.sha256.hex();
    // A single arg() call fills all eight places at once, so a percent sign inside one value is
    // not taken for a later placeholder.
    return QStringLiteral("version=%1 key=%2 md5=%3 channel=%4 beta=%5 sha256=%6 size=%7 notes=%8")
        .arg(e.version, e.download_key, e.md5, e.channel, e.is_beta() ? "yes" : "no", sha256,
            e.size ? QString::number(*e.size) : QStringLiteral("none"), notes.join(u','));
}

} // namespace

// Qt Test pairs each slot with the one of the same name ending in _data and runs it once per row.
// The slots share no state but the constant baseline, which every row copies, so rows can be added
// or reordered freely.
class TstFwEntry : public QObject
{
    Q_OBJECT

private slots:
    void reads_every_field_data();
    void reads_every_field();
    void sha256_decides_the_image_data();
    void sha256_decides_the_image();
};

// Each row changes at most one member, and its expected line differs from the first row only in
// what derives from that member. This shows that one unusable member leaves the others readable.
void TstFwEntry::reads_every_field_data()
{
    QTest::addColumn<QString>("member"); // the member changed; empty: none
    QTest::addColumn<QString>("value"); // its JSON value; empty: left out
    QTest::addColumn<QString>("fields");

    const QString sha
        = QStringLiteral("ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    // Builds the expected line in the same format as fields_of(), so the two must change together.
    // The beta flag follows from the channel by an exact comparison: "beta" gives yes, while
    // "Beta", "stable" and an empty channel give no.
    const auto line = [&](const QString &version, const QString &key, const QString &md5,
                          const QString &channel, const QString &sha256, const QString &size,
                          const QString &notes) {
        return QStringLiteral(
            "version=%1 key=%2 md5=%3 channel=%4 beta=%5 sha256=%6 size=%7 notes=%8")
            .arg(version, key, md5, channel,
                channel == QLatin1String("beta") ? QStringLiteral("yes") : QStringLiteral("no"),
                sha256, size, notes);
    };
    const QString v = QStringLiteral("5.7.0");
    const QString k = QStringLiteral("firmware/Vexa_5.7.0.bin");
    const QString m = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString c = QStringLiteral("beta");
    const QString s = QStringLiteral("5000");
    // Sorted by language, with the numeric ja-JP note left out.
    const QString n = QStringLiteral("de-DE=Schnellere Kopplung,en-US=Faster pairing");

    // clang-format off
    QTest::newRow("well-formed")          << "" << "" << line(v, k, m, c, sha, s, n);
    QTest::newRow("version missing")      << "version" << "" << line("", k, m, c, sha, s, n);
    // The value is parsed as JSON, so 5.7 is a number here. It must read as an empty version, not
    // be converted to the text "5.7".
    QTest::newRow("version a number")     << "version" << "5.7" << line("", k, m, c, sha, s, n);
    // An empty text has to be written as a quoted JSON string, because an empty column would
    // remove the member instead.
    QTest::newRow("version empty")        << "version" << R"("")" << line("", k, m, c, sha, s, n);
    QTest::newRow("downloadKey missing")  << "downloadKey" << "" << line(v, "", m, c, sha, s, n);
    QTest::newRow("downloadKey an array") << "downloadKey" << "[]" << line(v, "", m, c, sha, s, n);
    QTest::newRow("md5 missing")          << "md5" << "" << line(v, k, "", c, sha, s, n);
    QTest::newRow("md5 null")             << "md5" << "null" << line(v, k, "", c, sha, s, n);
    QTest::newRow("channel missing")      << "channel" << "" << line(v, k, m, "", sha, s, n);
    QTest::newRow("channel stable")       << "channel" << R"("stable")" << line(v, k, m, "stable", sha, s, n);
    QTest::newRow("channel Beta")         << "channel" << R"("Beta")" << line(v, k, m, "Beta", sha, s, n);
    QTest::newRow("channel true")         << "channel" << "true" << line(v, k, m, "", sha, s, n);
    QTest::newRow("sha256 missing")       << "sha256" << "" << line(v, k, m, c, "none", s, n);
    // Unlike the other members, a digest of another type does not read as absent: it is
    // "malformed", so a damaged entry cannot pass for one published without a digest.
    QTest::newRow("sha256 a number")      << "sha256" << "5" << line(v, k, m, c, "malformed", s, n);
    QTest::newRow("sha256 empty")         << "sha256" << R"("")" << line(v, k, m, c, "malformed", s, n);
    QTest::newRow("sha256 null")          << "sha256" << "null" << line(v, k, m, c, "malformed", s, n);
    QTest::newRow("size missing")         << "size" << "" << line(v, k, m, c, sha, "none", n);
    QTest::newRow("size a text")          << "size" << R"("5000")" << line(v, k, m, c, sha, "none", n);
    // A negative or fractional size counts as no size at all; it is neither clamped to 0 nor
    // rounded to 5000.
    QTest::newRow("size negative")        << "size" << "-1" << line(v, k, m, c, sha, "none", n);
    QTest::newRow("size fractional")      << "size" << "5000.5" << line(v, k, m, c, sha, "none", n);
    QTest::newRow("info missing")         << "info" << "" << line(v, k, m, c, sha, s, "");
    QTest::newRow("info a text")          << "info" << R"("Faster")" << line(v, k, m, c, sha, s, "");
    QTest::newRow("info with no text")    << "info" << R"({"en-US": null})" << line(v, k, m, c, sha, s, "");
    // clang-format on
}

void TstFwEntry::reads_every_field()
{
    QFETCH(QString, member);
    QFETCH(QString, value);
    QFETCH(QString, fields);
    Json published = WELL_FORMED;
    // An empty member name leaves the baseline untouched. Otherwise an empty value erases the
    // member, and any other value replaces it after being parsed as JSON.
    if (!member.isEmpty()) {
        if (value.isEmpty())
            published.erase(member.toStdString());
        else
            published[member.toStdString()] = Json::parse(value.toStdString());
    }
    const FwEntry e = FwEntry::from_json(published);
    QCOMPARE(fields_of(e), fields);
    QCOMPARE(e.published, published); // passed on as it came, unknown members too
}

// The columns checked, matches and shown stand for given(), matches(actual) and shown(). A missing
// digest and a differing one both fail to match, so only checked tells "nothing to compare" from
// "mismatch".
void TstFwEntry::sha256_decides_the_image_data()
{
    QTest::addColumn<QString>("field"); // JSON; empty: left out
    QTest::addColumn<QString>("actual");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<QString>("shown");

    const QString lower
        = QStringLiteral("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    const QString quoted = u'"' + lower + u'"';
    // clang-format off
    QTest::newRow("none")         << "" << lower << false << false << "";
    QTest::newRow("same")         << quoted << lower << true << true << lower;
    // Upper-casing leaves the quotes alone, so this is still valid JSON. The comparison ignores
    // case, yet the shown text keeps the case that was published.
    QTest::newRow("upper case")   << quoted.toUpper() << lower << true << true << lower.toUpper();
    QTest::newRow("another")      << quoted << QString(64, u'0') << true << false << lower;
    QTest::newRow("not a text")   << "5" << lower << true << false << "not a text";
    // Both sides are empty here, and a plain string comparison would call them equal. A malformed
    // field must match nothing, not even an empty actual digest.
    QTest::newRow("empty text")   << R"("")" << QString() << true << false << "not a text";
    // clang-format on
}

void TstFwEntry::sha256_decides_the_image()
{
    QFETCH(QString, field);
    QFETCH(QString, actual);
    QFETCH(bool, checked);
    QFETCH(bool, matches);
    QFETCH(QString, shown);
    Json published = WELL_FORMED;
    // The baseline digest goes first, so that an empty field column really means an entry without
    // one.
    published.erase("sha256");
    if (!field.isEmpty())
        published["sha256"] = Json::parse(field.toStdString());
    // The member is copied out, because the entry returned by from_json() is gone at the end of
    // this statement.
    const ExpectedSha256 sha256 = FwEntry::from_json(published).sha256;
    QCOMPARE(sha256.given(), checked);
    QCOMPARE(sha256.matches(actual), matches);
    // shown() is asked only when a digest field was given; the row without one expects an empty
    // text in its place.
    QCOMPARE(sha256.given() ? sha256.shown() : QString(), shown);
    // Nothing but a digest is ever recorded as one.
    QCOMPARE(sha256.hex().isEmpty(), !checked || sha256.is_malformed());
}

QTEST_GUILESS_MAIN(TstFwEntry)
#include "tst_fw_entry.moc"
