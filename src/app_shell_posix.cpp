/*
 * Answers with fixed names and prints help to standard output as UTF-8, adding no newline of its
 * own.
 */
#include "app_shell.h"

#include <cstdio>

namespace vexa::app_shell {

QString program_name()
{
    return QStringLiteral("vexa-firmware-tool");
}

QString command_line_name()
{
    return QStringLiteral("vexactl");
}

void set_app_user_model_id() { }

void show_answer(const QString &text)
{
    std::fputs(qUtf8Printable(text), stdout);
}

} // namespace vexa::app_shell
