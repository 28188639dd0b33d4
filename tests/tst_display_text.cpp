// Outside text made safe to show: escape sequences removed whole, other controls and the
// characters that reorder or hide text shown escaped, one line kept one line.

#include "core/display_text.h"

#include <QtTest>

using namespace vexa;

// Checks how outside text is made fit to show, on a screen and inside JSON. Qt Test runs safe()
// once for each row that safe_data() adds, and the row's two expected texts cover both line modes
// of display::safe(). Whole escape sequences vanish, while other controls and the reordering or
// hiding characters come back as visible escapes. The JSON case stands apart, because its escapes
// must be ones a JSON parser can read back.
class TstDisplayText : public QObject
{
    Q_OBJECT

private slots:
    void safe_data();
    void safe();
    void json_escapes_what_reorders();
};

void TstDisplayText::safe_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("one_line");
    QTest::addColumn<QString>("many_lines");
    const QString esc = QStringLiteral("\x1b");
    QTest::newRow("plain") << "v5.7.0 固件" << "v5.7.0 固件" << "v5.7.0 固件";
    QTest::newRow("CSI colour") << "v5.7.1" + esc + "[31m" << "v5.7.1" << "v5.7.1";
    QTest::newRow("CSI clear and move") << "a" + esc + "[2J" + esc + "[1;1Hb" << "ab" << "ab";
    QTest::newRow("OSC title, BEL") << "x" + esc + "]0;owned\x07y" << "xy" << "xy";
    QTest::newRow("OSC title, ST") << "x" + esc + "]2;owned" + esc + "\\y" << "xy" << "xy";
    QTest::newRow("lone ESC at the end") << "x" + esc << "x" << "x";
    // The literal is split because a \x escape takes every hex digit that follows: unsplit, "31"
    // would be read as part of \x9b.
    QTest::newRow("C1 CSI") << QString::fromUtf8("a\xc2\x9b" "31mb") << "ab" << "ab";
    QTest::newRow("C1 NEL") << QString::fromUtf8("a\xc2\x85" "b") << "a\\x85b" << "a\\x85b";
    QTest::newRow("CR and backspace") << "ok\rfake\bX" << "ok\\x0dfake\\x08X"
                                      << "ok\\x0dfake\\x08X";
    QTest::newRow("newline") << "one\ntwo" << "one\\ntwo" << "one\ntwo";
    // With many lines allowed, CR LF becomes a plain newline, yet a lone CR, as in "ok\rfake", is
    // still shown as \x0d.
    QTest::newRow("CR LF") << "one\r\ntwo" << "one\\x0d\\ntwo" << "one\ntwo";
    QTest::newRow("tab and DEL") << "a\tb\x7f" << "a b\\x7f" << "a b\\x7f";
    QTest::newRow("bidi override") << QString::fromUtf8("exe\u202Etxt.bin")
                                   << "exe\\u{202E}txt.bin" << "exe\\u{202E}txt.bin";
    QTest::newRow("bidi isolate") << QString::fromUtf8("a\u2066b\u2069") << "a\\u{2066}b\\u{2069}"
                                  << "a\\u{2066}b\\u{2069}";
    QTest::newRow("zero width") << QString::fromUtf8("5.7\u200B.0") << "5.7\\u{200B}.0"
                                << "5.7\\u{200B}.0";
    // U+200D joins the two emoji into one picture, so it passes unchanged, unlike U+200B above.
    QTest::newRow("emoji with joiner stays") << QString::fromUtf8("👩\u200D💻") << QString::fromUtf8("👩\u200D💻")
                                             << QString::fromUtf8("👩\u200D💻");
}

void TstDisplayText::safe()
{
    QFETCH(QString, in);
    QFETCH(QString, one_line);
    QFETCH(QString, many_lines);
    QCOMPARE(display::safe(in), one_line);
    QCOMPARE(display::safe(in, display::Lines::many), many_lines);
    QCOMPARE(display::safe(in.toStdString()), one_line);
    // Whatever comes out holds no control character but a newline where lines are allowed.
    for (const QChar c : display::safe(in, display::Lines::many))
        QVERIFY(c == u'\n' || (c.unicode() >= 0x20 && c.unicode() != 0x7F
                                  && (c.unicode() < 0x80 || c.unicode() > 0x9F)));
}

void TstDisplayText::json_escapes_what_reorders()
{
    const std::string json = "{\"notes\":\"a\u202Eb\xc2\x85" "c 固件\"}";
    QCOMPARE(display::json_safe(json), std::string("{\"notes\":\"a\\u202eb\\u0085c 固件\"}"));
}

QTEST_GUILESS_MAIN(TstDisplayText)
#include "tst_display_text.moc"
