#pragma once

// The password-sealed envelope the notebook, the password vault and the passphrase copies of sync
// share: compact JSON naming Argon2id v1.3 and AES-256-GCM, with the salt, nonce, ciphertext and
// tag in standard Base64. Each store brings its own texts and exception type; the format, the
// key derivation and the password rule's arithmetic live here once.
//
//   {"formatVersion":1,"kdf":"argon2id","memoryKiB":19456,"iterations":2,"parallelism":1,
//    "cipher":"aes-256-gcm","salt":"…","nonce":"…","ciphertext":"…","mac":"…"}

#include "app/core/crypto.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace korva::envelope {

// A store's Argon2id parameters and salt size: written into its files, and the only ones its
// files may name.
struct Kdf {
    quint32 memoryKiB;
    quint32 iterations;
    quint32 parallelism;
    int saltSize;
};

// How a store counts the characters of a password: the notebook and the vault count code points
// (twelve emoji are twelve characters), sync counts UTF-16 units as its other devices do.
enum class Counting { CodePoints, Utf16Units };

struct PasswordRule {
    Counting counting = Counting::CodePoints;
    qsizetype minimumCharacters = 12;
    qsizetype maximumUtf8Bytes = 1024;
};

// True when the password is long enough and its UTF-8 form not too long. Wipes its own copies.
bool meetsRule(const QString &password, const PasswordRule &rule);

// Throws the store's own exception with the message; never returns.
using Raise = std::function<void(const QString &message)>;

// The texts a store shows for an envelope it cannot read.
struct Messages {
    QString unreadable;  // not a JSON object
    QString unsupported; // another format, key derivation, parameters or cipher
    QString invalid;     // a member missing, not strict Base64, or of the wrong size
};

struct ReadRules {
    Kdf kdf;
    Messages messages;
    Raise raise;
    // The envelope must have these ten members and no others (sync refuses anything else).
    bool exactMembers = false;
};

// The members of an envelope that passed the checks. The ciphertext stays Base64 text until it is
// needed, so a caller may decode a large one on another core while the key is derived.
struct Parts {
    QByteArray salt;
    QByteArray nonce;
    QByteArray tag;
    QByteArray ciphertextText;
};

// Checks the envelope bytes: a JSON object, the constants, then salt, nonce and mac (strict Base64,
// their sizes). The ciphertext member must be a string; its Base64 is checked by `ciphertext`.
// Pass the bytes by moving them in: an envelope as written is then read without a copy.
Parts read(QByteArray bytes, const ReadRules &rules);

// The decoded ciphertext; raises `invalid` when it is not strict Base64.
QByteArray ciphertext(const Parts &parts, const ReadRules &rules);

// Standard Base64 with padding and nothing else: no other characters, no missing or misplaced "=",
// no stray bits in the last group.
std::optional<QByteArray> decodeBase64Strict(QByteArrayView text);

// The envelope text of one sealing; written out rather than dumped, since Base64 needs no escaping
// and a JSON writer would scan megabytes of ciphertext for characters to escape.
QByteArray write(const Kdf &kdf, const QByteArray &salt, const QByteArray &nonce, const crypto::Sealed &sealed);
// The same into `out`, whose capacity is kept and grown only when too small: a store saved again and
// again reuses one buffer instead of faulting in a new one of many megabytes each time.
void writeInto(QByteArray &out, const Kdf &kdf, const QByteArray &salt, const QByteArray &nonce,
               const crypto::Sealed &sealed);

// Argon2id with the envelope's parameters on the background worker. The password's UTF-8 copy is
// wiped here; the caller wipes the returned key (crypto::SecretBytes).
QCoro::Task<QByteArray> deriveKey(Kdf kdf, QString password, QByteArray salt);

} // namespace korva::envelope
