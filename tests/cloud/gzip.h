#pragma once
// gzip compression (RFC 1952) for the test server's "Content-Encoding: gzip" answers.

#include <QByteArray>

namespace vexa::fake_cloud {

QByteArray gzip_compress(const QByteArray &data);

} // namespace vexa::fake_cloud
