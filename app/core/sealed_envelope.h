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
#include <utility>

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
    // Where the ciphertext text stands in the file.
    qsizetype ciphertextFrom = 0;
    qsizetype ciphertextSize = 0;
};

// Checks the envelope bytes: a JSON object, the constants, then salt, nonce and mac (strict Base64,
// their sizes). The ciphertext member must be a string; its Base64 is checked by `ciphertext`.
// Pass the bytes by moving them in: an envelope as written is then read without a copy.
Parts read(QByteArray bytes, const ReadRules &rules);

// The salt of an envelope laid out as `write` lays it, from the file's first bytes, so that the key
// can be derived while the rest is read; nothing for any other text (`read` then judges the file).
std::optional<QByteArray> saltAsWritten(QByteArrayView head, const Kdf &kdf);

// An envelope laid out as `write` lays it, read from a view of the whole file
// with its ciphertext decoded straight from there; nothing for any other text or for any member
// `read` would refuse, so that `read` gives its messages.
std::optional<std::pair<Parts, QByteArray>> readDecodedAsWritten(QByteArrayView file, const ReadRules &rules);

// The same for files: the salt from the file's first bytes, and the whole file read.
// Nothing when the file cannot be opened either: the caller's general path then says why.
std::optional<QByteArray> saltOfFile(const QString &path, const Kdf &kdf);
std::optional<std::pair<Parts, QByteArray>> readFileAsWritten(const QString &path, const ReadRules &rules);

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

// A file's envelope opened with a password: its members, the decoded ciphertext and the key.
struct Unsealing {
    Parts parts;
    QByteArray ciphertext;
    crypto::SecretBytes key;
};

// Reads the envelope file at `path` and derives its key from the password. When the salt can be read
// from the file's first bytes, the key is derived on one core while the other reads and decodes the
// file, and derived again when the file was replaced between the two reads. Any other file is read by
// `readEnvelope`, which throws the store's own messages: after the derivation when the salt came
// early, before it otherwise. CancelledByLock when `cancelled` says so after a derivation; the
// ciphertext's Base64 is judged last (`invalid`). The ciphertext sits at the start of a buffer with
// room behind it, so that it can be decrypted in place and the plaintext parsed there.
QCoro::Task<Unsealing> unsealFile(Kdf kdf, QString path, ReadRules rules, QString password,
                                  std::function<Parts()> readEnvelope, std::function<bool()> cancelled);

// Argon2id with the envelope's parameters on the background worker. The password's UTF-8 copy is
// wiped here; the caller wipes the returned key (crypto::SecretBytes).
QCoro::Task<QByteArray> deriveKey(Kdf kdf, QString password, QByteArray salt);

} // namespace korva::envelope
