/*
 * Turns a command's steps, progress, answers and log records into terminal text or JSON lines.
 * Public calls that write take the one mutex, then use private helpers that expect it held, so
 * output from several threads does not interleave. Progress is remembered per serial, and repeated
 * reports are dropped by comparing with that record. In text mode, other output first closes
 * whatever progress is drawn, so that it starts on a line of its own. Quiet silences steps,
 * progress, notes and log records in text mode, but not answers or problems, and it has no effect
 * on JSON.
 */
#include "cli/cli_output.h"

#include "core/display_text.h"

#include "core/local/logging.h"

#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace vexa::cli {

namespace {

// The object that receives log records, or null. It is a global because Qt's message handler is a
// plain function that carries no context pointer.
Output *g_output = nullptr;

// The log file gets a record of every type, before the filter below; only warnings and worse go on
// to the output. Critical and fatal both become "error".
void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    logging::write_to_log_file(type, context.category, message);
    if (!g_output || (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg))
        return;
    g_output->log_record(type == QtWarningMsg ? "warning" : "error",
        context.category ? context.category : "default", message);
}

} // namespace

Output::Output(bool json, bool quiet)
    : _json(json)
    , _quiet(quiet)
    , _tty(::isatty(STDERR_FILENO) == 1)
{ }

// Only the object that captured the log restores Qt's default handler; another instance going away
// leaves the capture alone. The handler is removed before the pointer is cleared.
Output::~Output()
{
    if (g_output == this) {
        qInstallMessageHandler(nullptr);
        g_output = nullptr;
    }
}

void Output::capture_log()
{
    // Set before the handler is installed, so the first record it receives already has somewhere
    // to go.
    g_output = this;
    qInstallMessageHandler(&handler);
}

// The caller holds the mutex. Indent -1 keeps the object on one line, and bytes that are not valid
// UTF-8 are replaced, where the default would throw. Flushing each time lets a reader on a pipe
// see the event at once.
void Output::emit_json(const Json &value)
{
    const std::string text
        = display::json_safe(value.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    flush_stdout();
}

void Output::flush_stdout()
{
    // The first failure is kept: the answer did not reach its reader, which main reports.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && _stdout_error == 0)
        _stdout_error = errno != 0 ? errno : EIO;
}

// The caller holds the mutex. Without the newline the next text would continue on the redrawn
// line.
void Output::end_progress_line()
{
    if (_line_open) {
        std::fputs("\n", stderr);
        _line_open = false;
    }
    _adapter_lines = 0; // what comes next stands below them; they are drawn afresh after it
}

void Output::show_adapters(const QStringList &serials)
{
    std::lock_guard lock(_mutex);
    _adapters = serials;
}

// The cursor rests below the block after each drawing. With three adapters drawn, the next call
// moves up three lines and overwrites each in place. An adapter that has not reported yet gets a
// fresh record and shows an empty step and 0%.
void Output::draw_adapters()
{
    if (_adapter_lines > 0)
        std::fprintf(stderr, "\033[%dA", _adapter_lines); // back to the first of them
    for (const QString &serial : _adapters) {
        const Track &t = _tracks[serial];
        std::fprintf(stderr, "\r\033[K%s  %-8s %3d%%\n", qUtf8Printable(serial),
            t.step ? t.step : "", std::max(t.percent, 0));
    }
    std::fflush(stderr);
    _adapter_lines = static_cast<int>(_adapters.size());
}

void Output::step(const char *name, const QString &serial)
{
    std::lock_guard lock(_mutex);
    Track &t = _tracks[serial];
    // Callers may repeat the step with every progress report; only a change goes further. The text
    // is compared, not the pointer.
    if (t.step && std::string_view(t.step) == name)
        return;
    // The pointer is kept, not the text, so the name must outlive this object; string literals do.
    t.step = name;
    t.step_start = std::chrono::steady_clock::now();
    if (_json) {
        Json event { { "event", "step" }, { "step", name } };
        if (!serial.isEmpty())
            event["serial"] = serial.toStdString();
        emit_json(event);
        return;
    }
    if (_quiet)
        return;
    if (_tty) {
        if (!_adapters.isEmpty())
            draw_adapters();
        return; // the progress line shows the step
    }
    if (serial.isEmpty())
        std::fprintf(stderr, "%s\n", name);
    else
        std::fprintf(stderr, "%s  %s\n", qUtf8Printable(serial), name);
}

void Output::progress(double fraction, qint64 bytes, qint64 total, const QString &serial)
{
    std::lock_guard lock(_mutex);
    Track &t = _tracks[serial];
    const int percent = static_cast<int>(fraction * 100.0);
    if (_json) {
        // One event per thousandth at most: an upgrade reports after each of some 15000
        // chunks, and a consumer wants the progress, not every chunk.
        const int permille = static_cast<int>(fraction * 1000.0);
        // Comparing pointers is enough here, since the stored one changes only when the step's
        // text does. A fraction of 0.4567 gives 456, and further reports are dropped until 457 or
        // a new step.
        if (permille == t.last_permille && t.step == t.last_event_step)
            return;
        t.last_permille = permille;
        t.last_event_step = t.step;
        Json event { { "event", "progress" } };
        if (!serial.isEmpty())
            event["serial"] = serial.toStdString();
        event["step"] = t.step ? t.step : "";
        event["fraction"] = fraction;
        event["percent"] = percent;
        if (total > 0) {
            event["bytes"] = bytes;
            event["total"] = total;
        }
        emit_json(event);
        return;
    }
    if (_quiet)
        return;
    if (_tty && !_adapters.isEmpty()) {
        // Many chunks fall within one percent; redrawing the block for each would gain nothing. A
        // new step is drawn by step() itself.
        if (percent == t.percent)
            return;
        t.percent = percent;
        draw_adapters();
        return;
    }
    if (_tty) {
        // One line, redrawn: step, percent, and the time left at the rate so far.
        const double elapsed
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - t.step_start)
                  .count();
        QString detail;
        if (total > 0)
            detail += QStringLiteral("  %1/%2 bytes").arg(bytes).arg(total);
        if (fraction > 0.0 && fraction < 1.0 && elapsed > 1.0)
            detail += QStringLiteral("  about %1 s left")
                          .arg(qRound(elapsed / fraction * (1.0 - fraction)));
        std::fprintf(
            stderr, "\r\033[K%-8s %3d%%%s", t.step ? t.step : "", percent, qPrintable(detail));
        std::fflush(stderr);
        _line_open = true;
        return;
    }
    // Without a terminal a line is printed when the tens digit changes: 10 to 19 give 1, so after
    // 12% the next line comes at 20% or later. A jump from 18% to 35% prints one line, with 35%.
    const int tenth = percent / 10;
    if (tenth == t.last_tenth)
        return;
    t.last_tenth = tenth;
    if (serial.isEmpty())
        std::fprintf(stderr, "%s %d%%\n", t.step ? t.step : "", percent);
    else
        std::fprintf(
            stderr, "%s  %s %d%%\n", qUtf8Printable(serial), t.step ? t.step : "", percent);
}

