// After a vault is locked, this process's memory holds neither its password (UTF-8 or UTF-16), nor a
// secret it decrypted, nor the derived key. The process reads its own memory through /proc/self/maps
// and /proc/self/mem. The secrets are kept here only masked, so the search never finds itself.

#include "app/core/crypto.h"
#include "app/core/json.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/vault/encrypted_vault.h"
#include "tests/support/await_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace korva;
using korva::testing::wait;

namespace {

constexpr unsigned char kMask = 0x5A;

// Bytes kept XOR-masked, as the fixtures' passwords and secrets are stored in this file.
QByteArray unmask(const char *hex)
{
    QByteArray bytes = QByteArray::fromHex(hex);
    for (char &c : bytes)
        c = static_cast<char>(c ^ kMask);
    return bytes;
}

// A pattern to look for, stored complemented: memory that holds the pattern itself never matches.
struct Needle {
    QString name;
    std::vector<unsigned char> inverted;
};

Needle needle(const QString &name, QByteArray plain)
{
    Needle n{name, {}};
    for (char c : plain)
        n.inverted.push_back(static_cast<unsigned char>(~static_cast<unsigned char>(c)));
    crypto::cleanse(plain);
    return n;
}

// The UTF-8 and UTF-16 forms of a text given masked; the plain copies are wiped on the way.
void addText(std::vector<Needle> &needles, const QString &name, const char *maskedHex)
{
    QByteArray utf8 = unmask(maskedHex);
    QString text = QString::fromUtf8(utf8);
    needles.push_back(needle(name + QStringLiteral(" (UTF-16)"),
                             QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2)));
    crypto::cleanse(text);
    needles.push_back(needle(name + QStringLiteral(" (UTF-8)"), std::move(utf8)));
}

// Names of the needles found anywhere in readable memory of this process.
QStringList findInOwnMemory(const std::vector<Needle> &needles)
{
    QStringList found;
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0 || !maps)
        return {QStringLiteral("<cannot read own memory>")};
    struct Region {
        unsigned long from, to;
        std::string line;
    };
    std::vector<Region> regions;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r')
            continue;
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
            continue;
        regions.push_back({from, to, line});
    }
    constexpr std::size_t kChunk = 1 << 20, kOverlap = 4096;
    std::vector<unsigned char> buffer(kChunk + kOverlap);
    for (const Region &r : regions) {
        for (unsigned long at = r.from; at < r.to; at += kChunk) {
            const std::size_t want = std::min<unsigned long>(kChunk + kOverlap, r.to - at);
            const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
            if (got <= 0)
                continue;
            for (const Needle &n : needles) {
                const std::size_t size = n.inverted.size();
                const auto first = static_cast<unsigned char>(~n.inverted[0]);
                for (std::size_t i = 0; i + size <= static_cast<std::size_t>(got); ++i) {
                    if (buffer[i] != first)
                        continue;
                    std::size_t k = 1;
                    while (k < size && buffer[i + k] == static_cast<unsigned char>(~n.inverted[k]))
                        ++k;
                    if (k == size && !found.contains(n.name))
                        found << n.name;
                    if (k == size && qEnvironmentVariableIsSet("KORVA_MEMORY_SCAN_WHERE"))
                        qWarning("%s at %lx in %s", qPrintable(n.name), at + i, r.line.c_str());
                }
            }
        }
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    ::close(mem);
    return found;
}

// The fixture's envelope salt and the key Argon2id derives from it, masked like the rest.
Needle derivedKey(const QString &file, const char *maskedPassword)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no fixture>"), {0}};
    const auto envelope = json::parse(f.readAll());
    const QByteArray salt = QByteArray::fromBase64(QByteArray::fromStdString((*envelope)["salt"].get<std::string>()));
    QByteArray password = unmask(maskedPassword);
    QByteArray key = crypto::argon2id(password, salt, 19456, 2, 1, 32);
    crypto::cleanse(password);
    return needle(QStringLiteral("derived key"), std::move(key));
}

