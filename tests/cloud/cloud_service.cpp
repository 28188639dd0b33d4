/*
 * Answers the requests of the local cloud without touching the network: handle picks a method by
 * path and each returns a finished response. A client first reads the manifest, then asks for the
 * download address of a key, then fetches the image from that address. The first two steps need
 * the bearer secret, the third only the signature in the address. The fault settings and request
 * counters are shared by all paths, and the control path changes the former and reports both. The
 * base URL has to be set before download addresses are handed out.
 */
#include "cloud/cloud_service.h"

#include "cloud/log.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

namespace vexa::fake_cloud {

namespace {

using nlohmann::ordered_json;

QByteArray dump(const ordered_json &j)
{
    // Indents by two blanks and leaves non-ASCII text as UTF-8 instead of escaping it.
    return QByteArray::fromStdString(j.dump(2, ' ', false));
}

HttpResponse json_error(int status, const QString &message)
{
    ordered_json j = ordered_json::object();
    j["error"] = reason_phrase(status).toStdString();
    j["message"] = message.toStdString();
    return HttpResponse::json(status, dump(j));
}

HttpResponse unauthorized()
{
    HttpResponse r = json_error(401, QStringLiteral("missing or wrong bearer secret"));
    // HTTP requires a 401 answer to name the scheme it expects.
    r.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer")));
    return r;
}

// Object storage answers errors the way such services do: a small XML document.
HttpResponse storage_error(int status, const char *code, const char *message)
{
    HttpResponse r;
    r.status = status;
    r.content_type = "application/xml";
    r.body = QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>") + code
        + "</Code>\n  <Message>" + message + "</Message>\n</Error>\n";
    return r;
}

// Each path segment percent-encoded, the slashes kept.
QString encode_key(const QString &key)
{
    QStringList parts;
    // Encoding the key as a whole would turn its slashes into %2F. "a b/c.bin" becomes
    // "a%20b/c.bin".
    for (const QString &segment : key.split(QLatin1Char('/')))
        parts << QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return parts.join(QLatin1Char('/'));
}

} // namespace

// The catalogue is kept by reference and has to outlive the service.
CloudService::CloudService(const Catalogue &catalogue, QByteArray secret, Faults faults)
    : _catalogue(catalogue)
    , _authorization("Bearer " + secret)
    , _faults(std::move(faults))
{ }

HttpResponse CloudService::handle(const HttpRequest &request)
{
    if (request.path == MANIFEST_PATH)
        return manifest(request);
    if (request.path == DOWNLOAD_PATH)
        return download(request);
    // The one path matched by prefix: what follows "/oss/" is the key. The others must match
    // exactly.
    if (request.path.startsWith(OSS_PREFIX))
        return oss(request, request.path.mid(OSS_PREFIX.size()));
    if (request.path == CONTROL_PATH)
        return control(request);
    return json_error(404, QStringLiteral("no such endpoint"));
}

std::optional<HttpResponse> CloudService::fault(Endpoint endpoint) const
{
    // A hang wins when both faults are switched on for an endpoint.
    if (_faults.hangs(endpoint))
        return HttpResponse::silent();
    const int status = _faults.status_of(endpoint);
    if (status == NO_STATUS_FAULT)
        return std::nullopt;
    if (endpoint == Endpoint::Oss)
        return storage_error(status, "ServiceFault", "Switched on by the fault settings.");
    return json_error(status, QStringLiteral("switched on by the fault settings"));
}

bool CloudService::authorized(const HttpRequest &request) const
{
    return constant_time_equal(request.header("authorization"), _authorization);
}

HttpResponse CloudService::manifest(const HttpRequest &request)
{
    // Counted before the faults and the secret are looked at, so hung, failed and refused requests
    // show up in the numbers too.
    count(Endpoint::Manifest);
    if (auto f = fault(Endpoint::Manifest))
        return *f;
    if (!authorized(request))
        return unauthorized();
    // The list is read anew for each request, so a change made through the control path shows in
    // the next manifest.
    return HttpResponse::json(200, _catalogue.manifest(_faults.bad_md5));
}

HttpResponse CloudService::download(const HttpRequest &request)
{
    count(Endpoint::Download);
    if (auto f = fault(Endpoint::Download))
        return *f;
    if (!authorized(request))
        return unauthorized();
    // Fully decoded, so that a key sent with %2F compares equal to the plain key in the catalogue.
    const QString key = request.query.queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded);
    if (key.isEmpty())
        return json_error(400, QStringLiteral("the query parameter \"key\" is required"));
    if (!_catalogue.find_key(key))
        return json_error(404, QStringLiteral("no such key"));
    // An absolute time fixed when the address is issued: at second 1000 with a lifetime of 60 it
    // is 1060. Changing the lifetime later does not alter addresses already handed out.
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + _faults.url_lifetime_s;
    ordered_json j = ordered_json::object();
    // The path carries the encoded key, while the presigner gets the plain one.
    j["url"] = (_base_url + OSS_PREFIX + encode_key(key) + QLatin1Char('?')
        + _presigner.query(key, expires))
                   .toStdString();
    j["expires"] = expires;
    return HttpResponse::json(200, dump(j));
}

HttpResponse CloudService::oss(const HttpRequest &request, const QString &key)
{
    count(Endpoint::Oss);
    if (auto f = fault(Endpoint::Oss))
        return *f;
    // The signature is judged before the catalogue is searched, so an unsigned request for an
    // unknown key gets 403 and not 404.
    switch (_presigner.verify(key, request.query, QDateTime::currentSecsSinceEpoch())) {
    case Presigner::Verdict::Missing:
        return storage_error(403, "AccessDenied", "Anonymous access is forbidden.");
    case Presigner::Verdict::BadSignature:
        return storage_error(403, "SignatureDoesNotMatch",
            "The request signature does not match the calculated signature.");
    case Presigner::Verdict::Expired:
        return storage_error(403, "AccessDenied", "Request has expired.");
    case Presigner::Verdict::Valid:
        break;
    }
    const FirmwareImage *image = _catalogue.find_key(key);
    if (!image)
        return storage_error(404, "NoSuchKey", "The specified key does not exist.");
    HttpResponse r;
    r.content_type = "application/octet-stream";
    r.body = image->bytes;
    // The digest of the image as stored, in upper case and quotes; versions listed in bad_md5 keep
    // it here, since only the manifest is altered.
    r.headers.append(qMakePair(QByteArray("ETag"), '"' + image->md5.toUpper().toLatin1() + '"'));
    return r;
}

HttpResponse CloudService::control(const HttpRequest &request)
{
    // Neither faults nor counting apply here, so a server whose endpoints all hang can still be
    // reset.
    if (!authorized(request))
        return unauthorized();
    // On an error the settings stay as they were. An empty query changes nothing and simply reads
    // the state.
    const QString error = apply_control(_faults, request.query, _catalogue.versions());
    if (!error.isEmpty())
        return json_error(400, error);
    if (!request.query.isEmpty())
        qCInfo(lcFakeCloud, "faults now %s", to_json(_faults).dump().c_str());
    ordered_json j = ordered_json::object();
    j["faults"] = to_json(_faults);
    ordered_json requests = ordered_json::object();
    for (const Endpoint e : ENDPOINTS)
        requests[endpoint_name(e).toStdString()] = _requests[static_cast<std::size_t>(e)];
    j["requests"] = requests;
    return HttpResponse::json(200, dump(j));
}

} // namespace vexa::fake_cloud
