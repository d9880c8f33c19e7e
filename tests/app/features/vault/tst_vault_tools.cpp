/*
 * Checks the vault's pure helpers: password generation, random numbers, strength estimates, health
 * sets, Base32 decoding and one-time codes. Most tests call a function directly and compare with a
 * table written here, where each _data method fills the rows that the method of the same name
 * fetches. The Base32 and one-time code tests also read JSON vector files through loadVectors(),
 * and text() and hex() pull single values out of them. No state passes from one test to another,
 * so they can run alone or in any order.
 */
#include "app/core/json.h"
#include "app/features/vault/vault_tools.h"

#include <QFile>
#include <QTest>

#include <cmath>

using namespace korva;
using namespace korva::vault;
using korva::json::Json;

namespace {

// Takes a path below the test data's vectors folder. A file that cannot be opened or parsed ends
// the whole run through qFatal, so callers use the returned document without a check of their own.
Json loadVectors(const char *relative)
{
    QFile file(QStringLiteral(KORVA_TESTDATA_DIR "/vectors/") + QString::fromLatin1(relative));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing vector file %s", relative);
    auto parsed = json::parse(file.readAll());
    if (!parsed)
        qFatal("unreadable vector file %s", relative);
    return *parsed;
}

// The stored text is read as UTF-8.
QString text(const Json &object, const char *key)
{
    return QString::fromStdString(object.at(key).get<std::string>());
}

// fromHex skips characters that are not hex digits instead of failing, so a typing error in a
// vector shows up as a byte mismatch in the comparison and not here.
QByteArray hex(const Json &object, const char *key)
{
    return QByteArray::fromHex(object.at(key).get<std::string>().c_str());
}

// Characters that must not turn up while avoidAmbiguous is set. The symbol pool used below holds
// none of the four punctuation marks, so in practice the filter thins out letters and digits: O,
// I, o, l, 0 and 1.
const QString kAmbiguous = QStringLiteral("O0oIl1|`'\"");

} // namespace

// Lets the enum travel through the QVariant-based test table of strength(). The macro has to stand
// at global scope, outside the anonymous namespace, and before the first use as a column type.
Q_DECLARE_METATYPE(korva::vault::PasswordStrength)

class TestVaultTools : public QObject {
    Q_OBJECT

private slots:
    // The allowed column lists whole pools, ambiguous characters included; the test subtracts
    // those itself when avoidAmbiguous is set.
    void generatorHonoursPoolsAndLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("upper");
        QTest::addColumn<bool>("lower");
        QTest::addColumn<bool>("digits");
        QTest::addColumn<bool>("symbols");
        QTest::addColumn<bool>("avoidAmbiguous");
        QTest::addColumn<int>("expectedLength");
        QTest::addColumn<QString>("allowed");

