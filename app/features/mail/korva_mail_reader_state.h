#pragma once

// One shown message: its header texts, the body as it loads, the verification code, the
// attachments and the sanitised HTML with the remote-images choice. A reader for another message
// is a fresh object; the actions go to the workspace state.

#include "app/features/mail/korva_mail_workspace_state.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace korva::mail {

// What the reader shows of a body at most (UTF-16 code units, of the text or of the HTML's text);
// a note says the rest is left out. The whole body stays for replies, notes and the code.
inline constexpr qsizetype kMaxShownBody = 2 * 1024 * 1024;

class KorvaMailReaderState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(korva::mail::KorvaMailWorkspaceState *workspace READ workspace WRITE setWorkspace NOTIFY mailUpdated)
    Q_PROPERTY(QString mailKey READ mailKey WRITE setMailKey NOTIFY mailUpdated)
    Q_PROPERTY(bool valid READ valid NOTIFY mailUpdated)
    Q_PROPERTY(QString subject READ subject NOTIFY mailUpdated)
    Q_PROPERTY(QString sender READ sender NOTIFY mailUpdated)
    Q_PROPERTY(QString avatar READ avatar NOTIFY mailUpdated)
    Q_PROPERTY(QString recipients READ recipients NOTIFY mailUpdated)
    Q_PROPERTY(QString date READ date NOTIFY mailUpdated)
    Q_PROPERTY(bool seen READ seen NOTIFY mailUpdated)
    Q_PROPERTY(bool flagged READ flagged NOTIFY mailUpdated)
    Q_PROPERTY(int bodyStatus READ bodyStatus NOTIFY bodyChanged)
    Q_PROPERTY(QString code READ code NOTIFY bodyChanged)
    Q_PROPERTY(korva::mail::MailAttachmentModel *attachments READ attachments CONSTANT)
    Q_PROPERTY(bool hasHtml READ hasHtml NOTIFY bodyChanged)
    Q_PROPERTY(QString html READ html NOTIFY bodyChanged)
    Q_PROPERTY(int blockedImages READ blockedImages NOTIFY bodyChanged)
    Q_PROPERTY(bool remoteImagesAllowed READ remoteImagesAllowed NOTIFY bodyChanged)
    Q_PROPERTY(QString text READ text NOTIFY bodyChanged)
    Q_PROPERTY(QString textHtml READ textHtml NOTIFY bodyChanged)
    Q_PROPERTY(bool shortened READ shortened NOTIFY bodyChanged)

public:
    enum BodyStatus { BodyLoading, BodyFailed, BodyLoaded };
    Q_ENUM(BodyStatus)

    explicit KorvaMailReaderState(QObject *parent = nullptr);

    KorvaMailWorkspaceState *workspace() const { return _workspace; }
    void setWorkspace(KorvaMailWorkspaceState *workspace);
    const QString &mailKey() const { return _key; }
    void setMailKey(const QString &key);

    bool valid() const { return _mail.has_value(); }
    QString subject() const;
    QString sender() const;
    QString avatar() const;
    QString recipients() const;
    QString date() const;
    bool seen() const { return _mail && _mail->seen; }
    bool flagged() const { return _mail && _mail->flagged; }
    int bodyStatus() const { return _status; }
    const QString &code() const { return _code; }
    MailAttachmentModel *attachments() { return &_attachments; }
    bool hasHtml() const { return _body && _body->html.has_value(); }
    const QString &html() const { return _html; }
    int blockedImages() const { return _blocked; }
    bool remoteImagesAllowed() const { return _remoteImages; }
    // The plain text as shown: at most kMaxShownBody of it.
    const QString &text() const { return _text; }
    // True when the body shown is only the start of a longer one.
    bool shortened() const { return _textShortened || _htmlShortened; }
    // The plain text escaped, as one paragraph with a line height of 1.55 and its line breaks kept.
    QString textHtml() const;
    const std::optional<CachedMail> &mail() const { return _mail; }

    Q_INVOKABLE void retry();
    Q_INVOKABLE void toggleRemoteImages();
    Q_INVOKABLE void saveAttachment(const QString &id);
    Q_INVOKABLE void copyCode();
    Q_INVOKABLE void reply(bool all);
    Q_INVOKABLE void forward();
    Q_INVOKABLE void remove();
    Q_INVOKABLE void archive();
    Q_INVOKABLE void toggleStar();
    Q_INVOKABLE void toggleRead();
    Q_INVOKABLE void saveToNote();

    // The running load and sanitising, for tests.
    QCoro::Task<> loaded();

signals:
    void mailUpdated();
    void bodyChanged();
    void leave();
    void codeCopied();

private:
    void _bind();
    QCoro::Task<> _load();
    QCoro::Task<> _sanitize();

    QPointer<KorvaMailWorkspaceState> _workspace;
    QString _key;
    std::optional<CachedMail> _mail;
    int _status = BodyLoading;
    std::optional<CachedBody> _body;
    QString _code;
    QString _html;
    QString _text;
    bool _textShortened = false, _htmlShortened = false;
    int _blocked = 0;
    bool _remoteImages = false;
    int _generation = 0;
    MailAttachmentModel _attachments;
    QFuture<void> _settled;
    QMetaObject::Connection _changedConnection, _removedConnection;
};

} // namespace korva::mail
