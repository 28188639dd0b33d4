#pragma once
// Certificates for the local HTTPS test server, made once per process with the `openssl`
// command in a temporary folder: a test CA, a server certificate it signs (subjectAltName
// IP:127.0.0.1, DNS:localhost) and a self-signed certificate that no one trusts.

#include <QString>

namespace vexa::test {

struct TestCertificates
{
    QString ca_pem; // file: the test CA certificate
    QString server_pem; // file: server certificate signed by the test CA
    QString server_key; // file: its private key
    QString self_pem; // file: self-signed server certificate
    QString self_key; // file: its private key
    QString error; // non-empty when the certificates could not be made
};

const TestCertificates &test_certificates();

} // namespace vexa::test
