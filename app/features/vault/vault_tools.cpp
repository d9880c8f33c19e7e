/*
 * Generates passwords, rates their strength, finds weak and repeated ones among vault items, and
 * turns Base32 keys into one-time codes. Nothing is remembered between calls; the only shared data
 * are constant tables. Generation takes its randomness from secureRandomBelow, for the characters
 * as well as for the final shuffle. A rating starts in bitsOf, becomes a level in estimateStrength
 * and then feeds isWeakPassword and vaultHealth. For codes, TotpConfig::parse checks the key and
 * its settings, and totpCode relies on those ranges when it turns a time into the counter for
 * hotpCode.
 */
#include "app/features/vault/vault_tools.h"

#include "app/core/crypto.h"

#include <QHash>
#include <QUrl>

#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace korva::vault {

namespace {

// The last four characters occur in none of the pools below, so the generator loses just O, 0, o,
// I, l and 1.
const QString kAmbiguous = QStringLiteral("O0oIl1|`'\"");

// Ties a switch of PasswordOptions to its characters through a member pointer, so generatePassword
// can loop over the classes instead of testing each flag by name.
struct Pool {
    bool PasswordOptions::*flag;
    const char16_t *characters;
};

// The order matters: generatePassword falls back on index 1, the lower-case letters, when no class
// is switched on.
constexpr Pool kPools[] = {
    {&PasswordOptions::upper, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {&PasswordOptions::lower, u"abcdefghijklmnopqrstuvwxyz"},
    {&PasswordOptions::digits, u"0123456789"},
    {&PasswordOptions::symbols, u"!@#$%^&*()-_=+[]{};:,.?/"},
};

// Without the ambiguous characters the pools hold 24, 24, 8 and 24 characters, so none of them
// becomes empty and pick can index each one.
QString cleanedPool(const char16_t *characters, bool avoidAmbiguous)
{
    QString pool = QString::fromUtf16(characters);
    if (avoidAmbiguous)
        pool.removeIf([](QChar c) { return kAmbiguous.contains(c); });
    return pool;
}

// The pool must not be empty: secureRandomBelow(0) answers 0, and at(0) has no character to return
// then.
QChar pick(const QString &pool)
{
    return pool.at(static_cast<qsizetype>(secureRandomBelow(static_cast<quint32>(pool.size()))));
}

// Entries must be in lower case, because estimateStrength looks up a lowered password and wants a
// match of the whole text. The longest have 11 units, the bound tested there, so a longer entry
// needs that bound raised with it.
const QStringList &commonPasswords()
{
    static const QStringList list{
        QStringLiteral("123456"),      QStringLiteral("12345678"),   QStringLiteral("123456789"),
        QStringLiteral("password"),    QStringLiteral("parola"),     QStringLiteral("sifre"),
        QStringLiteral("şifre"),       QStringLiteral("qwerty"),     QStringLiteral("111111"),
        QStringLiteral("000000"),      QStringLiteral("abc123"),     QStringLiteral("iloveyou"),
        QStringLiteral("admin"),       QStringLiteral("welcome"),    QStringLiteral("1234567890"),
        QStringLiteral("galatasaray"), QStringLiteral("fenerbahce"), QStringLiteral("besiktas"),
        QStringLiteral("trabzonspor")};
    return list;
}

// Looked for anywhere inside the lowered password, so "xQWERty" matches "qwer". They must stay in
// lower case for that.
const char16_t *const kSequences[] = {u"0123", u"1234", u"2345", u"3456", u"4567",
                                      u"5678", u"6789", u"abcd", u"qwer", u"asdf"};

// The four classes of the estimate, written out instead of regular expressions: the estimate runs
// over every login of the vault on each screen build.
bool isSmall(char16_t c)
{
    return (c >= u'a' && c <= u'z') || c == u'ç' || c == u'ğ' || c == u'ı' || c == u'ö' || c == u'ş' || c == u'ü';
}

bool isCapital(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || c == u'Ç' || c == u'Ğ' || c == u'İ' || c == u'Ö' || c == u'Ş' || c == u'Ü';
}

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// "." of a regular expression stops at line terminators.
bool isLineTerminator(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == u'\u2028' || c == u'\u2029';
}

// Any other name means SHA-1. The comparison is case-sensitive, which suits TotpConfig::parse, as
// it stores the name in upper case.
crypto::Hash hashFor(const QString &algorithm)
{
    if (algorithm == QLatin1String("SHA256"))
        return crypto::Hash::Sha256;
    if (algorithm == QLatin1String("SHA512"))
        return crypto::Hash::Sha512;
    return crypto::Hash::Sha1;
}

QString decodeQueryComponent(const QByteArray &encoded)
{
    QByteArray bytes = encoded;
    // Plus signs must become spaces before the percent decoding, or an encoded plus would be lost
    // too: "a+b%2Bc" gives "a b+c" in this order.
    bytes.replace('+', ' ');
    return QUrl::fromPercentEncoding(bytes);
}

// Query values by name, the last one winning when a name repeats.
QHash<QString, QString> queryValues(const QUrl &url)
{
    QHash<QString, QString> values;
    // The fully encoded form keeps an escaped "&" or "=" inside a value as %26 or %3D, so the
    // splitting below cuts at real separators only.
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    for (const QByteArray &pair : query.split('&')) {
        if (pair.isEmpty())
            continue;
        // Cutting at the first "=" leaves later ones in the value, such as the padding of a Base32
        // secret. A pair without "=" becomes a name with a null value.
        const qsizetype eq = pair.indexOf('=');
        const QString key = decodeQueryComponent(eq < 0 ? pair : pair.left(eq));
        const QString value = eq < 0 ? QString() : decodeQueryComponent(pair.mid(eq + 1));
        values.insert(key, value);
    }
    return values;
}

// Text that is not a number counts like a missing value: "digits=abc" yields the fallback, while
// "digits=9" yields 9 and is left to the caller's range check.
int intOr(const QHash<QString, QString> &values, const QString &key, int fallback)
{
    const auto it = values.constFind(key);
    if (it == values.cend())
        return fallback;
    bool ok = false;
    const int value = it->trimmed().toInt(&ok);
    return ok ? value : fallback;
}

// Rounds towards negative infinity, where C++ division rounds towards zero: -1 / 30 is 0 with
// remainder -1, the signs differ, and the result becomes -1. b must not be 0.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

PasswordOptions PasswordOptions::copyWith(const Change &change) const
{
    PasswordOptions next = *this;
    next.length = change.length.value_or(length);
    next.upper = change.upper.value_or(upper);
    next.lower = change.lower.value_or(lower);
    next.digits = change.digits.value_or(digits);
    next.symbols = change.symbols.value_or(symbols);
    next.avoidAmbiguous = change.avoidAmbiguous.value_or(avoidAmbiguous);
    return next;
}

quint32 secureRandomBelow(quint32 bound)
{
    if (bound <= 1)
        return 0;
    // Values at or above the largest multiple of bound would favour the small results.
    const quint64 range = quint64(1) << 32;
    // Needs 64 bits, since for a power of two the limit is 2^32 itself. For bound 10 the remainder
    // is 6 and the limit 4294967290, so the six values above that are drawn again. Less than half
    // of the range is ever refused, so the loop soon ends.
    const quint64 limit = range - (range % bound);
    for (;;) {
        const QByteArray bytes = crypto::randomBytes(4);
        const quint32 value = qFromBigEndian<quint32>(bytes.constData());
        if (value < limit)
            return value % bound;
    }
}

// Takes one character from each chosen class, fills up from all of them together and shuffles. The
// first step guarantees that each chosen class appears.
QString generatePassword(const PasswordOptions &options)
{
    QList<QString> pools;
    for (const Pool &pool : kPools)
        if (options.*(pool.flag))
            pools.append(cleanedPool(pool.characters, options.avoidAmbiguous));
    if (pools.isEmpty())
        pools.append(cleanedPool(kPools[1].characters, options.avoidAmbiguous));

    // At most four pools exist, so the lower bound is in effect 8: a wish for 3 gives 8
    // characters, and one for 500 gives 128.
    const int length =
        std::clamp(options.length, std::max(kPasswordMinLength, static_cast<int>(pools.size())), kPasswordMaxLength);

    QString alphabet;
    QString password;
    password.reserve(length);
    for (const QString &pool : pools) {
        password.append(pick(pool));
        alphabet.append(pool);
    }
    // The joined alphabet makes each character equally likely, not each class: with the default
    // options 8 of its 80 characters are digits.
    while (password.size() < length)
        password.append(pick(alphabet));

    // Fisher-Yates shuffle. Without it the first places would reveal their class, as they were
    // filled in pool order. j may equal k, hence the bound k + 1; leaving that out would make some
    // orders impossible.
    for (qsizetype k = password.size() - 1; k >= 1; --k) {
        const auto j = static_cast<qsizetype>(secureRandomBelow(static_cast<quint32>(k + 1)));
        std::swap(password[k], password[j]);
    }
    return password;
}

QString strengthLabel(PasswordStrength strength)
{
    switch (strength) {
    case PasswordStrength::empty:
        return QString();
    case PasswordStrength::veryWeak:
        return QStringLiteral("Çok zayıf");
    case PasswordStrength::weak:
        return QStringLiteral("Zayıf");
    case PasswordStrength::fair:
        return QStringLiteral("Orta");
    case PasswordStrength::strong:
        return QStringLiteral("Güçlü");
    case PasswordStrength::veryStrong:
        return QStringLiteral("Çok güçlü");
    }
    return QString();
}

// Relies on the declaration order of the enum: empty is 0, weak is 2 and veryStrong is 5.
// isWeakPassword compares against these numbers.
int strengthScore(PasswordStrength strength)
{
    return static_cast<int>(strength);
}

namespace {

// `lowered` is the password in lower case, which the caller has already made.
double bitsOf(const QString &password, const QString &lowered)
{
    // Multiplies the length by the bits per character of the classes in use and by the share of
    // distinct units, then takes off fixed amounts for repeats and keyboard or counting sequences.
    const qsizetype n = password.size();
    if (n == 0)
        return 0;

    bool small = false, capital = false, digit = false, other = false;
    bool run = false;
    // Most passwords are short: count the distinct units without a heap allocation.
    std::array<char16_t, 128> stackUnits;
    std::vector<char16_t> heapUnits;
    char16_t *units = stackUnits.data();
    if (n > static_cast<qsizetype>(stackUnits.size())) {
        heapUnits.resize(static_cast<std::size_t>(n));
        units = heapUnits.data();
    }
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = password.at(i).unicode();
        units[i] = c;
        if (isSmall(c))
            small = true;
        else if (isCapital(c))
            capital = true;
        else if (isDigit(c))
            digit = true;
        else
            other = true;
        // Three equal units in a row make a run. This has to happen while units still holds the
        // original order, before the sort below.
        if (!run && i >= 2 && !isLineTerminator(c) && units[i - 1] == c && units[i - 2] == c)
            run = true;
    }
    int pool = (small ? 26 : 0) + (capital ? 26 : 0) + (digit ? 10 : 0) + (other ? 32 : 0);
    if (pool == 0)
        pool = 1;

    // std::unique removes only neighbouring duplicates, so the units are sorted first.
    std::sort(units, units + n);
    const auto distinct = std::distance(units, std::unique(units, units + n));
    // The floor of 0.35 limits the penalty: "aaaaaaaa" has a share of 1/8, but counts as 0.35,
    // giving about 13.2 bits before the deduction for its run.
    const double variety = std::clamp(static_cast<double>(distinct) / static_cast<double>(n), 0.35, 1.0);

    double bits = std::log2(static_cast<double>(pool)) * static_cast<double>(n) * variety;
    if (run)
        bits -= 10;
    // One sequence costs 12 bits and further ones cost nothing more. The result is not clamped and
    // can end slightly below zero, as for "aaaaaa".
    for (const char16_t *sequence : kSequences) {
        if (lowered.contains(QStringView(sequence))) {
            bits -= 12;
            break;
        }
    }
    return bits;
}

} // namespace

// Does not consult the list of common passwords: "password" gets about 33 bits here, while
// estimateStrength rates it very weak.
double estimateStrengthBits(const QString &password)
{
    QString lowered = password.toLower();
    const double bits = bitsOf(password, lowered);
    crypto::cleanse(lowered);
    return bits;
}

PasswordStrength estimateStrength(const QString &password)
{
    if (password.isEmpty())
        return PasswordStrength::empty;
    if (password.size() < 6)
        return PasswordStrength::veryWeak;
    // Every keystroke in a password field comes here: the lower-case copy does not outlive the call.
    QString lowered = password.toLower();
    // No common password is longer than 11 units.
    const bool common = lowered.size() <= 11 && commonPasswords().contains(lowered);
    // Rated before the lowered copy is cleansed, because bitsOf still searches it; the levels are
    // returned after that, so no path leaves the copy behind.
    const double bits = common ? 0 : bitsOf(password, lowered);
    crypto::cleanse(lowered);
    if (common)
        return PasswordStrength::veryWeak;
    // Each limit belongs to the level above it: exactly 40 bits is fair. "Ab3dEf7h" has 8 distinct
    // units from 62 characters, about 47.6 bits, and is fair as well.
    if (bits < 28)
        return PasswordStrength::veryWeak;
    if (bits < 40)
        return PasswordStrength::weak;
    if (bits < 60)
        return PasswordStrength::fair;
    if (bits < 85)
        return PasswordStrength::strong;
    return PasswordStrength::veryStrong;
}

// Covers the levels up to weak, and so the empty text too; vaultHealth skips empty passwords
// before it asks.
bool isWeakPassword(const QString &password)
{
    return strengthScore(estimateStrength(password)) <= 2;
}

VaultHealth vaultHealth(const QList<VaultHealthItem> &items)
{
    VaultHealth health;
    QHash<QString, QList<QString>> byPassword;
    for (const VaultHealthItem &item : items) {
        if (item.password.isEmpty())
            continue;
        if (item.weak ? *item.weak : isWeakPassword(item.password))
            health.weak.insert(item.id);
        // Grouping by the exact text marks each member of a group: two items with the same
        // password put both ids into reused.
        byPassword[item.password].append(item.id);
    }
    for (auto it = byPassword.cbegin(); it != byPassword.cend(); ++it)
        if (it->size() >= 2)
            for (const QString &id : *it)
                health.reused.insert(id);
    return health;
}

std::optional<QByteArray> base32Decode(const QString &text)
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    QString clean = text.toUpper();
    clean.removeIf([](QChar c) { return c.isSpace() || c == QLatin1Char('=') || c == QLatin1Char('-'); });
    if (clean.isEmpty())
        return std::nullopt;