QString revealPassword(const char *maskedHex)
{
    QByteArray utf8 = unmask(maskedHex);
    QString password = QString::fromUtf8(utf8);
    crypto::cleanse(utf8);
    return password;
}

template <typename Vault> void unlockWith(Vault &vault, const char *maskedPassword)
{
    QString password = revealPassword(maskedPassword);
    wait(vault.unlock(password));
    crypto::cleanse(password);
}

// After a lock nothing is left, the derived key included.
void expectForgotten(const std::vector<Needle> &needles)
{
    const QStringList left = findInOwnMemory(needles);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
}

// The password vault fixture: its master password, a login's password and a secure note.
constexpr const char *kVaultPassword = "383b9ec59eeb37299eeb207a3b343b7a2a3b2835363b7a686a686e";
constexpr const char *kVaultLoginPassword = "7a7a38359fc5362f31362f7a2a3b2835363b7a7a";
constexpr const char *kVaultNote = "6b6b6b6b77686868685069696969776e6e6e6e";
// The notebook fixture: its master password and the text of a code block.
constexpr const char *kNotesPassword = "3e359ec5282f7a2a3b2835363b7a686a686e7ab8c6c9";
constexpr const char *kNotesCode = "3c35287a337a33347a2260507a7a7a7a2a2833342e723373";

const QString kFixtures = QStringLiteral(KORVA_SOURCE_DIR "/tests/app/features");

} // namespace

class TestSecretsInMemory : public QObject {
    Q_OBJECT

private slots:
    void passwordVaultForgetsOnLock()
    {
        QTemporaryDir dir;
        const QString fixture = kFixtures + QStringLiteral("/vault/fixtures/independent/vault.korva");
        QVERIFY(QFile::copy(fixture, dir.filePath(QStringLiteral("vault.korva"))));
        std::vector<Needle> needles;
        addText(needles, QStringLiteral("master password"), kVaultPassword);
        addText(needles, QStringLiteral("login password"), kVaultLoginPassword);
        addText(needles, QStringLiteral("secure note"), kVaultNote);
        needles.push_back(derivedKey(fixture, kVaultPassword));

        vault::EncryptedKorvaVault vault(dir.path());
        unlockWith(vault, kVaultPassword);
        QVERIFY(vault.isUnlocked());
        // The search itself works: the open vault's values are there.
        const QStringList whileOpen = findInOwnMemory(needles);
        QVERIFY2(whileOpen.contains(QStringLiteral("login password (UTF-16)")), qPrintable(whileOpen.join(", ")));
        QVERIFY2(whileOpen.contains(QStringLiteral("derived key")), qPrintable(whileOpen.join(", ")));

        vault.lock();
        expectForgotten(needles);
    }

    void notebookForgetsOnLock()
    {
        QTemporaryDir dir;
        const QString fixture = kFixtures + QStringLiteral("/notes/fixtures/independent_notes.vault");
        QVERIFY(QFile::copy(fixture, dir.filePath(QStringLiteral("notes.vault"))));
        std::vector<Needle> needles;
        addText(needles, QStringLiteral("master password"), kNotesPassword);
        addText(needles, QStringLiteral("page text"), kNotesCode);
        needles.push_back(derivedKey(fixture, kNotesPassword));

        notes::EncryptedNotesVault notebook(dir.path());
        unlockWith(notebook, kNotesPassword);
        QCOMPARE(notebook.notes().size(), 3);
        // Saves put the whole notebook's plaintext together and encrypt it on a worker, and
        // replace each page's earlier JSON: none of that may stay behind either.
        {
            const QList<notes::KorvaNote> pages = notebook.notes();
            for (const notes::KorvaNote &page : pages)
                wait(notebook.savePage(page));
        }
        const QStringList whileOpen = findInOwnMemory(needles);
        QVERIFY2(whileOpen.contains(QStringLiteral("page text (UTF-16)")), qPrintable(whileOpen.join(", ")));

        notebook.lock();
        expectForgotten(needles);
    }
};

QTEST_GUILESS_MAIN(TestSecretsInMemory)
#include "tst_secrets_in_memory.moc"
