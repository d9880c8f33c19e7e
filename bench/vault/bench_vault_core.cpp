// Timings of the password vault on a large vault: Argon2id alone, unlock and save with 10,000
// entries, and the strength estimate plus health check over 10,000 logins.

#include "app/core/crypto.h"
#include "app/core/primitives.h"
#include "app/core/files.h"
#include "app/features/vault/encrypted_vault.h"
#include "app/features/vault/vault_tools.h"
#include "bench/support/big_stores.h"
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

using korva::bench::medianMs;
using korva::bench::sampleEntry;
using korva::bench::writeLargeVault;

// Measures how long the main vault operations take against a throwaway vault of 10,000 entries and
// prints the figures to standard output. The key derivation is timed first, because the unlock
// timing includes it and is reported beside it. One vault object then serves the rest: the unlock
// rounds leave it open, the save rounds change it through copies of its entries, and the search
// runs over the list as it stands after those saves. The strength and health figures use a
// separate list of generated logins.
int main(int argc, char **argv)
{
    korva::primitives::keepLargeBlocks();
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString password = QStringLiteral("kıyaslama için ana parola");
    constexpr int kEntries = 10000;

    // Made once, outside the timed lambda, so the random draw adds nothing to the Argon2id figure.
    const QByteArray salt = crypto::randomBytes(16);
    const double argon = medianMs(7, [&] {
        crypto::argon2id(password.toUtf8(), salt, korva::bench::kVaultKdf.memoryKiB, korva::bench::kVaultKdf.iterations,
                         korva::bench::kVaultKdf.parallelism, 32);
    });
    out << "argon2id (19456 KiB, t=2, p=1):            " << QString::number(argon, 'f', 1) << " ms\n" << Qt::flush;

    // The vault below is given only the directory, so the file has to be there first, written with
    // the password that the unlock uses.
    writeLargeVault(QDir(dir.path()).filePath(QStringLiteral("vault.korva")), password, kEntries);
    out << "vault.korva with " << kEntries
        << " entries: " << QFileInfo(QDir(dir.path()).filePath(QStringLiteral("vault.korva"))).size() / 1024
        << " KiB\n";

    EncryptedKorvaVault vault(dir.path());
    // From the locked state: the lock's wipe of 10,000 entries is not the unlock's.
    const double unlock = medianMs(5, [&] {
        vault.lock();
        QElapsedTimer timer;
        timer.start();
        wait(vault.unlock(password));
        // Nanoseconds to milliseconds: 45,500,000 ns becomes 45.5.
        return timer.nsecsElapsed() / 1e6;
    });
    out << "unlock, 10,000 entries (Argon2id included): " << QString::number(unlock, 'f', 1) << " ms\n";
    // One record with fields split by bars. The limit in the last field is plain text; nothing
    // here compares the figures with it.
    out << "REPORT|vault unlock, 10,000 entries|" << unlock << "|Argon2id alone|" << argon << "|<= Argon2id + 20 ms\n";

    const QList<KorvaVaultEntry> entries = vault.entries();
    int n = 0;
    // The step of 37 spreads the saves over the list: entries 0, 37, 74 and so on, with the
    // remainder keeping the index below kEntries.
    const double save = medianMs(11, [&] { wait(vault.save(entries.at(n++ * 37 % kEntries))); });
    out << "save, 10,000 entries:                       " << QString::number(save, 'f', 1) << " ms\n";

    // The screen rates every stored password and runs the health check on each build.
    QList<KorvaVaultEntry> logins;
    // The bound is the number of logins collected, not i, since samples of other types are skipped
    // and i may run well past kEntries.
    for (int i = 0; logins.size() < kEntries; ++i)
        if (KorvaVaultEntry e = sampleEntry(i); e.type == KorvaVaultType::login)
            logins << e;
    // Declared outside the lambda so that the counts of the last round can be printed after the
    // timing.
    qsizetype weak = 0, reused = 0;
    const double strength = medianMs(11, [&] {
        qsizetype rated = 0;
        for (const KorvaVaultEntry &e : logins)
            rated += strengthScore(estimateStrength(e.password));
        const VaultHealth health = loginHealth(logins);
        weak = health.weak.size();
        // The zero term leaves the count unchanged and only makes use of the summed scores.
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
