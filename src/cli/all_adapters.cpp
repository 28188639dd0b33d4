/*
 * Picks the adapters for --all and runs the same work on them in parallel, one thread per adapter.
 * Each worker writes only to its own slot of a vector sized beforehand, so the slots need no lock.
 * Once the threads have joined, the slots are merged in adapter order into the JSON result, the
 * text lines and the exit code.
 */
#include "cli/all_adapters.h"

#include <thread>

namespace vexa::cli {

std::vector<ops::DeviceInfo> all_adapters(const Args &args, DeviceLocks &locks)
{
    if (args.has("--serial"))
        throw Failure { EXIT_USAGE, QStringLiteral("--all and --serial exclude each other") };
    std::vector<ops::DeviceInfo> answering = answering_adapters(locks);
    // Callers can rely on a list that is not empty.
    if (answering.empty())
        throw Failure { EXIT_NO_DEVICE, QStringLiteral("no adapter is attached") };
    return answering;
}

int run_on_all(Output &out, const std::vector<ops::DeviceInfo> &adapters, qint64 image_size,
    const AdapterWork &work)
{
    struct Outcome
    {
        Ending end { EXIT_OK, {} };
        AdapterDone done;
    };
    std::vector<Outcome> outcomes(adapters.size());
    // Read by every worker at once: const, so that no access detaches it.
    const QStringList names = [&adapters] {
        QStringList list;
        for (const ops::DeviceInfo &d : adapters)
            list << serial_or_path(d);
        return list;
    }();
    out.show_adapters(names);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            // i is captured by value, since the loop moves on while the thread runs.
            workers.emplace_back([&, i] {
                Outcome &o = outcomes[i];
                try {
                    o.done = work({ adapters[i].serial, adapters[i].path },
                        listener_for(out, image_size, names.at(qsizetype(i))));
                } catch (...) {
                    // An exception leaving a thread's function would end the whole process, so it
                    // is kept as this adapter's ending.
                    o.end = current_failure();
                }
            });
        }
    } // every worker has ended here
    int code = EXIT_OK;
    int failed = 0;
    Json list = Json::array();
    QStringList lines;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const Outcome &o = outcomes[i];
        Json entry { { "serial", adapters[i].serial.toStdString() }, { "path", adapters[i].path },
            { "ok", o.end.code == EXIT_OK } };
        for (const auto &[key, value] : o.done.fields.items())
            entry[key] = value;
        entry["error"] = o.end.code == EXIT_OK ? Json() : Json(o.end.error.toStdString());
        list.push_back(entry);
        lines << (o.end.code == EXIT_OK
                ? QStringLiteral("%1  %2").arg(names[i], o.done.text)
                : QStringLiteral("%1  failed: %2").arg(names[i], o.end.error));
        if (o.end.code != EXIT_OK) {
            ++failed;
            // First in adapter order, not in time: endings of 0, 4 and 1 return 4.
            if (code == EXIT_OK)
                code = o.end.code;
        }
    }
    const QString summary
        = QStringLiteral("%1 of %2 adapters failed").arg(failed).arg(adapters.size());
    if (failed > 0)
        lines << summary;
    out.result(
        { { "ok", failed == 0 }, { "count", adapters.size() }, { "failed", failed },
            { "devices", list }, { "error", failed == 0 ? Json() : Json(summary.toStdString()) } },
        lines.join(QLatin1Char('\n')));
    return code;
}

} // namespace vexa::cli
