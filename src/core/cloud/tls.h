#pragma once
// The TLS configuration of cloud requests: Qt's default, whose system CA store is loaded on
// demand during a handshake, with peer verification; with an extra CA file (the settings'
// "ca_file"), the system store read at once and the file's certificates added to it. Qt reuses
// a connection with the TLS settings of its first request, so every request made with one extra
// CA file is given the same configuration, built once. Tested by tst_settings and, through the
// client, by every test against the local HTTPS test cloud (which trusts its CA this way).

#include <QSslConfiguration>
#include <QString>

namespace vexa {

// The configuration for `ca_file` (empty: none), built anew.
QSslConfiguration tls_configuration_for(const QString &ca_file);

// The configuration of every request made with `ca_file`: built by the first request that
// needs it, on that request's thread, so that no certificate is read before the window is
// shown, and kept for the process. Thread-safe.
QSslConfiguration request_tls_configuration(const QString &ca_file);

} // namespace vexa
