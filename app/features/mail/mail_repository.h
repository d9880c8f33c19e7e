#pragma once

#include "app/features/mail/mail_account.h"
#include "app/features/mail/mail_secrets.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

namespace korva::mail {

// accounts.json is not JSON: the list is not touched, and the caller reports it.
class MailAccountsParseError : public Error {
public:
    explicit MailAccountsParseError(const QString &detail)
        : Error(QStringLiteral("Hesap listesi okunamadı: %1").arg(detail))
    {
    }
};

struct LegacyImportResult {
    QList<KorvaMailAccount> accounts;
    bool imported = false;

    static const LegacyImportResult &none();
};

class KorvaMailRepository {
public:
    explicit KorvaMailRepository(QString baseDirectory, bool allowLegacyImport = true);

    const QString &mailDirectory() const { return _mailDirectory; }
    QString accountsFile() const;
    bool allowLegacyImport() const { return _allowLegacyImport; }

    QCoro::Task<QList<KorvaMailAccount>> loadAccounts() const;
    QCoro::Task<> saveAccounts(QList<KorvaMailAccount> accounts) const;
    QCoro::Task<LegacyImportResult> importLegacyAccounts() const;

    // The whole list text: first occurrence of an address wins; entries without address or host
    // are skipped. Throws MailAccountsParseError on invalid JSON, MailAccountTypeError on bad types.
    static QList<KorvaMailAccount> decodeAccounts(const QByteArray &text);
    static QByteArray encodeAccounts(const QList<KorvaMailAccount> &accounts);

    // Where older installations kept their list: directly in the base folder, under "KorvaPost".
    static QString legacyAccountsFile();

private:
    QString _mailDirectory;
    bool _allowLegacyImport;
};

struct MailStartup {
    QList<KorvaMailAccount> accounts;
    bool legacyFound = false;
};

// What the mail area does when it opens: take over an older installation's list and passwords.
// Channel errors: a missing host ends the password loop, a host error skips that account.
QCoro::Task<MailStartup> openMailAccounts(QString dataDirectory, KorvaMailSecrets secrets);

} // namespace korva::mail
