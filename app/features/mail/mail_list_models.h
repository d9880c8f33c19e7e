#pragma once

// The lists the mail area shows: the sidebar (and the compact source picker), the messages and
// the drafts. Rows are computed by the workspace state; these models only expose them.

#include "app/features/mail/mail_cache.h"
#include "app/screen/record_list_model.h"

#include <QDateTime>
#include <QtQml/qqmlregistration.h>

namespace korva::mail {

struct SidebarRow {
    enum Type { Unified, Drafts, Heading, Account, Folder, Caption, AddAccount };
    QString key;
    int type = Unified;
    QString title;
    QString icon; // icon name (inbox, send, ...)
    QString account;
    QString path;
    int count = 0;
    bool selected = false;
    bool expanded = false;
    bool failed = false;
    bool operator==(const SidebarRow &) const = default;
};

class MailSidebarModel : public screen::RecordListModel<SidebarRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The mail workspace fills it")
public:
    enum Role {
        TypeRole = Qt::UserRole + 1,
        TitleRole,
        IconRole,
        AccountRole,
        PathRole,
        CountRole,
        SelectedRole,
        ExpandedRole,
        FailedRole
    };
    Q_ENUM(Role)
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const SidebarRow &row) const override { return row.key; }
    QVariant roleData(const SidebarRow &row, int role) const override;
};

class MailMessageModel : public screen::RecordListModel<CachedMail> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The mail workspace fills it")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        SenderRole,
        SubjectRole,
        DateRole,
        UnreadRole,
        FlaggedRole,
        AnsweredRole,
        AttachmentsRole,
        AccountRole
    };
    Q_ENUM(Role)
    explicit MailMessageModel(QObject *parent = nullptr);
    QHash<int, QByteArray> roleNames() const override;

    // Dates are relative to this instant (the state's clock at the last redraw).
    void setNow(const QDateTime &now);

    // setRecords for lists of tens of thousands: a list that keeps its rows in place (a flag
    // changed) updates only the rows that differ, and one that grows or shrinks past what the base
    // would diff (a search shown or cleared) resets without building a key per row.
    void setMessages(QList<CachedMail> next);

    // One message's row, found without building a key per row: false when it is not shown.
    bool replaceMail(const CachedMail &mail);
    bool removeMail(const CachedMail &mail);

signals:
    void countChanged();

protected:
    QString keyOf(const CachedMail &mail) const override;
    QVariant roleData(const CachedMail &mail, int role) const override;

private:
    QDateTime _now;
    // While set, the one message with this identity has a key and every other none, so the base's
    // lookups by key find its row with no key built per row.
    const CachedMail *_probe = nullptr;
    // Every key the same: the base sees duplicate keys and resets at once.
    bool _keyless = false;
};

struct DraftRow {
    QString id;
    QString title;
    QString subtitle;
    bool operator==(const DraftRow &) const = default;
};

class MailDraftModel : public screen::RecordListModel<DraftRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The mail workspace fills it")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, SubtitleRole };
    Q_ENUM(Role)
    explicit MailDraftModel(QObject *parent = nullptr);
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

protected:
    QString keyOf(const DraftRow &row) const override { return row.id; }
    QVariant roleData(const DraftRow &row, int role) const override;
};

struct AttachmentRow {
    CachedAttachment attachment;
    QString label;
    bool operator==(const AttachmentRow &) const = default;
};

class MailAttachmentModel : public screen::RecordListModel<AttachmentRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The mail reader fills it")
public:
    enum Role { IdRole = Qt::UserRole + 1, LabelRole };
    Q_ENUM(Role)
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const AttachmentRow &row) const override { return row.attachment.id; }
    QVariant roleData(const AttachmentRow &row, int role) const override;
};

} // namespace korva::mail
