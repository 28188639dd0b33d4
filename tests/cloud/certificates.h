#pragma once
// The local cloud's TLS identities, made with the `openssl` command: a CA certificate that
// clients trust and a server certificate it signs (subjectAltName IP:127.0.0.1 and
// DNS:localhost). Two sets are built from the same steps:
//   - the vexa-fake-cloud program keeps one in its state folder (ca.pem, server.pem and
//     server.key, readable by the owner only), made on the first start and reused later as
//     long as the files still load, match, chain and have time left; otherwise all three are
//     made anew. The CA's private key is thrown away once it has signed, so the CA vouches
//     for this one server certificate and nothing else.
//   - the tests get one per process in a temporary folder, plus a self-signed server
//     certificate that no one trusts.

#include <QSslConfiguration>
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

struct TestCertificates
{
    QString ca_pem; // file: the CA certificate
    QString server_pem; // file: server certificate signed by the CA
    QString server_key; // file: its private key
    QString self_pem; // file: self-signed server certificate
    QString self_key; // file: its private key
    QString error; // non-empty when the certificates could not be made
};

// The tests' set, made on the first call; the folder goes when the process ends.
const TestCertificates &test_certificates();

// A server's TLS configuration (TLS 1.2 or later) from its certificate and key files. On
// failure returns nothing and puts the reason into `error`.
std::optional<QSslConfiguration> server_tls(
    const QString &certificate_pem, const QString &key_pem, QString &error);

} // namespace vexa::fake_cloud
