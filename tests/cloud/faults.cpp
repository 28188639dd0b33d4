/*
 * Turns text settings into fault switches and back into JSON. Each set_ function checks its whole
 * input before it stores anything, and returns an empty string on success or a message for the
 * user. apply_control runs them on a copy for the parameters of one query, so a query takes effect
 * completely or not at all.
 */
#include "cloud/faults.h"

namespace vexa::fake_cloud {

namespace {

const QString STATUS_SUFFIX = QStringLiteral("_status");

QStringList split_list(const QString &list)
{
    QStringList out;
    for (const QString &item : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString trimmed = item.trimmed();
        // Skipping empty parts still leaves items made of blanks, hence the second test. "5.7.0,
        // ,5.6.0,5.7.0" gives 5.7.0 and 5.6.0.
        if (!trimmed.isEmpty() && !out.contains(trimmed))
            out << trimmed;
    }
    return out;
}

// Digits only, no sign, no blanks: what a person or a script means by a number here.
std::optional<qint64> parse_whole(const QString &text)
{
    // Twelve digits always fit into 64 bits, so the conversion below cannot overflow.
    if (text.isEmpty() || text.size() > 12)
        return std::nullopt;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return text.toLongLong();
}

} // namespace

// These names are used for both reading settings and writing them, so a change here changes the
// control parameters and the JSON keys together.
QString endpoint_name(Endpoint endpoint)
{
    switch (endpoint) {
    case Endpoint::Manifest:
        return QStringLiteral("manifest");
    case Endpoint::Download:
        return QStringLiteral("download");
    case Endpoint::Oss:
        return QStringLiteral("oss");
    }
    return {};
}

std::optional<Endpoint> endpoint_from_name(const QString &name)
{
    for (const Endpoint e : ENDPOINTS)
        if (endpoint_name(e) == name)
            return e;
    return std::nullopt;
}

QString set_status(Faults &faults, Endpoint endpoint, const QString &text)
{
    const std::optional<qint64> value = parse_whole(text);
    // The user's text goes in last, so a "%1" inside it is not taken for a placeholder.
    if (!value
        || (*value != NO_STATUS_FAULT && (*value < MIN_FAULT_STATUS || *value > MAX_FAULT_STATUS)))
        return QStringLiteral("%1 status must be 0 (no fault) or %2 to %3, not \"%4\"")
            .arg(endpoint_name(endpoint))
            .arg(MIN_FAULT_STATUS)
            .arg(MAX_FAULT_STATUS)
            .arg(text);
    faults.status[static_cast<std::size_t>(endpoint)] = static_cast<int>(*value);
    return {};
}

QString set_hang(Faults &faults, const QString &list)
{
    // Starts from an empty set: the list replaces earlier hangs instead of adding to them, and an
    // empty list ends them all. An unknown name returns before anything is stored.
    std::array<bool, ENDPOINT_COUNT> hang {};
    for (const QString &name : split_list(list)) {
        const std::optional<Endpoint> e = endpoint_from_name(name);
        if (!e)
            return QStringLiteral("unknown endpoint \"%1\" (expected manifest, download or oss)")
                .arg(name);
        hang[static_cast<std::size_t>(*e)] = true;
    }
    faults.hang = hang;
    return {};
}

QString set_bad_md5(Faults &faults, const QString &list, const QStringList &known_versions)
{
    const QStringList versions = split_list(list);
    for (const QString &v : versions)
        if (!known_versions.contains(v))
            return QStringLiteral("unknown version \"%1\" (the catalogue holds %2)")
                .arg(v, known_versions.join(QStringLiteral(", ")));
    // Replaces the earlier list as well; an empty one restores the right digests.
    faults.bad_md5 = versions;
    return {};
}

QString set_url_lifetime(Faults &faults, const QString &text)
{
    const std::optional<qint64> value = parse_whole(text);
    // parse_whole refuses a minus sign, so only the upper limit needs a test.
    if (!value || *value > MAX_URL_LIFETIME_S)
        return QStringLiteral("url lifetime must be 0 to %1 seconds, not \"%2\"")
            .arg(MAX_URL_LIFETIME_S)
            .arg(text);
    faults.url_lifetime_s = *value;
    return {};
}

QString apply_control(Faults &faults, const QUrlQuery &query, const QStringList &known_versions)
{
    Faults next = faults;
    // Parameters apply in the order of the query: "reset=1&hang=oss" leaves just that hang, while
    // "hang=oss&reset=1" leaves none. The value of reset is not looked at.
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded)) {
        QString error;
        if (name == QStringLiteral("reset")) {
            next = Faults {};
        } else if (name == QStringLiteral("hang")) {
            error = set_hang(next, value);
        } else if (name == QStringLiteral("bad_md5")) {
            error = set_bad_md5(next, value, known_versions);
        } else if (name == QStringLiteral("url_lifetime")) {
            error = set_url_lifetime(next, value);
        } else if (name.endsWith(STATUS_SUFFIX)) {
            // "oss_status" without its suffix gives "oss". A bare "_status" leaves an empty name,
            // which matches no endpoint and is reported as unknown.
            const std::optional<Endpoint> e
                = endpoint_from_name(name.chopped(STATUS_SUFFIX.size()));
            error = e ? set_status(next, *e, value)
                      : QStringLiteral("unknown control parameter \"%1\"").arg(name);
        } else {
            error = QStringLiteral("unknown control parameter \"%1\"").arg(name);
        }
        if (!error.isEmpty())
            return error;
    }
    faults = next;
    return {};
}

nlohmann::ordered_json to_json(const Faults &faults)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    nlohmann::ordered_json hang = nlohmann::ordered_json::array();
    for (const Endpoint e : ENDPOINTS) {
        // The same key as the control parameter, such as "manifest_status", and written for
        // endpoints without a fault too.
        out[(endpoint_name(e) + STATUS_SUFFIX).toStdString()] = faults.status_of(e);
        if (faults.hangs(e))
            hang.push_back(endpoint_name(e).toStdString());
    }
    out["hang"] = hang;
    nlohmann::ordered_json bad = nlohmann::ordered_json::array();
    for (const QString &v : faults.bad_md5)
        bad.push_back(v.toStdString());
    out["bad_md5"] = bad;
    out["url_lifetime"] = faults.url_lifetime_s;
    return out;
}

} // namespace vexa::fake_cloud
