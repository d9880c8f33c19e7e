#pragma once

#include <QByteArray>

#include <memory>

struct evp_md_ctx_st;

namespace korva::updates {

// SHA-256 fed piece by piece, so a download is hashed as it streams and never held whole.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream &) = delete;
    Sha256Stream &operator=(const Sha256Stream &) = delete;

    void add(const char *data, qsizetype size);
    void add(const QByteArray &data) { add(data.constData(), data.size()); }
    // The digest (32 bytes); the stream starts over afterwards.
    QByteArray finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st *ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> _ctx;
};

} // namespace korva::updates
