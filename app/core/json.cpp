/*
 * Converts between JSON text and values: malformed text gives nullopt, and badly encoded strings
 * are printed with replacement characters instead of throwing. Values holding secrets take a
 * second path, where dumpSecret prints through an output that wipes each buffer it outgrows and
 * secretUtf8 wipes its intermediate copy. What those two return still holds the secret, so wiping
 * it is left to the caller, as is calling wipe on the value itself.
 */
#include "app/core/secret_json.h"

#include "app/core/primitives.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

namespace korva::json {

std::optional<Json> parse(const QByteArray &bytes)
{
    try {
        return Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const Json::exception &) {
        return std::nullopt;
    }
}

QByteArray dump(const Json &value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QByteArray dumpIndented(const Json &value, int indent)
{
    return QByteArray::fromStdString(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

namespace {

// Grows by copying into a larger buffer and wiping the old one, never by a plain reallocation.
class WipingOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit WipingOutput(QByteArray &out) : _out(out) {}

    void write_character(char c) override
    {
        _reserve(1);
        _out.append(c);
    }
    void write_characters(const char *s, std::size_t length) override
    {
        _reserve(static_cast<qsizetype>(length));
        _out.append(s, static_cast<qsizetype>(length));
    }

private:
    void _reserve(qsizetype more)
    {
        // With enough room the append stays in place; otherwise QByteArray would reallocate and
        // free the old block with the secret still in it.
        if (_out.size() + more <= _out.capacity())
            return;
        QByteArray bigger;
        // With capacity 1000, size 990 and 20 more this reserves max(2000, 1266) = 2000 bytes; the
        // first character into an empty buffer reserves 257.
        bigger.reserve(std::max(_out.capacity() * 2, _out.size() + more + 256));
        bigger.append(_out);
        OPENSSL_cleanse(_out.data(), static_cast<std::size_t>(_out.size()));
        _out = std::move(bigger);
    }

    QByteArray &_out;
};

} // namespace

QByteArray dumpSecret(const Json &value)
{
    using Serializer = nlohmann::detail::serializer<Json>;
    QByteArray out;
    // The serializer keeps a buffer of escaped text inside itself: it lives in storage wiped after use.
    alignas(Serializer) unsigned char storage[sizeof(Serializer)];
    auto *serializer =
        new (storage) Serializer(std::make_shared<WipingOutput>(out), ' ', Json::error_handler_t::replace);
    serializer->dump(value, false, false, 0);
    // Placement new needs the destructor called by hand, and before the wipe, which would
    // otherwise destroy members it still uses.
    serializer->~Serializer();
    OPENSSL_cleanse(storage, sizeof storage);
    return out;
}

std::string secretUtf8(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    std::string out(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return out;
}

// Recurses through arrays and object values, leaving each string empty; member names and numbers
// keep their contents.
void wipe(Json &value)
{
    if (value.is_string()) {
        primitives::cleanse(value.get_ref<std::string &>());
    } else if (value.is_structured()) {
        for (Json &child : value)
            wipe(child);
    }
}

std::optional<QString> stringMember(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return qstr(it->get_ref<const std::string &>());
}

} // namespace korva::json
