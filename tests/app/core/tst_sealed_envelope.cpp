/*
 * Checks the reading side of sealed envelopes: the strict Base64 decoder, the general read, and
 * the quicker reads that expect the layout the writer makes. sealedFile builds an envelope from a
 * fixed key, nonce and salt, and the tests then damage it at known places. The general read
 * reports a refusal by throwing through rules(), while the quick reads and the decoder return an
 * empty optional. The tests hold these ways of reading against one another, with messageOf turning
 * the general read's outcome into a text.
 */
#include "app/core/crypto.h"
#include "app/core/sealed_envelope.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace korva;

namespace {

constexpr envelope::Kdf kKdf{19456, 2, 1, 16};

// Ties each kind of refusal to a one-word message and throws it as a runtime_error, so messageOf
// can tell by the text why a file was refused. The object is static because callers get a
// reference to it.
const envelope::ReadRules &rules()
{
    static const envelope::ReadRules rules{
        kKdf,
        {QStringLiteral("unreadable"), QStringLiteral("unsupported"), QStringLiteral("invalid")},
        [](const QString &message) { throw std::runtime_error(message.toStdString()); }};
    return rules;
}

// Nothing here decrypts the result, so the key stays local. A caller passes its own salt to get a
// file that is well formed but has a salt size kKdf does not accept.
QByteArray sealedFile(const QByteArray &plaintext, const QByteArray &salt = QByteArray(16, 's'))
{
    const QByteArray key(32, 'k'), nonce(crypto::kNonceSize, 'n');
    return envelope::write(kKdf, salt, nonce, crypto::aesGcmEncrypt(key, nonce, plaintext));
}

QString messageOf(const QByteArray &file)
{
    try {
        const envelope::Parts parts = envelope::read(file, rules());
        // The ciphertext is decoded apart from read(), so a file counts as read only once this
        // step passes too; either call may throw.
        envelope::ciphertext(parts, rules());
    } catch (const std::runtime_error &error) {
        return QString::fromStdString(error.what());
    }
    return QStringLiteral("read");
}

} // namespace

class TestSealedEnvelope : public QObject {
    Q_OBJECT

private slots:
    // Every length around the group size, every byte value, against Qt's encoder.
    void strictBase64DecodesWhatIsEncoded()
    {
        QByteArray data;
        // 167 is odd, so 256 steps in a row give 256 different bytes (13, 180, 91 and so on), and
        // 300 covers them all.
        for (int i = 0; i < 300; ++i)
            data += static_cast<char>((i * 167 + 13) & 0xFF);
        for (int length = 0; length <= 70; ++length) {
            const QByteArray bytes = data.left(length);
            // At length 0 the right answer is an empty array, so a refusal needs a text of its own
            // to stay apart from it.
            QCOMPARE(envelope::decodeBase64Strict(bytes.toBase64()).value_or("<refused>"), bytes);
        }
        QCOMPARE(envelope::decodeBase64Strict(data.toBase64()).value_or("<refused>"), data);
    }

