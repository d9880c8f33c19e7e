#pragma once

// The compose editor's and the add-account dialog's own state: their texts, their checks and
// what they hand back when they close.

#include "app/features/mail/mail_account.h"
#include "app/features/mail/mail_drafts.h"

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace korva::mail {

class KorvaComposeEditorState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The mail workspace opens the editor")
    Q_PROPERTY(QStringList accounts READ accounts CONSTANT)
    Q_PROPERTY(QString from MEMBER _from NOTIFY changed)
    Q_PROPERTY(QString to MEMBER _to NOTIFY changed)
    Q_PROPERTY(QString cc MEMBER _cc NOTIFY changed)
    Q_PROPERTY(QString bcc MEMBER _bcc NOTIFY changed)
    Q_PROPERTY(QString subject MEMBER _subject NOTIFY changed)
    Q_PROPERTY(QString body MEMBER _body NOTIFY changed)
    Q_PROPERTY(bool showCc MEMBER _showCc NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool focusBody READ focusBody CONSTANT)

public:
    enum class Outcome { Send, Save, Discard };

    KorvaComposeEditorState(MailDraft draft, QStringList accounts, bool storedDraft, QObject *parent = nullptr);

    const QStringList &accounts() const { return _accounts; }
    const QString &error() const { return _error; }
    QString title() const;
    bool focusBody() const { return !_draft.to.trimmed().isEmpty(); }
    bool storedDraft() const { return _storedDraft; }
    const MailDraft &original() const { return _draft; }

    // The draft as the fields stand.
    MailDraft draftNow() const;

    // "Gönder": true when the editor closed with the draft to send; false with `error` set.
    Q_INVOKABLE bool send();
    // The close button: true when it closed at once (nothing written); false when the view must
    // ask whether to keep the text.
    Q_INVOKABLE bool requestClose();
    // The answer to that question: "save" or "discard" close the editor; anything else stays.
    Q_INVOKABLE void answerClose(const QString &answer);

signals:
    void changed();
    void finished(korva::mail::KorvaComposeEditorState::Outcome outcome);

private:
    MailDraft _draft;
    QStringList _accounts;
    bool _storedDraft;
    QString _from, _to, _cc, _bcc, _subject, _body;
    bool _showCc;
    QString _error;
    bool _done = false;
};

class KorvaAddAccountDialogState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString password MEMBER _password NOTIFY changed)
    Q_PROPERTY(QString imapHost READ imapHost WRITE setImapHost NOTIFY changed)
    Q_PROPERTY(QString imapPort READ imapPort WRITE setImapPort NOTIFY changed)
    Q_PROPERTY(QString smtpHost READ smtpHost WRITE setSmtpHost NOTIFY changed)
    Q_PROPERTY(QString smtpPort READ smtpPort WRITE setSmtpPort NOTIFY changed)
    Q_PROPERTY(QString imapSecurity READ imapSecurity WRITE setImapSecurity NOTIFY changed)
    Q_PROPERTY(QString smtpSecurity READ smtpSecurity WRITE setSmtpSecurity NOTIFY changed)
    Q_PROPERTY(bool serversShown MEMBER _serversShown NOTIFY changed)
    Q_PROPERTY(bool serversEdited READ serversEdited NOTIFY changed)
    Q_PROPERTY(bool insecure READ insecure NOTIFY changed)
    Q_PROPERTY(QString serversButton READ serversButton NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    explicit KorvaAddAccountDialogState(QObject *parent = nullptr);

    const QString &email() const { return _email; }
    void setEmail(const QString &text);
    const QString &imapHost() const { return _imapHost; }
    void setImapHost(const QString &text);
    const QString &imapPort() const { return _imapPort; }
    void setImapPort(const QString &text);
    const QString &smtpHost() const { return _smtpHost; }
    void setSmtpHost(const QString &text);
    const QString &smtpPort() const { return _smtpPort; }
    void setSmtpPort(const QString &text);
    const QString &imapSecurity() const { return _imapSecurity; }
    void setImapSecurity(const QString &value);
    const QString &smtpSecurity() const { return _smtpSecurity; }
    void setSmtpSecurity(const QString &value);
    bool serversEdited() const { return _serversEdited; }
    bool insecure() const;
    QString serversButton() const;
    const QString &error() const { return _error; }

    // Empty fields again, for the next time the dialog opens.
    Q_INVOKABLE void reset();
    // "Bağlan": true when the fields make an account (then `result` holds it).
    Q_INVOKABLE bool submit();
    // The account and the password exactly as typed; the dialog forgets the password.
    std::optional<std::pair<KorvaMailAccount, QString>> takeResult();

signals:
    void changed();

private:
    void _edited();

    QString _email, _password, _imapHost, _imapPort = QStringLiteral("993"), _smtpHost,
                                          _smtpPort = QStringLiteral("465");
    QString _imapSecurity = QStringLiteral("ssl"), _smtpSecurity = QStringLiteral("ssl");
    bool _serversShown = false;
    bool _serversEdited = false;
    QString _error;
    std::optional<std::pair<KorvaMailAccount, QString>> _result;
};

} // namespace korva::mail
