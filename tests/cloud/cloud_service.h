#pragma once
// What the local cloud answers, path by path:
//   /manifest            the catalogue's manifest (bearer secret required)
//   /download?key=K      {"url": pre-signed address of K, "expires": Unix seconds} (secret)
//   /oss/<key>?expires&sig  the raw image, when the signature holds and has not expired
//   /__control?...       reads or switches the faults of a running server (secret)
// The faults apply before anything else: a hang first, then a status fault, then the normal
// checks. Runs on one thread (the server's event loop).

#include "cloud/catalogue.h"
#include "cloud/faults.h"
#include "cloud/http_server.h"
#include "cloud/presigner.h"

#include <array>

namespace vexa::fake_cloud {

inline const QString MANIFEST_PATH = QStringLiteral("/manifest");
inline const QString DOWNLOAD_PATH = QStringLiteral("/download");
inline const QString OSS_PREFIX = QStringLiteral("/oss/");
inline const QString CONTROL_PATH = QStringLiteral("/__control");

class CloudService
{
public:
    CloudService(const Catalogue &catalogue, QByteArray secret, Faults faults);

    // The address that pre-signed object-storage addresses start with, such as
    // "https://127.0.0.1:8443"; set once the port is known.
    void set_base_url(const QString &base_url) { _base_url = base_url; }

    HttpResponse handle(const HttpRequest &request);

    const Faults &faults() const { return _faults; }

private:
    HttpResponse manifest(const HttpRequest &request);
    HttpResponse download(const HttpRequest &request);
    HttpResponse oss(const HttpRequest &request, const QString &key);
    HttpResponse control(const HttpRequest &request);
    // A hang or a status fault of `endpoint`, if one is switched on.
    std::optional<HttpResponse> fault(Endpoint endpoint) const;
    bool authorized(const HttpRequest &request) const;
    void count(Endpoint endpoint) { ++_requests[static_cast<std::size_t>(endpoint)]; }

    const Catalogue &_catalogue;
    QByteArray _authorization; // "Bearer <secret>"
    Faults _faults;
    Presigner _presigner;
    QString _base_url;
    std::array<qint64, ENDPOINT_COUNT> _requests {};
};

} // namespace vexa::fake_cloud
