// Timings of the password vault on a large vault: Argon2id alone, unlock and save with 10,000
// entries, and the strength estimate plus health check over 10,000 logins.

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/sealed_envelope.h"
#include "app/features/vault/encrypted_vault.h"
#include "app/features/vault/vault_tools.h"
#include "tests/support/await_task.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

using namespace korva;
using namespace korva::vault;

using korva::testing::wait;

namespace {

// The vault's own key derivation parameters, as its files name them.
constexpr envelope::Kdf kKdf{EncryptedKorvaVault::kMemoryKiB, EncryptedKorvaVault::kIterations,
                             EncryptedKorvaVault::kParallelism, EncryptedKorvaVault::kSaltSize};

template <typename F> double medianMs(int rounds, F &&f)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        f();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

KorvaVaultEntry sampleEntry(int i)
{
    KorvaVaultEntry e;
    e.id = EncryptedKorvaVault::newId();
    e.updatedAt = isotime::nowMicros() - qint64(i) * 1000000;
    e.createdAt = e.updatedAt;
    switch (i % 4) {
    case 0:
    case 1:
        e.type = KorvaVaultType::login;
        e.title = QStringLiteral("Site %1").arg(i);
        e.username = QStringLiteral("kullanici%1@example.com").arg(i);
        // Every tenth login shares a password, every seventh is weak.
        e.password = i % 7 == 0    ? QStringLiteral("parola%1").arg(i % 50)
                     : i % 10 == 0 ? QStringLiteral("Ortak-Parola-2024!")
                                   : generatePassword();
        e.website = QStringLiteral("https://www.site%1.example.com/giris").arg(i);
        e.totp = i % 3 == 0 ? QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ") : QString();
        break;
    case 2:
        e.type = KorvaVaultType::card;
        e.title = QStringLiteral("Kart %1").arg(i);
        e.fields = {
            {QStringLiteral("cardholder"), QStringLiteral("AYŞE YILMAZ")},
            {QStringLiteral("cardNumber"), QStringLiteral("4111 1111 1111 %1").arg(i % 10000, 4, 10, QChar(u'0'))},
            {QStringLiteral("cardExpiry"), QStringLiteral("12/29")},
            {QStringLiteral("cardCvv"), QStringLiteral("123")}};
        break;
    default:
        e.type = KorvaVaultType::note;
        e.title = QStringLiteral("Not %1").arg(i);
        e.notes = QStringLiteral("Kurtarma kodları ve açıklamalar, satır satır.\n").repeated(4);
        break;
    }
    e.folder = i % 5 == 0 ? QStringLiteral("İş") : QString();
    e.favorite = i % 97 == 0;
    return e;
}

// A vault file of `count` entries written directly, so that the benchmark does not need 10,000 saves.
void writeLargeVault(const QString &file, const QString &password, int count)
{
    const QByteArray salt = crypto::randomBytes(kKdf.saltSize);
    const QByteArray key =
        crypto::argon2id(password.toUtf8(), salt, kKdf.memoryKiB, kKdf.iterations, kKdf.parallelism, 32);
    json::Json list = json::Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(sampleEntry(i).toJson());
    json::Json content = json::Json::object();
    content["schemaVersion"] = 2;
    content["entries"] = std::move(list);
    const QByteArray nonce = crypto::randomBytes(12);
    const crypto::Sealed sealed = crypto::aesGcmEncrypt(key, nonce, json::dump(content));
    files::writeAtomic(file, envelope::write(kKdf, salt, nonce, sealed));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString password = QStringLiteral("kıyaslama için ana parola");
    constexpr int kEntries = 10000;

    const QByteArray salt = crypto::randomBytes(16);
    const double argon = medianMs(
        7, [&] { crypto::argon2id(password.toUtf8(), salt, kKdf.memoryKiB, kKdf.iterations, kKdf.parallelism, 32); });
    out << "argon2id (19456 KiB, t=2, p=1):            " << QString::number(argon, 'f', 1) << " ms\n" << Qt::flush;

    writeLargeVault(QDir(dir.path()).filePath(QStringLiteral("vault.korva")), password, kEntries);
    out << "vault.korva with " << kEntries
        << " entries: " << QFileInfo(QDir(dir.path()).filePath(QStringLiteral("vault.korva"))).size() / 1024
        << " KiB\n";

    EncryptedKorvaVault vault(dir.path());
    const double unlock = medianMs(5, [&] {
        vault.lock();
        wait(vault.unlock(password));
    });
    out << "unlock, 10,000 entries (Argon2id included): " << QString::number(unlock, 'f', 1) << " ms\n";
    out << "REPORT|vault unlock, 10,000 entries|" << unlock << "|Argon2id alone|" << argon << "|<= Argon2id + 20 ms\n";

    const QList<KorvaVaultEntry> entries = vault.entries();
    int n = 0;
    const double save = medianMs(11, [&] { wait(vault.save(entries.at(n++ * 37 % kEntries))); });
    out << "save, 10,000 entries:                       " << QString::number(save, 'f', 1) << " ms\n";

    // The screen rates every stored password and runs the health check on each build.
    QList<KorvaVaultEntry> logins;
    for (int i = 0; logins.size() < kEntries; ++i)
        if (KorvaVaultEntry e = sampleEntry(i); e.type == KorvaVaultType::login)
            logins << e;
    qsizetype weak = 0, reused = 0;
    const double strength = medianMs(11, [&] {
        qsizetype rated = 0;
        for (const KorvaVaultEntry &e : logins)
            rated += strengthScore(estimateStrength(e.password));
        const VaultHealth health = loginHealth(logins);
        weak = health.weak.size();
        reused = health.reused.size() + rated * 0;
    });
    out << "estimateStrength + vaultHealth, 10,000 logins: " << QString::number(strength, 'f', 1) << " ms (" << weak
        << " weak, " << reused << " reused)\n";

    const QList<KorvaVaultEntry> current = vault.entries();
    const double search = medianMs(11, [&] {
        int hits = 0;
        for (const KorvaVaultEntry &e : current)
            hits += matchesVaultSearch(e, QStringLiteral("site 12")) ? 1 : 0;
        Q_UNUSED(hits);
    });
    out << "search over 10,000 entries:                 " << QString::number(search, 'f', 1) << " ms" << Qt::endl;
    return 0;
}
