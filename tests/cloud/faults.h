#pragma once
// The faults the local cloud can be told to show, from its command line at start-up or from
// the control endpoint while it runs: an HTTP status instead of the normal answer of an
// endpoint, an endpoint that never answers, a wrong MD5 digest in the manifest for chosen
// versions, and the lifetime of the pre-signed object-storage addresses.
//
// Every setter validates its text and leaves the faults unchanged when it returns an error.

#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>

namespace vexa::fake_cloud {

enum class Endpoint { Manifest, Download, Oss };
inline constexpr std::size_t ENDPOINT_COUNT = 3;
inline constexpr std::array<Endpoint, ENDPOINT_COUNT> ENDPOINTS
    = { Endpoint::Manifest, Endpoint::Download, Endpoint::Oss };

// "manifest", "download", "oss".
QString endpoint_name(Endpoint endpoint);
std::optional<Endpoint> endpoint_from_name(const QString &name);

inline constexpr int NO_STATUS_FAULT = 0;
inline constexpr int MIN_FAULT_STATUS = 200;
inline constexpr int MAX_FAULT_STATUS = 599;
inline constexpr qint64 DEFAULT_URL_LIFETIME_S = 300;
inline constexpr qint64 MAX_URL_LIFETIME_S = 7 * 24 * 3600;

struct Faults
{
    // Per endpoint: a status answered instead of the normal content (NO_STATUS_FAULT: none).
    std::array<int, ENDPOINT_COUNT> status {};
    // Per endpoint: read the request, then never answer.
    std::array<bool, ENDPOINT_COUNT> hang {};
    // Versions whose manifest entry carries a digest that does not match the image.
    QStringList bad_md5;
    // Seconds a pre-signed address stays valid; 0 makes every address expired on arrival.
    qint64 url_lifetime_s = DEFAULT_URL_LIFETIME_S;

    int status_of(Endpoint e) const { return status[static_cast<std::size_t>(e)]; }
    bool hangs(Endpoint e) const { return hang[static_cast<std::size_t>(e)]; }
};

// "0" clears the fault; otherwise a status from 200 to 599.
QString set_status(Faults &faults, Endpoint endpoint, const QString &text);
// A comma-separated list of endpoint names; empty clears every hang.
QString set_hang(Faults &faults, const QString &list);
// A comma-separated list of versions out of `known_versions`; empty clears.
QString set_bad_md5(Faults &faults, const QString &list, const QStringList &known_versions);
// Whole seconds from 0 to MAX_URL_LIFETIME_S.
QString set_url_lifetime(Faults &faults, const QString &text);

// Applies the parameters of a control request in their order: "reset" (any value: back to no
// faults first), "<endpoint>_status", "hang", "bad_md5", "url_lifetime". An unknown parameter
// or a bad value is an error and changes nothing.
QString apply_control(Faults &faults, const QUrlQuery &query, const QStringList &known_versions);

// {"manifest_status": 0, ..., "hang": [...], "bad_md5": [...], "url_lifetime": 300}
nlohmann::ordered_json to_json(const Faults &faults);

} // namespace vexa::fake_cloud
