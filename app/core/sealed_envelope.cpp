#include "app/core/sealed_envelope.h"

#include "app/core/cancelled_by_lock.h"
#include "app/core/files.h"
#include "app/core/large_buffer.h"
#include "app/core/worker.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>

#include <array>
#include <bit>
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

QByteArray writtenHead(const Kdf &kdf)
{
    return R"({"formatVersion":1,"kdf":"argon2id","memoryKiB":)" + QByteArray::number(kdf.memoryKiB) +
           R"(,"iterations":)" + QByteArray::number(kdf.iterations) + R"(,"parallelism":)" +
           QByteArray::number(kdf.parallelism) + R"(,"cipher":"aes-256-gcm","salt":")";
}

// An envelope exactly as `write` makes it, read where the writer puts each member: salt, nonce and
// mac decoded and of their sizes, and where the ciphertext text stands (not yet checked). Nothing
// for any other text, so that the JSON reader decides it.
std::optional<Parts> splitAsWritten(QByteArrayView file, const ReadRules &rules)
{
    const QByteArray head = writtenHead(rules.kdf);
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
    if (!mac || at != file.size())
        return std::nullopt;
    auto saltBytes = decodeBase64Strict(*salt);
    auto nonceBytes = decodeBase64Strict(*nonce);
    auto tagBytes = decodeBase64Strict(*mac);
    if (!saltBytes || !nonceBytes || !tagBytes || saltBytes->size() != rules.kdf.saltSize ||
        nonceBytes->size() != crypto::kNonceSize || tagBytes->size() != crypto::kTagSize)
        return std::nullopt;
    Parts parts{std::move(*saltBytes), std::move(*nonceBytes), std::move(*tagBytes), {}};
    parts.ciphertextFrom = ciphertext->data() - file.data();
    parts.ciphertextSize = ciphertext->size();
    return parts;
}

