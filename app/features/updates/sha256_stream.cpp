/*
 * Wraps an OpenSSL digest context so that data added in pieces yields one SHA-256 digest, with a
 * failed OpenSSL call reported as std::runtime_error.
 */
#include "app/features/updates/sha256_stream.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace korva::updates {

void Sha256Stream::Free::operator()(evp_md_ctx_st *ctx) const
{
    EVP_MD_CTX_free(ctx);
}

Sha256Stream::Sha256Stream() : _ctx(EVP_MD_CTX_new())
{
    if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(const char *data, qsizetype size)
{
    if (size > 0 && EVP_DigestUpdate(_ctx.get(), data, static_cast<std::size_t>(size)) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

QByteArray Sha256Stream::finish()
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    // The second call restarts the context, so the object can hash another stream; `length` comes
    // back as 32, to which the 64-byte buffer is then cut.
    if (EVP_DigestFinal_ex(_ctx.get(), reinterpret_cast<unsigned char *>(digest.data()), &length) != 1 ||
        EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 final failed");
    digest.truncate(static_cast<qsizetype>(length));
    return digest;
}

} // namespace korva::updates