    QByteArray out;
    out.reserve(clean.size() * 5 / 8);
    quint32 buffer = 0;
    int bits = 0;
    for (const QChar c : clean) {
        const qsizetype index = alphabet.indexOf(c);
        if (index < 0)
            return std::nullopt;
        // Each character adds five bits and each full eight leave as a byte. "MZXW6" brings 25
        // bits, which gives the three bytes of "foo" and one spare bit that is dropped.
        buffer = (buffer << 5) | static_cast<quint32>(index);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((buffer >> bits) & 0xFF));
        }
        // Keeps just the bits not yet written, fewer than eight, so the next shift cannot overflow
        // the buffer.
        buffer &= (1u << bits) - 1;
    }
    return out;
}

std::optional<TotpConfig> TotpConfig::parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;

    if (trimmed.toLower().startsWith(QLatin1String("otpauth://"))) {
        const QUrl url(trimmed);
        if (!url.isValid() || url.host().toLower() != QLatin1String("totp"))
            return std::nullopt;
        const QHash<QString, QString> values = queryValues(url);
        const auto secret = base32Decode(values.value(QStringLiteral("secret")));
        // A missing secret gives nullopt, but a single Base32 character gives an empty array, so
        // both cases are tested.
        if (!secret || secret->isEmpty())
            return std::nullopt;
        TotpConfig config;
        config.secret = *secret;
        config.digits = intOr(values, QStringLiteral("digits"), 6);
        config.period = intOr(values, QStringLiteral("period"), 30);
        config.algorithm = values.value(QStringLiteral("algorithm"), QStringLiteral("SHA1")).toUpper();
        // totpCode divides by the period, so this range also keeps zero away from it.
        if (config.digits < 6 || config.digits > 8 || config.period < 10 || config.period > 300)
            return std::nullopt;
        if (config.algorithm != QLatin1String("SHA1") && config.algorithm != QLatin1String("SHA256") &&
            config.algorithm != QLatin1String("SHA512"))
            return std::nullopt;
        return config;
    }

    const auto secret = base32Decode(trimmed);
    // Ten bytes take 16 Base32 characters. The limit applies to bare text, where a short word
    // could pass for a key; an address may carry a shorter secret.
    if (!secret || secret->size() < 10)
        return std::nullopt;
    TotpConfig config;
    config.secret = *secret;
    return config;
}

