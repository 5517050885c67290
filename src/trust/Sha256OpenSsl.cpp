// SHA-256 on OpenSSL's libcrypto, the fastest SHA-256 on this platform.
#include "Sha256.h"

#include <openssl/evp.h>

struct TSha256::TState {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~TState() { EVP_MD_CTX_free(context); }
};

TSha256::TSha256() : FState(std::make_unique<TState>())
{
    EVP_DigestInit_ex(FState->context, EVP_sha256(), nullptr);
}

TSha256::~TSha256() = default;

// The test drops empty input and also a negative size, which the cast to size_t would turn into a
// huge one.
void TSha256::add(const char* data, qint64 size)
{
    if (size > 0)
        EVP_DigestUpdate(FState->context, data, size_t(size));
}

QByteArray TSha256::result()
{
    QByteArray digest(32, '\0');
    unsigned int length = 0;
    EVP_DigestFinal_ex(FState->context, reinterpret_cast<unsigned char*>(digest.data()), &length);
    // A finalised context takes no more data until it is initialised again, so this readies it for
    // the next add.
    EVP_DigestInit_ex(FState->context, EVP_sha256(), nullptr);
    return digest;
}
