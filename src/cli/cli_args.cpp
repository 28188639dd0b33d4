/*
 * Turns the command line into an Args value and writes the help texts, both from one table of
 * commands. The table says which options a command takes and how many operands, so parse can
 * reject a bad call before any command runs. Parsing goes over the arguments twice: first the
 * global options are taken out, then what remains is read against the entry of the command it
 * names. Bad input leaves parse as a UsageError, while the help functions return plain text and
 * leave the printing to their caller.
 */
#include "cli/cli_args.h"

#include "core/cloud/cloud_sync.h"
#include "core/device/block1_backup.h"
#include "core/local/durable_file.h"
#include "core/local/settings.h"

#include <QDir>

namespace vexa::cli {

namespace {

// Null for a name that is not in the table. The pointer leads into the static list of commands(),
// so it stays valid after the call.
const CommandInfo *find_command(const QString &name)
{
    for (const CommandInfo &c : commands())
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

} // namespace

// Each entry holds the name, synopsis, summary, accepted options and the largest number of
// operands. An option ending in "=" takes a value and one without it is a flag: "--serial="
// accepts "--serial S" and "--serial=S", while "--all" accepts no value. parse compares these
// strings exactly, so the "=" must not be left out for an option with a value.
const QList<CommandInfo> &commands()
{
    static const QList<CommandInfo> all = {
        { "list", "list", "every attached adapter: path, serial, firmware version, boot mode", {},
            0 },
        { "catalogue", "catalogue [--beta CODE]",
            "the published firmware (online, or the saved catalogue marked offline)",
            { QStringLiteral("--beta=") }, 0 },
        { "upgrade",
            "upgrade [VERSION | --file IMAGE.bin [--as VERSION]] [--serial S | --all] [--yes]",
            "install firmware from the catalogue or a local image",
            { QStringLiteral("--file="), QStringLiteral("--as="), QStringLiteral("--serial="),
                QStringLiteral("--all"), QStringLiteral("--yes"), QStringLiteral("--beta=") },
            1 },
        { "reset-data", "reset-data [--serial S | --all] [--yes]",
            "reset the user data (key mappings, settings); the firmware stays",
            { QStringLiteral("--serial="), QStringLiteral("--all"), QStringLiteral("--yes") }, 0 },
        { "boot-mode", "boot-mode [MODE] [--serial S | --all]",
            "show the boot mode, or set it by index 0-5 or label",
            { QStringLiteral("--serial="), QStringLiteral("--all") }, 1 },
        { "history", "history [--serial S]",
            "the update history: every upgrade, reset and boot-mode write, oldest first",
            { QStringLiteral("--serial=") }, 0 },
        { "diagnose", "diagnose",
            "a report for support: versions, adapters, settings (secrets masked), history, log", {},
            0 },
        { "mirror", "mirror DIR [--beta CODE] [--only VERSION...]",
            "write a mirror of the catalogue and its images into DIR, for a web server or a file "
            "share to serve to machines whose mirror_url names it",
            { QStringLiteral("--beta="), QStringLiteral("--only=") }, 1 },
    };
    return all;
}

Args parse(const QStringList &arguments)
{
    Args args;
    // Holds what the first pass does not recognise, in its original order; the command is its
    // first element.
    QStringList rest;
    // Global options first, wherever they stand.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        if (a == QLatin1String("--json"))
            args.json = true;
        else if (a == QLatin1String("--quiet") || a == QLatin1String("-q"))
            args.quiet = true;
        else if (a == QLatin1String("--help") || a == QLatin1String("-h"))
            args.help = true;
        else if (a == QLatin1String("--version"))
            args.version = true;
        else if (a == QLatin1String("--wait"))
            args.wait = true;
        else if (a.startsWith(QLatin1String("--wait="))) {
            // The prefix "--wait=" is 7 characters long, so "--wait=30" leaves "30". An empty or
            // fractional value fails the conversion and is refused like a negative one; 0 is
            // accepted.
            bool ok = false;
            const int limit = a.mid(7).toInt(&ok);
            if (!ok || limit < 0)
                throw UsageError("--wait=SECONDS needs a whole number of seconds, 0 or more");
            args.wait = true;
            // A bare --wait leaves this field at its default, which is how the two forms stay
            // apart.
            args.wait_limit_s = limit;
        } else if (a == QLatin1String("--lang")) {
            if (i + 1 >= arguments.size())
                throw UsageError("--lang needs a language code");
            // Stepping i past the language code keeps it out of rest, where "ja-JP" in "--lang
            // ja-JP list" would be taken for the command.
            args.lang = arguments.at(++i);
        } else if (a.startsWith(QLatin1String("--lang=")))
            args.lang = a.mid(7);
        else
            rest << a;
    }
    if (rest.isEmpty()) {
        // Help and version requests are complete without a command; args.command then stays empty,
        // and command_help answers an empty name with the general text.
        if (!args.help && !args.version)
            throw UsageError("no command given");
        return args;
    }
    // Only global options may stand before the command: in "--serial S list" the word "--serial"
    // would be looked up as the command and refused.
    args.command = rest.takeFirst();
    const CommandInfo *command_info = find_command(args.command);
    // This check, like those below, also applies when --help was given, so help on an unknown
    // command is a usage error.
    if (!command_info)
        throw UsageError(QStringLiteral("unknown command \"%1\"").arg(args.command).toStdString());
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QString &a = rest.at(i);
        // Everything after a bare "--" is an operand, even words that start with dashes.
        if (a == QLatin1String("--")) {
            args.operands << rest.mid(i + 1);
            break;
        }
        // Command options have no short forms, so a word with a single dash counts as an operand
        // and falls under the operand limit below.
        if (!a.startsWith(QLatin1String("--")) || a.size() == 2) {
            args.operands << a;
            continue;
        }
        // The split is at the first "=", so "--file=a=b.bin" gives the name "--file" and the value
        // "a=b.bin".
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? a : a.left(eq);
        if (command_info->options.contains(name)) { // a flag
            if (eq >= 0)
                throw UsageError(QStringLiteral("%1 takes no value").arg(name).toStdString());
            // The value only marks the flag as given.
            args.options.insert(name, QStringLiteral("1"));
        } else if (command_info->options.contains(name + QLatin1Char('='))) {
            // The value follows the "=" or is the next argument, which is taken as it stands and
            // skipped by the loop. "--serial=" gives an empty value and is not an error; only a
            // missing next argument is.
            QString value;
            if (eq >= 0)
                value = a.mid(eq + 1);
            else if (i + 1 < rest.size())
                value = rest.at(++i);
            else
                throw UsageError(QStringLiteral("%1 needs a value").arg(name).toStdString());
            args.options.insert(name, value);
            // Gathers the values in the order given, so "--only 5.6.0 --only 5.7.0" leaves two
            // entries under "--only".
            args.repeated[name] << value;
        } else {
            throw UsageError(
                QStringLiteral("%1 does not take %2").arg(args.command, name).toStdString());
        }
    }
    // Operands are counted from 0, so index max_operands is the first one too many: with a limit
    // of 1, "upgrade 5.6.0 5.7.0" names "5.7.0". The comparison also guarantees that this index
    // exists.
    if (args.operands.size() > command_info->max_operands)
        throw UsageError(QStringLiteral("%1: unexpected argument \"%2\"")
                             .arg(args.command, args.operands.at(command_info->max_operands))
                             .toStdString());
    return args;
}

