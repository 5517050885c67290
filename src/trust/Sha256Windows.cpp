// SHA-256 on Windows' own cryptography (CNG), which uses the processor's SHA instructions
// where it has them.
#include "Sha256.h"

#include <windows.h>

#include <bcrypt.h>

namespace
{

BCRYPT_ALG_HANDLE sha256Provider()
{
    // Opened once, on first use, and shared by every hash; initialisation of a local static is
    // thread-safe. The handle stays open until the process ends.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(
                ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            qFatal("SHA-256 is not available from the system's cryptography");
        return handle;
    }();
    return provider;
}

BCRYPT_HASH_HANDLE newHash()
{
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With no buffer given for the hash object, CNG allocates it and frees it when the hash is
    // destroyed.
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0)))
        qFatal("Cannot start a SHA-256 hash");
    return hash;
}

} // namespace

struct TSha256::TState {
    BCRYPT_HASH_HANDLE hash = newHash();
    ~TState() { ::BCryptDestroyHash(hash); }
};

TSha256::TSha256() : FState(std::make_unique<TState>()) {}

TSha256::~TSha256() = default;

void TSha256::add(const char* data, qint64 size)
{
    while (size > 0) {
        // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB is
        // hashed as 1, 1 and 0.5.
        const ULONG piece = ULONG(std::min<qint64>(size, 1 << 30));
        ::BCryptHashData(FState->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), piece, 0);
        data += piece;
        size -= piece;
    }
}

QByteArray TSha256::result()
{
    QByteArray digest(32, '\0');
    ::BCryptFinishHash(FState->hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0);
    ::BCryptDestroyHash(FState->hash);
    // A finished hash created without the reusable flag accepts no more data, so a new one takes
    // its place.
    FState->hash = newHash();
    return digest;
}