    void strictBase64RefusesAnythingElse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not whole groups") << QByteArray("QUJD"
                                                        "QQ=");
        QTest::newRow("no padding") << QByteArray("QUJDQQ");
        QTest::newRow("three pads") << QByteArray("QUJDQ===");
        QTest::newRow("pad inside") << QByteArray("QU=DQUJD");
        QTest::newRow("pad in a whole group") << QByteArray("QUJ=QUJD");
        // J is 9, 001001 in bits. Before one pad the last two bits belong to no byte and must be
        // zero, but here they are 01.
        QTest::newRow("stray bits, one pad") << QByteArray("QUJDQUJ=");
        // R is 17, 010001, and before two pads the low four bits must be zero. QQ== would pass, as
        // Q is 16, 010000.
        QTest::newRow("stray bits, two pads") << QByteArray("QUJDQR==");
        QTest::newRow("url alphabet") << QByteArray("QUJD-_JD");
        QTest::newRow("white space") << QByteArray("QUJD QUJDQUJD");
        QTest::newRow("line break") << QByteArray("QUJD\nQUJ");
        QTest::newRow("bad character in the last group") << QByteArray("QUJDQ*==");
    }

    void strictBase64RefusesAnythingElse()
    {
        QFETCH(QByteArray, text);
        QVERIFY(!envelope::decodeBase64Strict(text));
    }

    // Each byte outside the alphabet, at each place of a group, far from the end.
    void strictBase64RefusesEveryForeignByte()
    {
        // 64 bytes encode to 88 characters, so 16 more groups follow the one at 20 to 23. The
        // foreign bytes tried there include the pad character and NUL.
        const QByteArray valid = QByteArray(64, 'x').toBase64();
        const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        for (int c = 0; c < 256; ++c) {
            if (alphabet.contains(static_cast<char>(c)))
                continue;
            for (int at = 20; at < 24; ++at) {
                QByteArray text = valid;
                text[at] = static_cast<char>(c);
                QVERIFY2(!envelope::decodeBase64Strict(text), qPrintable(QString::number(c)));
            }
        }
    }

    // The file read decodes the ciphertext over the file's own buffer: whatever text stands there, it
    // must give what the strict decoder gives, and refuse what it refuses.
    void fileReadDecodesInPlaceAsTheStrictDecoder()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sealed"));
        const QByteArray file = sealedFile("x");
        // 14 is the length of the searched text, so from is the first character of the value.
        // Base64 has no quote, so the next quote ends it.
        const qsizetype from = file.indexOf("\"ciphertext\":\"") + 14;
        const qsizetype to = file.indexOf('"', from);
        QList<QByteArray> texts{
            "QUJDQQ=", "QUJDQ===", "QU=DQUJD", "QUJ=QUJD", "QUJDQUJ=", "QUJDQR==", "QUJD-_JD", "QUJDQ*==", "****"};
        QByteArray data;
        for (int i = 0; i < 200; ++i)
            data += static_cast<char>((i * 167 + 13) & 0xFF);
        for (int length = 0; length <= 70; ++length)
            texts << data.left(length).toBase64();
        texts << data.toBase64();
        for (const QByteArray &text : texts) {
            QByteArray bytes = file;
            bytes.replace(from, to - from, text);
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(bytes);
            out.close();
            const auto read = envelope::readFileAsWritten(path, rules());
            const auto strict = envelope::decodeBase64Strict(text);
            QVERIFY2(bool(read) == bool(strict), text.constData());
            if (read) {
                QCOMPARE(read->second, *strict);
                // The salt comes from the same file bytes, so decoding in place must not have
                // written over it.
                QCOMPARE(read->first.salt, QByteArray(16, 's'));
            }
        }
    }

    // The early salt and the read from a view agree with the general read on files as written, and
    // step aside (nothing) for everything the general read refuses or reads another way.
    void readsAsWrittenAgreeWithTheGeneralRead()
    {
        const QByteArray plaintext(5000, 'p');
        const QByteArray file = sealedFile(plaintext);
        const envelope::Parts general = envelope::read(file, rules());
        // The first 200 bytes are enough to hold the salt, though the file is far longer; 60 are
        // not, as the last check shows.
        QCOMPARE(envelope::saltAsWritten(QByteArrayView(file).first(200), kKdf).value_or("<none>"), general.salt);
        const auto viewed = envelope::readDecodedAsWritten(file, rules());
        QVERIFY(viewed);
        QCOMPARE(viewed->first.salt, general.salt);
        QCOMPARE(viewed->first.nonce, general.nonce);
        QCOMPARE(viewed->first.tag, general.tag);
        QCOMPARE(viewed->second, envelope::ciphertext(general, rules()));

        struct Damage {
            const char *name;
            QByteArray file;
            // What messageOf gives for the file; "read" marks a file that the general read accepts
            // although the quick one steps aside.
            const char *message;
        };
        QByteArray shortSalt = sealedFile(plaintext, QByteArray(8, 's'));
        QByteArray badCipher = file;
        badCipher[file.indexOf("\"ciphertext\":\"") + 20] = '*';
        QByteArray escaped = file;
        // As JSON the escape is just the letter A, so the general read still finds valid Base64,
        // but the raw bytes in the file are not.
        escaped.replace(file.indexOf("\"ciphertext\":\"") + 14, 1, "\\u0041");
        QByteArray spaced = file;
        spaced.replace("\"kdf\":", "\"kdf\": ");
        const QList<Damage> damages = {
            {"salt of another size", shortSalt, "invalid"},
            {"not Base64", badCipher, "invalid"},
            {"escape in the ciphertext", escaped, "read"},
            {"other layout", spaced, "read"},
            {"cut short", file.left(file.size() - 30), "unreadable"},
            {"trailing text", file + "x", "unreadable"},
        };
        for (const Damage &damage : damages) {
            QVERIFY2(!envelope::readDecodedAsWritten(damage.file, rules()), damage.name);
            QCOMPARE(messageOf(damage.file), QString::fromLatin1(damage.message));
        }
        QVERIFY(!envelope::saltAsWritten(QByteArrayView(shortSalt).first(200), kKdf));
        QVERIFY(!envelope::saltAsWritten(QByteArrayView(spaced).first(200), kKdf));
        QVERIFY(!envelope::saltAsWritten(QByteArrayView(file).first(60), kKdf));
    }
};

QTEST_GUILESS_MAIN(TestSealedEnvelope)
#include "tst_sealed_envelope.moc"