// The command list comes from the table, so a new entry shows up here by itself. The global
// options and exit codes are written out by hand and must be kept in step with parse and the EXIT_
// constants.
QString help_text()
{
    QString text = QStringLiteral(
        "Usage: vexactl [--json] [--lang CODE] [--quiet] [--wait[=SECONDS]] COMMAND [OPTIONS]\n"
        "The Vexa Firmware Tool on the command line: the same device operations, catalogue,\n"
        "image cache, settings and backups as the window.\n\nCommands:\n");
    for (const CommandInfo &c : commands())
        text += QStringLiteral("  %1\n      %2\n")
                    .arg(QLatin1String(c.synopsis), QLatin1String(c.summary));
    // Both folders go in through one arg call, so a "%2" inside the first path is not replaced by
    // the second. The settings text is appended after the substitution, so percent signs in it are
    // left alone.
    text += QStringLiteral(
                "\nGlobal options (before or after the command):\n"
                "  --json        one JSON object per line: every event, then the result\n"
                "  --lang CODE   language of release notes and questions (en-US, ja-JP, zh-CN, "
                "fr-FR,\n"
                "                de-DE, ru-RU, pt-BR, es-MX); default: the window's\n"
                "  --quiet       no progress, only the result and errors\n"
                "  --wait        an adapter that another program is using is waited for (said once "
                "on\n"
                "                stderr; Ctrl-C stops the waiting); without it the command stops "
                "with\n"
                "                exit code 1 and names that program\n"
                "  --wait=SECONDS  the same, for at most SECONDS; then as without --wait\n"
                "  --help        this text; COMMAND --help for one command\n"
                "  --version     the version of the tool\n"
                "\nA change of the major version, and a data reset, ask first: --yes answers yes; "
                "without\n"
                "it and without a terminal the question is printed and nothing is done (exit code "
                "2).\n"
                "With several adapters attached, commands that change one need --serial, or --all "
                "to\n"
                "change every attached adapter at once (one question for all; the exit code is 0 "
                "only\n"
                "when every adapter succeeded, and the result lists each one).\n"
                "\nExit codes:\n"
                "  0    done\n"
                "  1    the operation failed (device or verification)\n"
                "  2    usage error, or a question answered no or not asked\n"
                "  3    no adapter attached, or none with the serial given\n"
                "  4    catalogue, network or image not available\n"
                "  130  interrupted (Ctrl-C waits for a device write to end)\n"
                "\nFiles:\n  %1 (catalogue, images)\n  %2 (Block 1 copies made before every "
                "write)\n\n")
                .arg(durable::shown_path(CloudSync::home_cache_dir()),
                    durable::shown_path(block1_backup::root()) + QDir::separator()
                        + QStringLiteral("<serial>"))
        + Settings::order_help();
    return text;
}

