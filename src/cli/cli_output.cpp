#include "cli/cli_output.h"

#include "core/logging.h"

#include <QtGlobal>

#include <cstdio>

#include <unistd.h>

namespace vexa::cli {

namespace {

Output *g_output = nullptr;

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

Output::~Output()
{
    if (g_output == this) {
        qInstallMessageHandler(nullptr);
        g_output = nullptr;
    }
}

void Output::capture_log()
{
    g_output = this;
    qInstallMessageHandler(&handler);
}

void Output::emit_json(const Json &value)
{
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void Output::end_progress_line()
{
    if (_line_open) {
        std::fputs("\n", stderr);
        _line_open = false;
    }
}

void Output::step(const char *name)
{
    std::lock_guard lock(_mutex);
    if (_step && std::string_view(_step) == name)
        return;
    _step = name;
    _step_start = std::chrono::steady_clock::now();
    if (_json) {
        emit_json(Json { { "event", "step" }, { "step", name } });
        return;
    }
    if (_quiet || _tty)
        return; // the progress line shows the step
    std::fprintf(stderr, "%s\n", name);
}

void Output::progress(double fraction, qint64 bytes, qint64 total)
{
    std::lock_guard lock(_mutex);
    const int percent = static_cast<int>(fraction * 100.0);
    if (_json) {
        // One event per thousandth at most: an upgrade reports after each of some 15000
        // chunks, and a consumer wants the progress, not every chunk.
        const int permille = static_cast<int>(fraction * 1000.0);
        if (permille == _last_permille && _step == _last_event_step)
            return;
        _last_permille = permille;
        _last_event_step = _step;
        Json event { { "event", "progress" }, { "step", _step ? _step : "" },
            { "fraction", fraction }, { "percent", percent } };
        if (total > 0) {
            event["bytes"] = bytes;
            event["total"] = total;
        }
        emit_json(event);
        return;
    }
    if (_quiet)
        return;
    if (_tty) {
        // One line, redrawn: step, percent, and the time left at the rate so far.
        const double elapsed
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - _step_start).count();
        QString detail;
        if (total > 0)
            detail += QStringLiteral("  %1/%2 bytes").arg(bytes).arg(total);
        if (fraction > 0.0 && fraction < 1.0 && elapsed > 1.0)
            detail += QStringLiteral("  about %1 s left")
                          .arg(qRound(elapsed / fraction * (1.0 - fraction)));
        std::fprintf(
            stderr, "\r\033[K%-8s %3d%%%s", _step ? _step : "", percent, qPrintable(detail));
        std::fflush(stderr);
        _line_open = true;
        return;
    }
    const int tenth = percent / 10;
    if (tenth == _last_tenth)
        return;
    _last_tenth = tenth;
    std::fprintf(stderr, "%s %d%%\n", _step ? _step : "", percent);
}

void Output::line(const QString &text)
{
    if (_json)
        return;
    std::lock_guard lock(_mutex);
    end_progress_line();
    std::fprintf(stdout, "%s\n", qUtf8Printable(text));
    std::fflush(stdout);
}

void Output::object(const char *event, Json value)
{
    if (!_json)
        return;
    std::lock_guard lock(_mutex);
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
    std::fprintf(stderr, "vexactl: %s\n", qUtf8Printable(text));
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
    end_progress_line();
    if (!text.isEmpty()) {
        std::fprintf(stdout, "%s\n", qUtf8Printable(text));
        std::fflush(stdout);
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
    std::fprintf(stderr, "%s: %s: %s\n", level, category, qUtf8Printable(message));
}

} // namespace vexa::cli