void Output::line(const QString &text)
{
    if (_json)
        return;
    std::lock_guard lock(_mutex);
    end_progress_line();
    std::fprintf(stdout, "%s\n", qUtf8Printable(display::safe(text, display::Lines::many)));
    flush_stdout();
}

void Output::object(const char *event, Json value)
{
    if (!_json)
        return;
    std::lock_guard lock(_mutex);
    // "event" goes in first and stays first, because this JSON type keeps insertion order. A
    // member of the value that is itself called "event" would replace it.
    Json out { { "event", event } };
    for (auto &[key, v] : value.items())
        out[key] = v;
    emit_json(out);
}

void Output::problem(const QString &text)
{
    std::lock_guard lock(_mutex);
    if (_json) {
        emit_json(
            Json { { "event", "log" }, { "level", "error" }, { "message", text.toStdString() } });
        return;
    }
    end_progress_line();
    std::fprintf(
        stderr, "vexactl: %s\n", qUtf8Printable(display::safe(text, display::Lines::many)));
}

void Output::note(const QString &text)
{
    if (_json || _quiet)
        return;
    std::lock_guard lock(_mutex);
    end_progress_line();
    std::fprintf(stderr, "%s\n", qUtf8Printable(display::safe(text, display::Lines::many)));
}

void Output::result(Json value, const QString &text)
{
    std::lock_guard lock(_mutex);
    if (_json) {
        Json out { { "event", "result" } };
        for (auto &[key, v] : value.items())
            out[key] = v;
        emit_json(out);
        return;
    }
    // Progress is closed even when there is no text to print, so the shell's prompt does not land
    // on the progress line.
    end_progress_line();
    if (!text.isEmpty()) {
        std::fprintf(stdout, "%s\n", qUtf8Printable(display::safe(text, display::Lines::many)));
        flush_stdout();
    }
}

void Output::log_record(const char *level, const char *category, const QString &message)
{
    std::lock_guard lock(_mutex);
    if (_json) {
        emit_json(Json { { "event", "log" }, { "level", level }, { "category", category },
            { "message", message.toStdString() } });
        return;
    }
    if (_quiet)
        return;
    end_progress_line();
    std::fprintf(stderr, "%s: %s: %s\n", level, category, qUtf8Printable(display::safe(message)));
}

} // namespace vexa::cli