// The same over the file's own bytes, the ciphertext text cut out of their buffer: megabytes not
// copied. Members that are not plain text are left to the JSON reader.
std::optional<Parts> readAsWritten(QByteArray &bytes, const ReadRules &rules)
{
    std::optional<Parts> parts = splitAsWritten(bytes, rules);
    if (!parts || !plainAscii(QByteArrayView(bytes).sliced(parts->ciphertextFrom, parts->ciphertextSize)))
        return std::nullopt;
    QByteArray cut = std::move(bytes);
    cut.truncate(parts->ciphertextFrom + parts->ciphertextSize);
    cut.remove(0, parts->ciphertextFrom);
    parts->ciphertextText = std::move(cut);
    return parts;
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

namespace {

// Four tables whose entries, OR-ed for a group of four characters, give the group's three bytes in
// memory order; any character outside the alphabet sets a bit no valid group sets. One pass both
// checks and decodes.
constexpr quint32 kBadGroup = 0x01000000;

struct DecodeTables {
    std::array<quint32, 256> d0{}, d1{}, d2{}, d3{};
    DecodeTables()
    {
        d0.fill(kBadGroup);
        d1.fill(kBadGroup);
        d2.fill(kBadGroup);
        d3.fill(kBadGroup);
        const char *chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (quint32 v = 0; v < 64; ++v) {
            const auto c = static_cast<unsigned char>(chars[v]);
            d0[c] = v << 2;
            d1[c] = (v >> 4) | ((v & 0x0F) << 12);
            d2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
            d3[c] = v << 16;
        }
    }
};

// Decodes whole groups without padding; false at the first character outside the alphabet. Writes
// one byte beyond the last group's three, which the caller has room for.
bool decodeGroups(const unsigned char *in, qsizetype groups, char *out)
{
    static const DecodeTables t;
    static_assert(std::endian::native == std::endian::little);
    for (qsizetype i = 0; i < groups; ++i, in += 4, out += 3) {
        const quint32 x = t.d0[in[0]] | t.d1[in[1]] | t.d2[in[2]] | t.d3[in[3]];
        if (x & kBadGroup)
            return false;
        std::memcpy(out, &x, 4);
    }
    return true;
}

int alphabetValue(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::optional<QByteArray> decodeBase64Strict(QByteArrayView text)
{
    const qsizetype size = text.size();
    if (size % 4 != 0 || size > (std::numeric_limits<int>::max() / 4) * 3)
        return std::nullopt;
    if (size == 0)
        return QByteArray();
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const qsizetype pad = bytes[size - 1] == '=' ? (bytes[size - 2] == '=' ? 2 : 1) : 0;
    const qsizetype whole = size / 4 - (pad ? 1 : 0);
    QByteArray out = largeBuffer(size / 4 * 3, 1);
    if (!decodeGroups(bytes, whole, out.data()))
        return std::nullopt;
    if (pad) {
        // The last group: two or three characters, then the padding, with no stray bits.
        const unsigned char *last = bytes + size - 4;
        int v[3] = {0, 0, 0};
        for (int i = 0; i < 4 - pad; ++i)
            if ((v[i] = alphabetValue(last[i])) < 0)
                return std::nullopt;
        if ((pad == 1 && (v[2] & 0x3) != 0) || (pad == 2 && (v[1] & 0xF) != 0))
            return std::nullopt;
        char *o = out.data() + whole * 3;
        o[0] = static_cast<char>(v[0] << 2 | v[1] >> 4);
        o[1] = static_cast<char>((v[1] & 0xF) << 4 | v[2] >> 2);
        out.chop(pad);
    }
    return out;
}

namespace {

// Strict Base64 text standing at `from` in the buffer, decoded to the buffer's start; the buffer keeps
// its capacity. False, the buffer's contents spoilt, for text that is not strict Base64.
bool decodeBase64StrictInPlace(QByteArray &buffer, qsizetype from, qsizetype size)
{
    if (from < 0 || size < 0 || from + size > buffer.size() || size % 4 != 0 ||
        size > (std::numeric_limits<int>::max() / 4) * 3)
        return false;
    if (size == 0) {
        buffer.resize(0);
        return true;
    }
    // Each group's three bytes (and the one spare byte written after them) land at or before the
    // group's own characters, which are read first.
    const auto *in = reinterpret_cast<const unsigned char *>(buffer.data() + from);
    const qsizetype pad = in[size - 1] == '=' ? (in[size - 2] == '=' ? 2 : 1) : 0;
    const qsizetype whole = size / 4 - (pad ? 1 : 0);
    char *out = buffer.data();
    if (!decodeGroups(in, whole, out))
        return false;
    qsizetype decoded = whole * 3;
    if (pad) {
        const unsigned char *last = in + size - 4;
        int v[3] = {0, 0, 0};
        for (int i = 0; i < 4 - pad; ++i)
            if ((v[i] = alphabetValue(last[i])) < 0)
                return false;
        if ((pad == 1 && (v[2] & 0x3) != 0) || (pad == 2 && (v[1] & 0xF) != 0))
            return false;
        out[decoded] = static_cast<char>(v[0] << 2 | v[1] >> 4);
        out[decoded + 1] = static_cast<char>((v[1] & 0xF) << 4 | v[2] >> 2);
        decoded += 3 - pad;
    }
    buffer.resize(decoded);
    return true;
}

} // namespace

std::optional<QByteArray> saltAsWritten(QByteArrayView head, const Kdf &kdf)
{
    const QByteArray prefix = writtenHead(kdf);
    if (!head.startsWith(prefix))
        return std::nullopt;
    const qsizetype end = head.indexOf('"', prefix.size());
    if (end < 0 || !head.sliced(end).startsWith(R"(","nonce":")"))
        return std::nullopt;
    auto salt = decodeBase64Strict(head.sliced(prefix.size(), end - prefix.size()));
    if (!salt || salt->size() != kdf.saltSize)
        return std::nullopt;
    return salt;
}

std::optional<QByteArray> saltOfFile(const QString &path, const Kdf &kdf)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return saltAsWritten(file.read(512), kdf);
}

// Read, not mapped: a file cut short in place by another program while it is read would end a
// mapping's reader with a bus error, a read only with a short file (refused below). The read runs
// beside the key derivation, so its copy costs no waiting.
// The ciphertext is decoded in place, over the file's own buffer: the unlock of a large store used
// to fault in, zero and free a fresh buffer of many megabytes for it, and one more for the plaintext.
std::optional<std::pair<Parts, QByteArray>> readFileAsWritten(const QString &path, const ReadRules &rules)
{
    std::optional<QByteArray> bytes = files::readAll(path);
    if (!bytes || bytes->isEmpty())
        return std::nullopt;
    std::optional<Parts> parts = splitAsWritten(*bytes, rules);
    if (!parts || !decodeBase64StrictInPlace(*bytes, parts->ciphertextFrom, parts->ciphertextSize))
        return std::nullopt;
    return std::pair{std::move(*parts), std::move(*bytes)};
}

std::optional<std::pair<Parts, QByteArray>> readDecodedAsWritten(QByteArrayView file, const ReadRules &rules)
{
    std::optional<Parts> parts = splitAsWritten(file, rules);
    if (!parts)
        return std::nullopt;
    // Strict Base64 is plain ASCII, so the text needs no other check to mean what it says.
    auto ciphertext = decodeBase64Strict(file.sliced(parts->ciphertextFrom, parts->ciphertextSize));
    if (!ciphertext)
        return std::nullopt;
    return std::pair{std::move(*parts), std::move(*ciphertext)};
}

// The envelope is only read here, never written back, so member order does not matter and Qt's
// parser may be used: it reads the multi-megabyte ciphertext text several times faster.
Parts read(QByteArray bytes, const ReadRules &rules)
{
    if (auto parts = readAsWritten(bytes, rules))
        return std::move(*parts);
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

QCoro::Task<Unsealing> unsealFile(Kdf kdf, QString path, ReadRules rules, QString password,
                                  std::function<Parts()> readEnvelope, std::function<bool()> cancelled)
{
    const auto wipe = qScopeGuard([&password] { crypto::cleanse(password); });
    Unsealing out;
    std::optional<crypto::SecretBytes> key;
    if (const std::optional<QByteArray> salt = saltOfFile(path, kdf)) {
        // The derivation first: it is the longer of the two, and a pool thread takes a moment to wake.
        auto derivation = deriveKey(kdf, password, *salt);
        auto reading =
            worker::runOnPool(QThreadPool::globalInstance(), [path, rules] { return readFileAsWritten(path, rules); });
        key.emplace(co_await derivation);
        auto outcome = co_await reading;
        std::optional<std::pair<Parts, QByteArray>> read = worker::take(outcome);
        if (read) {
            out.parts = std::move(read->first);
            out.ciphertext = std::move(read->second);
        } else {
            // Anything else is read as before, for the same messages in the same order.
            out.parts = readEnvelope();
        }
        if (out.parts.salt != *salt) { // replaced between the two reads
            auto again = deriveKey(kdf, password, out.parts.salt);
            key.emplace(co_await again);
        }
        if (cancelled())
            throw CancelledByLock();
        if (!read)
            out.ciphertext = ciphertext(out.parts, rules);
    } else {
        out.parts = readEnvelope();
        // The ciphertext is decoded on the second core while the first derives the key; its failure
        // is still reported after the derivation, as for the other members.
        QFuture<std::optional<QByteArray>> decoding =
            QtConcurrent::run([text = out.parts.ciphertextText] { return decodeBase64Strict(text); });
        auto derivation = deriveKey(kdf, password, out.parts.salt);
        key.emplace(co_await derivation);
        std::optional<QByteArray> decoded = co_await decoding;
        if (cancelled())
            throw CancelledByLock();
        if (!decoded)
            raise(rules, rules.messages.invalid);
        out.ciphertext = std::move(*decoded);
    }
    out.parts.ciphertextText.clear();
    out.key = std::move(*key);
    co_return out;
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