qint64 unixSecondsNow()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

QString hotpCode(const QByteArray &secret, quint64 counter, int digits, const QString &algorithm)
{
    char message[8];
    qToBigEndian(counter, message);
    const QByteArray mac = crypto::hmac(hashFor(algorithm), secret, QByteArray(message, 8));
    const auto byte = [&mac](qsizetype i) { return static_cast<quint32>(static_cast<unsigned char>(mac.at(i))); };
    // The low four bits of the last byte choose where the four code bytes start. The offset is at
    // most 15, so the last index read is 18, inside even a 20-byte SHA-1 result.
    const qsizetype offset = byte(mac.size() - 1) & 0x0F;
    // Clearing the top bit leaves a 31-bit number, free of any question of sign.
    const quint32 value =
        ((byte(offset) & 0x7F) << 24) | (byte(offset + 1) << 16) | (byte(offset + 2) << 8) | byte(offset + 3);
    quint64 modulus = 1;
    // Stopping at 18 keeps the power of ten within 64 bits.
    for (int i = 0; i < digits && i < 18; ++i)
        modulus *= 10;
    // Pads with zeros on the left: the value 1234005678 with six digits leaves 5678 and is shown
    // as "005678".
    return QStringLiteral("%1").arg(value % modulus, digits, 10, QLatin1Char('0'));
}

QString totpCode(const TotpConfig &config, qint64 unixSeconds)
{
    const qint64 counter = floorDiv(unixSeconds, config.period);
    return hotpCode(config.secret, static_cast<quint64>(counter), config.digits, config.algorithm);
}

QString totpCode(const TotpConfig &config)
{
    return totpCode(config, unixSecondsNow());
}

// Runs from the period down to 1 and does not reach 0: with a period of 30, second 59 has 1 left
// and second 60 has 30. floorDiv keeps this true before 1970 as well.
int totpSecondsLeft(const TotpConfig &config, qint64 unixSeconds)
{
    const qint64 elapsed = unixSeconds - floorDiv(unixSeconds, config.period) * config.period;
    return static_cast<int>(config.period - elapsed);
}

int totpSecondsLeft(const TotpConfig &config)
{
    return totpSecondsLeft(config, unixSecondsNow());
}

} // namespace korva::vault