        const QString upper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        const QString lower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
        const QString digits = QStringLiteral("0123456789");
        const QString symbols = QStringLiteral("!@#$%^&*()-_=+[]{};:,.?/");
        QTest::newRow("defaults") << 20 << true << true << true << true << true << 20
                                  << upper + lower + digits + symbols;
        QTest::newRow("ambiguous allowed")
            << 64 << true << true << true << false << false << 64 << upper + lower + digits;
        // With every pool switched off the generator falls back to small letters instead of
        // returning an empty password.
        QTest::newRow("all off gives small letters") << 20 << false << false << false << false << false << 20 << lower;
        // Lengths outside 8 to 128 are pulled to the nearer bound and not refused: 4 gives 8, and
        // 500 in the next row gives 128.
        QTest::newRow("too short clamps to 8") << 4 << false << false << false << false << true << 8 << lower;
        QTest::newRow("too long clamps to 128")
            << 500 << true << true << true << true << true << 128 << upper + lower + digits + symbols;
        QTest::newRow("digits only") << 12 << false << false << true << false << true << 12 << digits;
    }

    void generatorHonoursPoolsAndLength()
    {
        QFETCH(int, length);
        QFETCH(bool, upper);
        QFETCH(bool, lower);
        QFETCH(bool, digits);
        QFETCH(bool, symbols);
        QFETCH(bool, avoidAmbiguous);
        QFETCH(int, expectedLength);
        QFETCH(QString, allowed);

        // The values are positional and five of them are bools, so a change in the order of the
        // struct's fields would compile and silently test the wrong pools.
        const PasswordOptions options{length, upper, lower, digits, symbols, avoidAmbiguous};
        // Every enabled class shows up, and nothing else does, in many draws.
        for (int round = 0; round < 200; ++round) {
            // One draw would prove little. With the defaults the filtered pools hold 24 + 24 + 8 +
            // 24 = 80 characters, so 20 purely random picks would lack a digit in about 0.9^20, or
            // 12 %, of passwords. Over 200 rounds a generator that does not guarantee a character
            // of each enabled class is sure to be caught.
            const QString password = generatePassword(options);
            QCOMPARE(password.size(), expectedLength);
            for (QChar c : password) {
                QVERIFY2(allowed.contains(c), qPrintable(password));
                if (avoidAmbiguous)
                    QVERIFY2(!kAmbiguous.contains(c), qPrintable(password));
            }
            const auto hasAny = [&password](const char *set) {
                return std::any_of(password.begin(), password.end(),
                                   [set](QChar c) { return QString::fromLatin1(set).contains(c); });
            };
            if (upper)
                QVERIFY(hasAny("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
            // Small letters are also due when no pool is on, because of the fallback.
            if (lower || (!upper && !digits && !symbols))
                QVERIFY(hasAny("abcdefghijklmnopqrstuvwxyz"));
            if (digits)
                QVERIFY(hasAny("0123456789"));
            if (symbols)
                QVERIFY(hasAny("!@#$%^&*()-_=+[]{};:,.?/"));
        }
    }

    void generatorReachesEveryCharacterOfItsAlphabet()
    {
        // Without ambiguity filtering each pool keeps all of its characters.
        const PasswordOptions options = PasswordOptions{}.copyWith({.length = 128, .avoidAmbiguous = false});
        // copyWith replaces only the named options. Upper case and symbols must still be on, or
        // the alphabet counted below would be smaller.
        QCOMPARE(options.length, 128);
        QVERIFY(options.upper && options.symbols && !options.avoidAmbiguous);
        QSet<QChar> seen;
        // 40 passwords of 128 characters make 5120 draws from 86 characters, about 60 for each, so
        // the chance that one stays unseen is negligible.
        for (int round = 0; round < 40; ++round)
            for (QChar c : generatePassword(options))
                seen.insert(c);
        // Capital letters, small letters, digits and symbols; the pools share no character, so the
        // sizes simply add up.
        QCOMPARE(seen.size(), 26 + 26 + 10 + 24);
        for (QChar c : QStringLiteral("O0oIl1"))
            QVERIFY(seen.contains(c));
    }

    void secureRandomBelowStaysInRangeAndCoversIt()
    {
        // A bound of 1 leaves 0 as the single possible result.
        QCOMPARE(secureRandomBelow(1), 0u);
        // 7000 draws over seven buckets average 1000 each, with a standard deviation of about 29.
        // The limits of 700 and 1300 lie some ten deviations away, so chance does not trip them
        // but a clear bias does.
        QList<int> counts(7, 0);
        for (int i = 0; i < 7000; ++i) {
            const quint32 v = secureRandomBelow(7);
            // Has to come before the count: a value of 7 or more would index past the end of the
            // list.
            QVERIFY(v < 7);
            ++counts[static_cast<int>(v)];
        }
        for (int c : counts)
            QVERIFY2(c > 700 && c < 1300, "a bucket is far from a seventh of the draws");
    }

    // A negative bits value means that only the class is checked. The plain rows follow length
    // times log2 of the pool size; the others show what lowers that figure.
    void strength_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<double>("bits");
        QTest::addColumn<PasswordStrength>("expected");

        QTest::newRow("empty") << QString() << 0.0 << PasswordStrength::empty;
        QTest::newRow("five characters") << QStringLiteral("Zq9!x") << -1.0 << PasswordStrength::veryWeak;
        // A common password is very weak in any mixture of capitals, however many characters it
        // has.
        QTest::newRow("common, mixed case") << QStringLiteral("PaSsWoRd") << -1.0 << PasswordStrength::veryWeak;
        QTest::newRow("common turkish") << QStringLiteral("GalataSaray") << -1.0 << PasswordStrength::veryWeak;
        // Six letters from a pool of 26 give 6 × 4.70 = 28.2 bits, and the twelve of the next row
        // give twice that.
        QTest::newRow("six distinct small") << QStringLiteral("kxmwpz") << 28.2 << PasswordStrength::weak;
        QTest::newRow("twelve distinct small") << QStringLiteral("kxmwpzrtvbhy") << 56.4 << PasswordStrength::fair;
        QTest::newRow("sixteen distinct, four classes")
            << QStringLiteral("Kx7!mW2#pZ9$rT4%") << 104.9 << PasswordStrength::veryStrong;
        QTest::newRow("twenty of one letter") << QString(20, QLatin1Char('a')) << 22.9 << PasswordStrength::veryWeak;
        // Digits widen the pool to 36: 8 × log2(36) = 41.4.
        QTest::newRow("eight small and digits") << QStringLiteral("k7x9m2pz") << 41.4 << PasswordStrength::fair;
        // Same length, pool and number of distinct characters as the row above, yet 12 bits lower:
        // that is the price of the ascending run.
        QTest::newRow("with 1234") << QStringLiteral("kx1234pz") << 29.4 << PasswordStrength::weak;
        // Scores exactly like six letters from a to z, so these letters join the pool of 26 and do
        // not count as symbols.
        QTest::newRow("turkish letters are letters") << QStringLiteral("çğıöşü") << 28.2 << PasswordStrength::weak;
        QTest::newRow("space is a symbol") << QStringLiteral("ab cd ef gh") << 52.7 << PasswordStrength::fair;
        // A run of line breaks is not a run: "." stops at them.
        QTest::newRow("line breaks") << QStringLiteral("\n\n\nkxmwpz") << 41.0 << PasswordStrength::fair;
    }

    void strength()
    {
        QFETCH(QString, password);
        QFETCH(double, bits);
        QFETCH(PasswordStrength, expected);
        QCOMPARE(estimateStrength(password), expected);
        // The table is rounded to one decimal, which can be off by 0.05; the tolerance is just
        // above that.
        if (bits >= 0)
            QVERIFY2(std::abs(estimateStrengthBits(password) - bits) < 0.06,
                     qPrintable(QString::number(estimateStrengthBits(password))));
    }

    void strengthLabelsAndScores()
    {
        // Index, score and position in kPasswordStrengths are the same number. An empty password
        // scores 0 and has no label.
        const QStringList labels{QString(),
                                 QStringLiteral("Çok zayıf"),
                                 QStringLiteral("Zayıf"),
                                 QStringLiteral("Orta"),
                                 QStringLiteral("Güçlü"),
                                 QStringLiteral("Çok güçlü")};
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(strengthScore(kPasswordStrengths[i]), i);
            QCOMPARE(strengthLabel(kPasswordStrengths[i]), labels[i]);
        }
    }

    void health()
    {
        // Ids a and b share a password and are both reported. c differs from them in the case of
        // one letter and counts as another password. e and f are both empty, and an empty password
        // is neither reused nor weak.
        const VaultHealth h = vaultHealth({{QStringLiteral("a"), QStringLiteral("Kx7!mW2#pZ9$rT4%")},
                                           {QStringLiteral("b"), QStringLiteral("Kx7!mW2#pZ9$rT4%")},
                                           {QStringLiteral("c"), QStringLiteral("kx7!mW2#pZ9$rT4%")},
                                           {QStringLiteral("d"), QStringLiteral("123456")},
                                           {QStringLiteral("e"), QString()},
                                           {QStringLiteral("f"), QString()}});
        QCOMPARE(h.reused, (QSet<QString>{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(h.weak, QSet<QString>{QStringLiteral("d")});
    }

    void base32Rfc4648()
    {
        const Json doc = loadVectors("baseN/rfc4648_vectors.json");
        // Counts the vectors really compared, so that a renamed encoding or an emptied file cannot
        // let the loop pass without testing anything.
        int checked = 0;
        for (const Json &v : doc.at("valid")) {
            if (v.at("encoding") != "base32")
                continue;
            const auto decoded = base32Decode(text(v, "encoded"));
            if (text(v, "encoded").isEmpty()) {
                QVERIFY(!decoded); // nothing to decode is no key
                continue;
            }
            QVERIFY(decoded);
            QCOMPARE(*decoded, hex(v, "data_hex"));
            // Small letters decode to the same bytes as capitals.
            QCOMPARE(*base32Decode(text(v, "encoded").toLower()), hex(v, "data_hex"));
            ++checked;
        }
        QCOMPARE(checked, 6);
        // Of what a strict decoder refuses, only characters outside the alphabet fail here.
        for (const Json &v : doc.at("invalid_strict")) {
            if (v.at("encoding") != "base32")
                continue;
            const QString encoded = text(v, "encoded");
            // 0, 1 and 8 are the characters looked for as foreign to the alphabet, which is A to Z
            // and 2 to 7. The comparison below works both ways: input with one of them must fail,
            // and input refused by a strict decoder for another reason, such as its padding, must
            // still decode.
            const bool foreign = encoded.contains(QLatin1Char('0')) || encoded.contains(QLatin1Char('1')) ||
                                 encoded.contains(QLatin1Char('8'));
            QCOMPARE(!base32Decode(encoded).has_value(), foreign);
        }
    }

    void base32Leniency()
    {
        // Spaces, tabs, hyphens and padding are dropped and case is ignored, which leaves
        // MZXW6YTBOI: ten characters or 50 bits, so six bytes and two spare bits that are
        // discarded.
        QCOMPARE(*base32Decode(QStringLiteral(" mzxw-6ytb oi==\t")), QByteArray("foobar"));
        // One character carries 5 bits, too few for a byte. The result is an empty array, which
        // differs from the failure of the next line, where no character of the alphabet is left at
        // all.
        QCOMPARE(*base32Decode(QStringLiteral("M")), QByteArray());
        QVERIFY(!base32Decode(QStringLiteral("====  --")));
        QVERIFY(!base32Decode(QStringLiteral("MZXW1YTB")));
        QVERIFY(!base32Decode(QStringLiteral("MZXW6YT8")));
        QVERIFY(!base32Decode(QStringLiteral("MZXWÇYTB")));
    }

    // Refused rows carry zeros and empty values as fillers; totpParse() returns before it reads
    // them.
    void totpParse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("digits");
        QTest::addColumn<int>("period");
        QTest::addColumn<QString>("algorithm");
        QTest::addColumn<QByteArray>("secret");

        const QByteArray rfc("12345678901234567890");
        const QString b32 = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
        QTest::newRow("bare key") << b32 << true << 6 << 30 << "SHA1" << rfc;
        QTest::newRow("bare key, spaced lower case")
            << QStringLiteral("  gezd gnbv gy3t qojq gezd gnbv gy3t qojq \n") << true << 6 << 30 << "SHA1" << rfc;
        // A bare key needs at least ten bytes: 16 characters are 80 bits and pass, while the 15 of
        // the next row give 75 bits, or nine whole bytes, and are refused.
        QTest::newRow("bare key of 10 bytes")
            << QStringLiteral("GEZDGNBVGY3TQOJQ") << true << 6 << 30 << "SHA1" << QByteArray("1234567890");
        QTest::newRow("bare key of 9 bytes")
            << QStringLiteral("GEZDGNBVGY3TQOJ") << false << 0 << 0 << "" << QByteArray();
        QTest::newRow("empty") << QStringLiteral("   ") << false << 0 << 0 << "" << QByteArray();
        QTest::newRow("uri defaults") << "otpauth://totp/ACME:ayse@example.com?secret=" + b32 + "&issuer=ACME" << true
                                      << 6 << 30 << "SHA1" << rfc;
        // Scheme, host and algorithm are matched without regard to case, and the algorithm is
        // reported in capitals.
        QTest::newRow("uri full") << "OTPAUTH://TOTP/x?secret=" + b32 + "&digits=8&period=60&algorithm=sha256" << true
                                  << 8 << 60 << "SHA256" << rfc;
        // The ten-byte minimum does not apply to an address: MZXW6 is 25 bits, which gives three
        // bytes.
        QTest::newRow("uri short secret is fine")
            << QStringLiteral("otpauth://totp/x?secret=MZXW6") << true << 6 << 30 << "SHA1" << QByteArray("foo");
        // Text that is no number falls back to the default of 6, whereas a real number outside 6
        // to 8 makes the whole address invalid, as the rows with 5 and 9 show.
        QTest::newRow("uri digits not a number")
            << "otpauth://totp/x?secret=" + b32 + "&digits=abc" << true << 6 << 30 << "SHA1" << rfc;
        QTest::newRow("hotp host") << "otpauth://hotp/x?secret=" + b32 << false << 0 << 0 << "" << QByteArray();
        QTest::newRow("digits 5") << "otpauth://totp/x?secret=" + b32 + "&digits=5" << false << 0 << 0 << ""
                                  << QByteArray();
        QTest::newRow("digits 9") << "otpauth://totp/x?secret=" + b32 + "&digits=9" << false << 0 << 0 << ""
                                  << QByteArray();
        // The period may run from 10 to 300 seconds, both ends included.
        QTest::newRow("period 5") << "otpauth://totp/x?secret=" + b32 + "&period=5" << false << 0 << 0 << ""
                                  << QByteArray();
        QTest::newRow("period 301") << "otpauth://totp/x?secret=" + b32 + "&period=301" << false << 0 << 0 << ""
                                    << QByteArray();
        // The parameter is given twice and the last one wins, hence 300.
        QTest::newRow("period 10 and 300 are fine")
            << "otpauth://totp/x?secret=" + b32 + "&period=10&period=300" << true << 6 << 300 << "SHA1" << rfc;
        QTest::newRow("md5") << "otpauth://totp/x?secret=" + b32 + "&algorithm=MD5" << false << 0 << 0 << ""
                             << QByteArray();
        QTest::newRow("no secret") << QStringLiteral("otpauth://totp/x?digits=6") << false << 0 << 0 << ""
                                   << QByteArray();
        QTest::newRow("secret not base32")
            << QStringLiteral("otpauth://totp/x?secret=AB1") << false << 0 << 0 << "" << QByteArray();
        QTest::newRow("neither key nor uri")
            << QStringLiteral("https://example.com") << false << 0 << 0 << "" << QByteArray();
    }

    void totpParse()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const auto config = TotpConfig::parse(text);
        // Comparing has_value() first makes the later dereferences valid, because QCOMPARE leaves
        // the method on a mismatch.
        QCOMPARE(config.has_value(), valid);
        if (!valid)
            return;
        QFETCH(int, digits);
        QFETCH(int, period);
        QFETCH(QString, algorithm);
        QFETCH(QByteArray, secret);
        QCOMPARE(config->digits, digits);
        QCOMPARE(config->period, period);
        QCOMPARE(config->algorithm, algorithm);
        QCOMPARE(config->secret, secret);
    }

    void totpRfc6238()
    {
        const Json doc = loadVectors("otp/rfc6238_rfc4226_vectors.json");
        int checked = 0;
        // Each later arg() call scans the text inserted before it, which works here because Base32
        // has no percent sign that could be taken for a marker.
        for (const Json &v : doc.at("totp")) {
            // Go through the parser, as a key typed by the user would.
            const auto config =
                TotpConfig::parse(QStringLiteral("otpauth://totp/rfc?secret=%1&digits=%2&period=%3&algorithm=%4")
                                      .arg(text(v, "secret_base32"))
                                      .arg(v.at("digits").get<int>())
                                      .arg(v.at("period").get<int>())
                                      .arg(text(v, "algorithm")));
            QVERIFY(config);
            QCOMPARE(config->secret, hex(v, "secret_hex"));
            // Kept in 64 bits, since the RFC's last test time is beyond the 32-bit range.
            const qint64 t = v.at("unix_time").get<qint64>();
            QCOMPARE(totpCode(*config, t), text(v, "code"));
            const int left = totpSecondsLeft(*config, t);
            // At t = 59 with a period of 30 the remainder is 29, so one second is left. The result
            // runs from 1 to the period and is never 0.
            QCOMPARE(left, config->period - static_cast<int>(t % config->period));
            QVERIFY(left >= 1 && left <= config->period);
            ++checked;
        }
        // A lower bound, so vectors can be added without touching the test; the RFC's own table
        // has six times for three algorithms.
        QVERIFY(checked >= 18);
    }

    void hotpRfc4226()
    {
        const Json doc = loadVectors("otp/rfc6238_rfc4226_vectors.json");
        int checked = 0;
        // Feeds raw key bytes and the counter straight to hotpCode(), without the parser or a
        // clock.
        for (const Json &v : doc.at("hotp")) {
            QCOMPARE(hotpCode(hex(v, "secret_hex"), v.at("counter").get<quint64>(), v.at("digits").get<int>(),
                              text(v, "algorithm")),
                     text(v, "code"));
            ++checked;
        }
        QVERIFY(checked >= 10);
    }

    void secondsLeftAtTheEdges()
    {
        // A bare key brings the defaults, six digits and 30 seconds, on which the numbers below
        // rest.
        const TotpConfig config = *TotpConfig::parse(QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
        // 59 is the last second of its window and 60 the first of the next, so the count jumps
        // from 1 to 30 without showing 0.
        QCOMPARE(totpSecondsLeft(config, 59), 1);
        QCOMPARE(totpSecondsLeft(config, 60), 30);
        QCOMPARE(totpSecondsLeft(config, 0), 30);
        QCOMPARE(totpCode(config, 59), QStringLiteral("287082"));
        // Without a time argument both functions use the current time, so only the length and the
        // range can be checked.
        QCOMPARE(totpCode(config).size(), 6);
        const int now = totpSecondsLeft(config);
        QVERIFY(now >= 1 && now <= 30);
    }
};

// A core application is enough, as nothing here touches windows or the clipboard. The moc output
// is included below because the Q_OBJECT class lives in this source file.
QTEST_GUILESS_MAIN(TestVaultTools)
#include "tst_vault_tools.moc"
