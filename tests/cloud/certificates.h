#pragma once
// The local cloud's TLS identity, kept in its state folder: a CA certificate (ca.pem) that
// clients trust, and a server certificate it signed (server.pem, subjectAltName
// IP:127.0.0.1 and DNS:localhost) with its private key (server.key, readable by the owner
// only). They are made with the `openssl` command on the first start and reused later, as
// long as they still load, match, chain and have time left; otherwise all three are made
// anew. The CA's private key is thrown away once it has signed, so the CA vouches for this
// one server certificate and nothing else.

#include <QString>

#include <optional>

namespace vexa::fake_cloud {

struct CertificateFiles
{
    QString ca_pem;
    QString server_pem;
    QString server_key;
    bool generated = false; // made on this start rather than reused
};

// The certificate files in `state_dir`, made when missing or unusable. On failure returns
// nothing and puts the reason into `error`.
std::optional<CertificateFiles> ensure_certificates(const QString &state_dir, QString &error);

// Empty when the three files form a usable identity for 127.0.0.1, else why not.
QString check_certificates(const CertificateFiles &files);

} // namespace vexa::fake_cloud
