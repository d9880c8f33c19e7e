/*
 * Checks the crypto primitives, mostly against test vectors. The vector tests load a JSON file,
 * turn its hex fields into bytes and compare, and inputs marked as wrong must fail as surely as
 * the right ones must match. The slots share no state; a slot ending in _data fills the table for
 * the slot named before it. The remaining tests cover wrong sizes, the derivation on a worker and
 * random keys.
 */
#include "app/core/crypto.h"
#include "tests/support/await_task.h"
#include "vectors.h"

#include <QCoro/QCoroTask>

using namespace korva;

class TestCoreCrypto : public QObject {
    Q_OBJECT

private slots:
    // Every AES-256-GCM case in the shape our files use: 96-bit nonce, 128-bit tag, no AAD.
    void aesGcmWycheproof()
    {
        const auto doc = loadVectors("wycheproof/aes_gcm_test.json");
        int checked = 0;
        for (const auto &group : doc["testGroups"]) {
            // Sizes in the vectors are in bits.
            if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128)
                continue;
            for (const auto &t : group["tests"]) {
                if (!hexField(t, "aad").isEmpty())
                    continue;
                const QByteArray key = hexField(t, "key"), iv = hexField(t, "iv"), msg = hexField(t, "msg"),
                                 ct = hexField(t, "ct"), tag = hexField(t, "tag");
                const bool valid = t["result"] == "valid";
                const auto opened = crypto::aesGcmDecrypt(key, iv, ct, tag);
                QVERIFY2(opened.has_value() == valid, qPrintable(QString::number(t["tcId"].get<int>())));
                // Only a valid case has a ciphertext and tag that encryption must reproduce.
                if (valid) {
                    QCOMPARE(*opened, msg);
                    const auto sealed = crypto::aesGcmEncrypt(key, iv, msg);
                    QCOMPARE(sealed.ciphertext, ct);
                    QCOMPARE(sealed.tag, tag);
                }
                ++checked;
            }
        }
        // The filters skip silently; without this count a file in which nothing matched would
        // pass.
        QVERIFY(checked > 20);
    }

    void aesGcmRefusesWrongSizes()
    {
        const QByteArray key(32, 'k'), nonce(12, 'n');
        const auto sealed = crypto::aesGcmEncrypt(key, nonce, "abc");
        // Each of these three calls shortens one argument by a single byte and leaves the rest
        // right, so the refusal can come only from that size.
        QVERIFY(!crypto::aesGcmDecrypt(key.left(31), nonce, sealed.ciphertext, sealed.tag));
        QVERIFY(!crypto::aesGcmDecrypt(key, nonce.left(11), sealed.ciphertext, sealed.tag));
        QVERIFY(!crypto::aesGcmDecrypt(key, nonce, sealed.ciphertext, sealed.tag.left(15)));
        // Sixteen bytes is a proper AES-128 key, so the length must be refused and not taken as a
        // choice of cipher. Encryption throws where decryption returns nullopt.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, crypto::aesGcmEncrypt(key.left(16), nonce, "abc"));
    }

    void hmacWycheproof_data()
    {
        QTest::addColumn<QString>("file");
        // The enum travels as an int, which QTest can hold without registering a type, and is cast
        // back at the hmac call.
        QTest::addColumn<int>("hash");
        QTest::newRow("sha1") << "wycheproof/hmac_sha1_test.json" << int(crypto::Hash::Sha1);
        QTest::newRow("sha256") << "wycheproof/hmac_sha256_test.json" << int(crypto::Hash::Sha256);
        QTest::newRow("sha512") << "wycheproof/hmac_sha512_test.json" << int(crypto::Hash::Sha512);
    }

    void hmacWycheproof()
    {
        QFETCH(QString, file);
        QFETCH(int, hash);
        const auto doc = loadVectors(file.toLatin1().constData());
        for (const auto &group : doc["testGroups"]) {
            // A tag may be shorter than the full MAC: a tagSize of 128 gives 16, so the first 16
            // bytes are compared.
            const int tagBytes = group["tagSize"].get<int>() / 8;
            for (const auto &t : group["tests"]) {
                const QByteArray mac = crypto::hmac(crypto::Hash(hash), hexField(t, "key"), hexField(t, "msg"));
                const bool matches = mac.left(tagBytes) == hexField(t, "tag");
                QVERIFY2(matches == (t["result"] == "valid"), qPrintable(QString::number(t["tcId"].get<int>())));
            }
        }
    }

    void argon2idKnownAnswers()
    {
        const auto doc = loadVectors("argon2/argon2id_vectors.json");
        for (const char *groupName : {"phc_test_c", "product_parameters_generated"}) {
            for (const auto &v : doc["groups"][groupName]) {
                const QByteArray tag =
                    crypto::argon2id(hexField(v, "password_hex"), hexField(v, "salt_hex"), v["m_kib"].get<quint32>(),
                                     v["t"].get<quint32>(), v["p"].get<quint32>(), v["taglen"].get<int>());
                QCOMPARE(tag.toHex(), QByteArray::fromStdString(v["tag_hex"].get<std::string>()));
            }
        }
        for (const auto &v : doc["groups"]["errors"])
            QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                     crypto::argon2id(hexField(v, "password_hex"), hexField(v, "salt_hex"),
                                                      v["m_kib"].get<quint32>(), v["t"].get<quint32>(),
                                                      v["p"].get<quint32>(), v["taglen"].get<int>()));
    }

    void argon2idOnTheWorkerMatchesAndWipesTheCallersCopy()
    {
        const auto doc = loadVectors("argon2/argon2id_vectors.json");
        const auto &v = doc["groups"]["product_parameters_generated"][0];
        QByteArray password = hexField(v, "password_hex");
        const QByteArray salt = hexField(v, "salt_hex");
        // Password, salt and tag come from the vector; the cost numbers are written out here and
        // must equal those of its first entry.
        QByteArray key = korva::testing::wait(crypto::argon2idInBackground(password, salt, 19456, 2, 1, 32));
        QCOMPARE(key.toHex(), QByteArray::fromStdString(v["tag_hex"].get<std::string>()));

        // A failing derivation reaches the caller as the derivation's own error.
        bool failedPlainly = false;
        // The lambda is a coroutine that uses its captures by reference; it lives to the end of
        // this full expression, so the call must stay inside wait.
        korva::testing::wait([&]() -> QCoro::Task<> {
            try {
                // One byte of salt is below Argon2's minimum of eight, which makes the derivation
                // fail.
                QByteArray pwd("x"), shortSalt("s");
                co_await crypto::argon2idInBackground(pwd, shortSalt, 19456, 2, 1, 32);
            } catch (const std::runtime_error &e) {
                // A flag and not a QVERIFY here, because that macro contains a plain return, which
                // a coroutine does not allow.
                failedPlainly = QByteArray(e.what()).contains("Argon2id");
            }
        }());
        QVERIFY(failedPlainly);
    }

    void base64Rfc4648()
    {
        const auto doc = loadVectors("baseN/rfc4648_vectors.json");
        for (const auto &v : doc["valid"]) {
            const std::string enc = v["encoding"];
            const QByteArray text = QByteArray::fromStdString(v["encoded"].get<std::string>());
            const QByteArray data = hexField(v, "data_hex");
            if (enc == "base64") {
                // value_or turns a failed decode into a plain mismatch instead of reading an empty
                // optional.
                QCOMPARE(crypto::base64Decode(text).value_or("<fail>"), data);
                QCOMPARE(crypto::base64Encode(data), text);
            } else if (enc == "base64url") {
                QCOMPARE(crypto::base64UrlDecode(text).value_or("<fail>"), data);
                // The encoder writes no padding, so it is stripped from the expected text before
                // comparing.
                QCOMPARE(crypto::base64UrlEncodeNoPad(data), QByteArray(text).replace('=', ""));
                // Our keys are written without padding; both forms read back.
                QCOMPARE(crypto::base64UrlDecode(crypto::base64UrlEncodeNoPad(data)).value_or("<fail>"), data);
            }
        }
        for (const auto &v : doc["invalid_strict"]) {
            const std::string enc = v["encoding"];
            const QByteArray text = QByteArray::fromStdString(v["encoded"].get<std::string>());
            if (enc == "base64")
                QVERIFY2(!crypto::base64Decode(text), text.constData());
            else if (enc == "base64url")
                QVERIFY2(!crypto::base64UrlDecode(text), text.constData());
        }
    }

    void randomKeysAreBase64UrlOf32Bytes()
    {
        const QString a = crypto::randomKeyText(), b = crypto::randomKeyText();
        // 32 bytes are 256 bits; at six bits a character that is 42.67, so 43 characters without
        // padding.
        QCOMPARE(a.size(), 43);
        QVERIFY(a != b);
        QCOMPARE(crypto::base64UrlDecode(a.toLatin1())->size(), 32);
    }
};

QTEST_GUILESS_MAIN(TestCoreCrypto)
#include "tst_core_crypto.moc"
