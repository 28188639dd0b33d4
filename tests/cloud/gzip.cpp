/*
 * Compresses a whole buffer into one gzip member in memory with a single zlib deflate call.
 */
#include "cloud/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace vexa::fake_cloud {

QByteArray gzip_compress(const QByteArray &data)
{
    constexpr int GZIP_WINDOW_BITS = 15 + 16; // 15-bit window, gzip wrapper
    constexpr int MEMORY_LEVEL = 8;
    z_stream stream {};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
            Z_DEFAULT_STRATEGY)
        != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound() gives the worst-case size for these settings, so one Z_FINISH call has room
    // to complete and no output loop is needed.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))),
        Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const auto written = static_cast<qsizetype>(stream.total_out);
    // Freed before rc is checked, so the failing path releases zlib's state as well.
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.truncate(written);
    return out;
}

} // namespace vexa::fake_cloud
