#pragma once

// Pure helpers of the password vault: generator, strength estimate, health check and one-time codes.

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <array>
#include <optional>

namespace korva::vault {

struct PasswordOptions {
    int length = 20;
    bool upper = true;
    bool lower = true;
    bool digits = true;
    bool symbols = true;
    bool avoidAmbiguous = true;

    // The fields to change; the others are kept: `options.copyWith({.digits = false})`.
    struct Change {
        std::optional<int> length = std::nullopt;
        std::optional<bool> upper = std::nullopt;
        std::optional<bool> lower = std::nullopt;
        std::optional<bool> digits = std::nullopt;
        std::optional<bool> symbols = std::nullopt;
        std::optional<bool> avoidAmbiguous = std::nullopt;
    };
    PasswordOptions copyWith(const Change &change) const;

    bool operator==(const PasswordOptions &) const = default;
};

inline constexpr int kPasswordMinLength = 8;
inline constexpr int kPasswordMaxLength = 128;

// Throws std::runtime_error only when the secure random source fails.
QString generatePassword(const PasswordOptions &options = {});

// A uniform integer in [0, bound) from the secure source, without modulo bias. bound > 0.
quint32 secureRandomBelow(quint32 bound);

enum class PasswordStrength { empty, veryWeak, weak, fair, strong, veryStrong };

inline constexpr std::array<PasswordStrength, 6> kPasswordStrengths{
    PasswordStrength::empty, PasswordStrength::veryWeak, PasswordStrength::weak,
    PasswordStrength::fair,  PasswordStrength::strong,   PasswordStrength::veryStrong};

QString strengthLabel(PasswordStrength strength);
int strengthScore(PasswordStrength strength);

// The estimated entropy in bits before it is mapped to a level (0 for an empty text).
double estimateStrengthBits(const QString &password);
PasswordStrength estimateStrength(const QString &password);

struct VaultHealthItem {
    QString id;
    QString password;
    // isWeakPassword(password) when the caller knows it already (the rating is the costly part).
    std::optional<bool> weak{};
};

// Whether vaultHealth counts a non-empty password as weak.
bool isWeakPassword(const QString &password);

struct VaultHealth {
    QSet<QString> reused;
    QSet<QString> weak;
};

VaultHealth vaultHealth(const QList<VaultHealthItem> &items);

// RFC 4648 alphabet, lenient about case, white space, "=" and "-"; nullopt when not Base32 or empty.
std::optional<QByteArray> base32Decode(const QString &text);

struct TotpConfig {
    QByteArray secret;
    int digits = 6;
    int period = 30;
    QString algorithm = QStringLiteral("SHA1");

    // An "otpauth://totp/..." address or a bare Base32 key of at least 10 bytes; nullopt otherwise.
    static std::optional<TotpConfig> parse(const QString &text);

    bool operator==(const TotpConfig &) const = default;
};

// Seconds since 1970-01-01T00:00:00Z from the system clock. Callers that need another clock (tests,
// screens with an injected time source) pass the seconds to the overloads below.
qint64 unixSecondsNow();

// RFC 4226: the code for one counter value; the hash is picked as for TOTP.
QString hotpCode(const QByteArray &secret, quint64 counter, int digits, const QString &algorithm);

QString totpCode(const TotpConfig &config, qint64 unixSeconds);
QString totpCode(const TotpConfig &config);
int totpSecondsLeft(const TotpConfig &config, qint64 unixSeconds);
int totpSecondsLeft(const TotpConfig &config);

} // namespace korva::vault
