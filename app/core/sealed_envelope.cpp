#include "app/core/sealed_envelope.h"

#include "app/core/large_buffer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace korva::envelope {

namespace {

constexpr const char *kMembers[] = {"formatVersion", "kdf",  "memoryKiB", "iterations", "parallelism",
                                    "cipher",        "salt", "nonce",     "ciphertext", "mac"};

[[noreturn]] void raise(const ReadRules &rules, const QString &message)
{
    rules.raise(message);
    throw std::logic_error("envelope: the store's raise returned");
}

QByteArray encodeBase64(const QByteArray &bytes)
{
    QByteArray out = largeBuffer((bytes.size() + 2) / 3 * 4);
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                    reinterpret_cast<const unsigned char *>(bytes.constData()), static_cast<int>(bytes.size()));
    return out;
}

QByteArray member(const QJsonObject &object, const char *name, const ReadRules &rules)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isString())
        raise(rules, rules.messages.invalid);
    auto bytes = decodeBase64Strict(value.toString().toLatin1());
    if (!bytes)
        raise(rules, rules.messages.invalid);
    return std::move(*bytes);
}

// Whether the bytes could change meaning inside a JSON text: an escape, a control character or
// anything beyond ASCII. Eight bytes at a time; this runs over megabytes of ciphertext.
bool plainAscii(QByteArrayView text)
{
    constexpr quint64 ones = ~quint64(0) / 255, highs = ones * 128;
    const char *p = text.data();
    const char *end = p + text.size();
    for (; end - p >= 8; p += 8) {
        quint64 w;
        std::memcpy(&w, p, 8);
        const quint64 slash = w ^ (ones * '\\');
        if ((w & highs) || ((w - ones * 0x20) & ~w & highs) || ((slash - ones) & ~slash & highs))
            return false;
    }
    for (; p < end; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x80 || *p == '\\')
            return false;
    return true;
}

// An envelope exactly as `write` makes it, read where the writer puts each member; nothing for any
// other text, and for members that are not plain Base64, so that the JSON reader decides those.
std::optional<Parts> readAsWritten(QByteArray &bytes, const ReadRules &rules)
{
    const QByteArray head = R"({"formatVersion":1,"kdf":"argon2id","memoryKiB":)" +
                            QByteArray::number(rules.kdf.memoryKiB) + R"(,"iterations":)" +
                            QByteArray::number(rules.kdf.iterations) + R"(,"parallelism":)" +
                            QByteArray::number(rules.kdf.parallelism) + R"(,"cipher":"aes-256-gcm","salt":")";
    const QByteArrayView file(bytes);
    if (!file.startsWith(head))
        return std::nullopt;
    qsizetype at = head.size();
    auto text = [&](QByteArrayView next) -> std::optional<QByteArrayView> {
        const qsizetype end = file.indexOf('"', at);
        if (end < 0 || !file.sliced(end).startsWith(next))
            return std::nullopt;
        const QByteArrayView member = file.sliced(at, end - at);
        at = end + next.size();
        return member;
    };
    const auto salt = text(R"(","nonce":")");
    const auto nonce = salt ? text(R"(","ciphertext":")") : std::nullopt;
    const auto ciphertext = nonce ? text(R"(","mac":")") : std::nullopt;
    const auto mac = ciphertext ? text(R"("})") : std::nullopt;
    if (!mac || at != file.size() || !plainAscii(*ciphertext))
        return std::nullopt;
    auto saltBytes = decodeBase64Strict(*salt);
    auto nonceBytes = decodeBase64Strict(*nonce);
    auto tagBytes = decodeBase64Strict(*mac);
    if (!saltBytes || !nonceBytes || !tagBytes)
        return std::nullopt;
    // The ciphertext text is cut out of the file's own buffer: megabytes not copied.
    const qsizetype from = ciphertext->data() - bytes.constData();
    const qsizetype length = ciphertext->size();
    QByteArray cut = std::move(bytes);
    cut.truncate(from + length);
    cut.remove(0, from);
    return Parts{std::move(*saltBytes), std::move(*nonceBytes), std::move(*tagBytes), std::move(cut)};
}

} // namespace

bool meetsRule(const QString &password, const PasswordRule &rule)
{
    qsizetype characters = password.size();
    if (rule.counting == Counting::CodePoints) {
        characters = 0;
        for (qsizetype i = 0; i < password.size(); ++i) {
            if (password.at(i).isHighSurrogate() && i + 1 < password.size() && password.at(i + 1).isLowSurrogate())
                ++i;
            ++characters;
        }
    }
    QByteArray utf8 = password.toUtf8();
    const qsizetype bytes = utf8.size();
    crypto::cleanse(utf8);
    return characters >= rule.minimumCharacters && bytes <= rule.maximumUtf8Bytes;
}

