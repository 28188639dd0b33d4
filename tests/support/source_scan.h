#pragma once
// Reading the tool's own sources as the compiler sees them, for tests that check what the code
// asks for (the translation keys it looks up, the characters it draws) against what ships (the
// catalogue, the fonts): the files, their code without comments, and the string literals in it.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace vexa::test {

// A C++ source with its comments blanked out (line breaks kept), so that only what the compiler
// reads is scanned; string and character literals stay as they are.
inline QString without_comments(QString source)
{
    enum class In { code, line_comment, block_comment, string, character };
    In in = In::code;
    for (qsizetype i = 0; i < source.size(); ++i) {
        const QChar c = source.at(i);
        const QChar next = i + 1 < source.size() ? source.at(i + 1) : QChar();
        switch (in) {
        case In::code:
            if (c == u'/' && (next == u'/' || next == u'*')) {
                in = next == u'/' ? In::line_comment : In::block_comment;
                source[i] = u' ';
                source[++i] = u' ';
            } else if (c == u'"') {
                in = In::string;
            } else if (c == u'\'') {
                in = In::character;
            }
            break;
        case In::line_comment:
            if (c == u'\n')
                in = In::code;
            else
                source[i] = u' ';
            break;
        case In::block_comment:
            if (c == u'*' && next == u'/') {
                source[i] = u' ';
                source[++i] = u' ';
                in = In::code;
            } else if (c != u'\n') {
                source[i] = u' ';
            }
            break;
        case In::string:
        case In::character:
            if (c == u'\\')
                ++i;
            else if (c == (in == In::string ? u'"' : u'\''))
                in = In::code;
            break;
        }
    }
    return source;
}

// A string literal; its content is the first capture.
inline const QRegularExpression STRING_LITERAL(QStringLiteral("\"((?:[^\"\\\\\\n]|\\\\.)*)\""));
// A character literal (u'◐'); its content is the first capture.
inline const QRegularExpression CHAR_LITERAL(QStringLiteral("(?<![\\w'])u?'([^'\\\\\\n]|\\\\.)'"));

// The C++ files under `folder`, sorted.
inline QStringList source_files(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, { QStringLiteral("*.cpp"), QStringLiteral("*.h") }, QDir::Files,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

// The code of a source file without its comments; empty when it cannot be read.
inline QString code_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return without_comments(QString::fromUtf8(file.readAll()));
}

// Where the first argument of the call whose opening parenthesis is at `open` ends: at the
// first comma or closing parenthesis outside brackets and literals.
inline qsizetype first_argument_end(const QString &code, qsizetype open)
{
    int depth = 0;
    for (qsizetype i = open + 1; i < code.size(); ++i) {
        const QChar c = code.at(i);
        if (c == u'"') {
            const auto literal = STRING_LITERAL.match(code, i, QRegularExpression::NormalMatch,
                QRegularExpression::AnchorAtOffsetMatchOption);
            i = literal.hasMatch() ? literal.capturedEnd() - 1 : i;
        } else if (c == u'(' || c == u'[' || c == u'{') {
            ++depth;
        } else if ((c == u')' || c == u']' || c == u'}') && depth > 0) {
            --depth;
        } else if ((c == u')' || c == u',') && depth == 0) {
            return i;
        }
    }
    return code.size();
}

} // namespace vexa::test
