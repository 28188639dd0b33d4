#pragma once
// What vexactl prints. Text mode: results on standard output, progress and problems on standard
// error (on a terminal one redrawn progress line, or one line per adapter when several are
// written at once; otherwise one line per step and per 10 %, led by the adapter's serial when
// there are several). JSON mode (--json): one object per line on standard output for every
// event ("step", "progress", "log" for warnings and errors of the core, "device", "firmware";
// a step and a progress event of one of several adapters carry its "serial") and a final
// "result" object. Thread-safe: log records and progress may come from any thread.

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace vexa::cli {

using Json = nlohmann::ordered_json;

class Output
{
public:
    Output(bool json, bool quiet);
    ~Output();

    bool json() const { return _json; }

    // Routes the core's log records: warnings and errors become "log" events (JSON) or lines
    // on standard error (text); nothing below a warning is shown.
    void capture_log();

    // Several adapters are written at once: on a terminal each gets a progress line of its own,
    // in this order.
    void show_adapters(const QStringList &serials);

    // A step, and the whole operation's fraction with the bytes of the image written so far
    // (total 0: none to show), of the adapter `serial` (empty: the only one).
    void step(const char *name, const QString &serial = {});
    void progress(double fraction, qint64 bytes = 0, qint64 total = 0, const QString &serial = {});
    // A line of the command's answer (text mode only).
    void line(const QString &text);
    // An object of the command's answer (JSON mode only), with "event" set to `event`.
    void object(const char *event, Json value);
    // A problem on standard error (text) or a "log" event (JSON).
    void problem(const QString &text);
    // What the command is doing, on standard error (text, unless quiet); JSON says it in its
    // own events.
    void note(const QString &text);
    // The final result object (JSON) or, in text mode, `text` on standard output.
    void result(Json value, const QString &text);

    void log_record(const char *level, const char *category, const QString &message);

    // The system's reason why standard output could not be written (0: it could).
    int stdout_error() const { return _stdout_error; }

private:
    // One adapter's progress as shown so far.
    struct Track
    {
        const char *step = nullptr;
        int last_tenth = -1;
        int last_permille = -1;
        const char *last_event_step = nullptr;
        int percent = -1;
        std::chrono::steady_clock::time_point step_start;
    };

    void emit_json(const Json &value);
    void flush_stdout();
    void end_progress_line();
    void draw_adapters();

    bool _json;
    bool _quiet;
    bool _tty;
    std::mutex _mutex;
    std::map<QString, Track> _tracks; // by serial; "" is the only adapter
    QStringList _adapters; // the terminal's lines, one per adapter
    int _adapter_lines = 0; // of them drawn since the last other output
    bool _line_open = false;
    int _stdout_error = 0;
};

} // namespace vexa::cli