std::optional<QByteArray> decodeBase64Strict(QByteArrayView text)
{
    static const auto alphabet = [] {
        std::array<qint8, 256> table{};
        table.fill(-1);
        const char *chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(chars[i])] = static_cast<qint8>(i);
        return table;
    }();
    const qsizetype size = text.size();
    if (size % 4 != 0 || size > (std::numeric_limits<int>::max() / 4) * 3)
        return std::nullopt;
    if (size == 0)
        return QByteArray();
    const qsizetype pad = text[size - 1] == '=' ? (text[size - 2] == '=' ? 2 : 1) : 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (qsizetype i = 0; i < size - pad; ++i)
        if (alphabet[bytes[i]] < 0)
            return std::nullopt;
    const int last = alphabet[bytes[size - pad - 1]];
    if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xF) != 0))
        return std::nullopt;
    QByteArray out = largeBuffer(size / 4 * 3);
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, static_cast<int>(size));
    if (written != out.size())
        return std::nullopt;
    out.chop(pad);
    return out;
}

// The envelope is only read here, never written back, so member order does not matter and Qt's
// parser may be used: it reads the multi-megabyte ciphertext text several times faster.
Parts read(QByteArray bytes, const ReadRules &rules)
{
    if (auto parts = readAsWritten(bytes, rules)) {
        if (parts->salt.size() != rules.kdf.saltSize || parts->nonce.size() != crypto::kNonceSize ||
            parts->tag.size() != crypto::kTagSize)
            raise(rules, rules.messages.invalid);
        return std::move(*parts);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        raise(rules, rules.messages.unreadable);
    const QJsonObject object = document.object();
    auto number = [&](const char *name, double expected) {
        const QJsonValue value = object.value(QLatin1String(name));
        return value.isDouble() && value.toDouble() == expected;
    };
    auto text = [&](const char *name, const char *expected) {
        const QJsonValue value = object.value(QLatin1String(name));
        return value.isString() && value.toString() == QLatin1String(expected);
    };
    bool exact = !rules.exactMembers || object.size() == qsizetype(std::size(kMembers));
    for (const char *name : kMembers)
        exact = exact && (!rules.exactMembers || object.contains(QLatin1String(name)));
    if (!exact || !number("formatVersion", 1) || !text("kdf", "argon2id") ||
        !number("memoryKiB", rules.kdf.memoryKiB) || !number("iterations", rules.kdf.iterations) ||
        !number("parallelism", rules.kdf.parallelism) || !text("cipher", "aes-256-gcm"))
        raise(rules, rules.messages.unsupported);

    Parts parts;
    parts.salt = member(object, "salt", rules);
    parts.nonce = member(object, "nonce", rules);
    parts.tag = member(object, "mac", rules);
    const QJsonValue ciphertext = object.value(QLatin1String("ciphertext"));
    if (!ciphertext.isString())
        raise(rules, rules.messages.invalid);
    parts.ciphertextText = ciphertext.toString().toLatin1();
    if (parts.salt.size() != rules.kdf.saltSize || parts.nonce.size() != crypto::kNonceSize ||
        parts.tag.size() != crypto::kTagSize)
        raise(rules, rules.messages.invalid);
    return parts;
}

QByteArray ciphertext(const Parts &parts, const ReadRules &rules)
{
    auto bytes = decodeBase64Strict(parts.ciphertextText);
    if (!bytes)
        raise(rules, rules.messages.invalid);
    return std::move(*bytes);
}

QByteArray write(const Kdf &kdf, const QByteArray &salt, const QByteArray &nonce, const crypto::Sealed &sealed)
{
    QByteArray out;
    writeInto(out, kdf, salt, nonce, sealed);
    return out;
}

void writeInto(QByteArray &out, const Kdf &kdf, const QByteArray &salt, const QByteArray &nonce,
               const crypto::Sealed &sealed)
{
    const qsizetype encodedSize = (sealed.ciphertext.size() + 2) / 3 * 4;
    if (!out.isDetached() || out.capacity() < encodedSize + 256)
        out = largeBuffer(0, encodedSize + encodedSize / 8 + 256);
    out.resize(0);
    out += R"({"formatVersion":1,"kdf":"argon2id","memoryKiB":)";
    out += QByteArray::number(kdf.memoryKiB);
    out += R"(,"iterations":)";
    out += QByteArray::number(kdf.iterations);
    out += R"(,"parallelism":)";
    out += QByteArray::number(kdf.parallelism);
    out += R"(,"cipher":"aes-256-gcm","salt":")";
    out += encodeBase64(salt);
    out += R"(","nonce":")";
    out += encodeBase64(nonce);
    out += R"(","ciphertext":")";
    // Encoded in place: megabytes of ciphertext are neither copied nor faulted in twice.
    const qsizetype at = out.size();
    out.resize(at + encodedSize);
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data() + at),
                    reinterpret_cast<const unsigned char *>(sealed.ciphertext.constData()),
                    static_cast<int>(sealed.ciphertext.size()));
    out += R"(","mac":")";
    out += encodeBase64(sealed.tag);
    out += R"("})";
}

QCoro::Task<QByteArray> deriveKey(Kdf kdf, QString password, QByteArray salt)
{
    QByteArray utf8 = password.toUtf8();
    crypto::cleanse(password);
    // argon2idInBackground hands the worker a copy of its own and wipes this one.
    auto derivation = crypto::argon2idInBackground(std::move(utf8), std::move(salt), kdf.memoryKiB, kdf.iterations,
                                                   kdf.parallelism, crypto::kKeySize);
    QByteArray key = co_await derivation;
    co_return key;
}

} // namespace korva::envelope