// An empty or unknown name gets the general help. Known commands get their synopsis and summary
// from the table, and three of them a longer block chosen by name below, which has to follow if
// such a command is renamed.
QString command_help(const QString &command)
{
    const CommandInfo *command_info = find_command(command);
    if (!command_info)
        return help_text();
    // The full stop is added here, so the summaries in the table are written without one.
    QString text
        = QStringLiteral("Usage: vexactl %1\n%2.\n")
              .arg(QLatin1String(command_info->synopsis), QLatin1String(command_info->summary));
    if (command == QLatin1String("upgrade"))
        text += QStringLiteral(
            "\n  VERSION          a version of the catalogue (\"5.7.0\" or \"v5.7.0\"); without\n"
            "                   one, the version whose upgrade of the adapter was interrupted\n"
            "  --file IMAGE     a local image instead, after the same size checks\n"
            "  --as VERSION     the version the local image is (default: from its file name)\n"
            "  --beta CODE      also offer the beta versions of the catalogue\n"
            "  --serial S       the adapter to upgrade (needed when several are attached)\n"
            "  --all            every attached adapter at once; the image is obtained once\n"
            "  --yes            answer yes to the major-version question\n"
            "A device that needs repair (an earlier write was cut off) is repaired by any\n"
            "upgrade: its settings come back from the newest backup. Without VERSION the\n"
            "upgrade that was interrupted is run again, from the cached image.\n");
    else if (command == QLatin1String("mirror"))
        text += QStringLiteral(
            "\n  DIR              the mirror's folder, made when missing; a web server (nginx)\n"
            "                   or a file share serves it, and machines name it in mirror_url\n"
            "  --beta CODE      also mirror the beta versions\n"
            "  --only VERSION   only these versions (repeat it, or give VERSION,VERSION)\n"
            "It holds manifest.json (the catalogue, each image named by its path in DIR), the\n"
            "images and SHA256SUMS. The images come through the image cache, else the cloud,\n"
            "each checked by MD5 and SHA-256. Run again, it fetches only what is new and removes\n"
            "what the catalogue dropped; the manifest is replaced last, so a machine reading the\n"
            "mirror meanwhile sees the old mirror or the new one, never half of one.\n");
    else if (command == QLatin1String("boot-mode"))
        text += QStringLiteral("\n  MODE   0 Auto, 1 PS4(PC), 2 XB360(PC), 3 SWITCH, 4 PS5(T7), "
                               "5 PS5(Tandro)\n");
    // A short form of the exit codes in help_text; a changed code has to be altered in both
    // places.
    text += QStringLiteral("\nExit codes: 0 done, 1 failed, 2 usage or refused, 3 no device, 4 "
                           "catalogue or image unavailable, 130 interrupted.\n");
    return text;
}

} // namespace vexa::cli
