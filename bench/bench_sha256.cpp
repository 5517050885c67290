// SHA-256 throughput of the candidates for digesting package files as they stream in:
// OpenSSL's libcrypto (what the launcher uses), libsodium, and Qt's own.
#include "Sha256.h"

#include <QCryptographicHash>
#include <QElapsedTimer>

#include <sodium.h>

#include <cstdio>
#include <functional>

namespace
{

// MB/s over `rounds` passes of `data` in 64 KiB pieces, as the socket hands them over.
double throughput(const QByteArray& data, const std::function<void(const char*, qint64)>& add,
                  int rounds)
{
    QElapsedTimer clock;
    clock.start();
    for (int r = 0; r < rounds; ++r)
        for (qsizetype at = 0; at < data.size(); at += 65536)
            add(data.constData() + at, std::min<qsizetype>(65536, data.size() - at));
    return double(data.size()) * rounds / (1024 * 1024) / (double(clock.nsecsElapsed()) / 1e9);
}

} // namespace

int main()
{
    if (sodium_init() < 0)
        return 1;
    QByteArray data(64 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 2654435761u >> 24);
    const int rounds = 4;
    TSha256 openssl;
    QCryptographicHash qt(QCryptographicHash::Sha256);
    crypto_hash_sha256_state sodium;
    crypto_hash_sha256_init(&sodium);
    const double o = throughput(
        data, [&](const char* p, qint64 n) { openssl.add(p, n); }, rounds);
    const double s = throughput(
        data,
        [&](const char* p, qint64 n) {
            crypto_hash_sha256_update(&sodium, reinterpret_cast<const unsigned char*>(p),
                                      quint64(n));
        },
        rounds);
    const double q = throughput(
        data, [&](const char* p, qint64 n) { qt.addData(QByteArrayView(p, n)); }, rounds);
    std::printf("sha256 MB/s: openssl %.0f, libsodium %.0f, qt %.0f\n", o, s, q);
    return openssl.result().isEmpty() ? 1 : 0;
}
