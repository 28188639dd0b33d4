#pragma once
// vexactl's command line: one command, its operands and options, and the global options, which
// may stand before or after the command. Parsing never exits; a mistake is a UsageError whose
// text names the argument.

#include <QMap>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace vexa::cli {

// Exit codes, as --help and the man page list them.
enum Exit : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1, // the operation failed on the device or in verification
    EXIT_USAGE = 2, // wrong arguments, or a question answered No (or not asked: no terminal)
    EXIT_NO_DEVICE = 3, // no adapter, or none with the serial asked for
    EXIT_UNAVAILABLE = 4, // catalogue, network or image not available
    EXIT_INTERRUPTED = 130,
};

class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct Args
{
    QString command; // empty with --help or --version alone
    QStringList operands;
    QMap<QString, QString> options; // "--serial" -> "S"; flags map to "1"
    // Every value of an option given more than once, in order ("--only" -> "5.6.0", "5.7.0").
    QMap<QString, QStringList> repeated;
    bool json = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    bool wait = false; // an adapter that another program holds is waited for, not refused
    int wait_limit_s = -1; // --wait=SECONDS: at most this long; negative: no limit
    QString lang; // empty: the language the window saved

    bool has(const char *option) const { return options.contains(QLatin1String(option)); }
    QString value(const char *option) const { return options.value(QLatin1String(option)); }
    QStringList values(const char *option) const { return repeated.value(QLatin1String(option)); }
};

// The commands and, for each, the options it takes (those ending in '=' take a value).
struct CommandInfo
{
    const char *name;
    const char *synopsis;
    const char *summary;
    QStringList options;
    int max_operands;
};
const QList<CommandInfo> &commands();

Args parse(const QStringList &arguments); // without the program name; throws UsageError

QString help_text(); // the whole program
QString command_help(const QString &command);

} // namespace vexa::cli
