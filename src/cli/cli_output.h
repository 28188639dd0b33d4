#pragma once
// What vexactl prints. Text mode: results on standard output, progress and problems on standard
// error (on a terminal one redrawn progress line; otherwise one line per step and per 10 %).
// JSON mode (--json): one object per line on standard output for every event ("step",
// "progress", "log" for warnings and errors of the core, "device", "firmware") and a final
// "result" object. Thread-safe: log records may come from any thread.

#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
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

    void step(const char *name);
    // The whole operation's fraction, and the bytes of the image written so far (total 0:
    // none to show).
    void progress(double fraction, qint64 bytes = 0, qint64 total = 0);
    // A line of the command's answer (text mode only).
    void line(const QString &text);
    // An object of the command's answer (JSON mode only), with "event" set to `event`.
    void object(const char *event, Json value);
    // A problem on standard error (text) or a "log" event (JSON).
    void problem(const QString &text);
    // The final result object (JSON) or, in text mode, `text` on standard output.
    void result(Json value, const QString &text);

    void log_record(const char *level, const char *category, const QString &message);

private:
    void emit_json(const Json &value);
    void end_progress_line();

    bool _json;
    bool _quiet;
    bool _tty;
    std::mutex _mutex;
    const char *_step = nullptr;
    int _last_tenth = -1;
    int _last_permille = -1;
    const char *_last_event_step = nullptr;
    bool _line_open = false;
    std::chrono::steady_clock::time_point _step_start;
};

} // namespace vexa::cli
