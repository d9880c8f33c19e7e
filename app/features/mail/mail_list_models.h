#pragma once

// The lists the mail area shows: the sidebar (and the compact source picker), the messages and
// the drafts. Rows are computed by the workspace state; these models only expose them.

#include "app/features/mail/mail_cache.h"
#include "app/screen/record_list_model.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <vector>

namespace korva::mail {

// The members without a default are {} so that rows built with designated initializers may leave them out.
struct SidebarRow {
    enum Type { Unified, Drafts, Heading, Account, Folder, Caption, AddAccount };
    QString key;
    int type = Unified;
    QString title;
    QString icon{}; // icon name (inbox, send, ...)
    QString account{};
    QString path{};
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

// The message list over the lists it shows (a folder's messages, the inboxes of the unified list,
// search results), kept as they are, shared with the caches, and merged newest first through an
// index of rows rather than copied into one list.
class MailMessageModel : public QAbstractListModel {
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
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Dates are relative to this instant (the state's clock at the last redraw).
    void setNow(const QDateTime &now);

    // The rows become the parts' messages: one part in its own order, several merged newest first
    // (sorted together when one of them is out of order). Rows that stay keep their place: a
    // changed message updates its row, a few added or gone are inserted or removed, a change of
    // most of the list (a search shown or cleared) resets.
    void setParts(QList<QList<CachedMail>> parts);
    void setMessages(QList<CachedMail> messages);

    // One message changed, or went, in the lists shown: `parts` are those lists now, every other
    // message where it was. Only its row changes; false when it is not shown.
    bool replaceMail(const CachedMail &mail, QList<QList<CachedMail>> parts);
    bool removeMail(const CachedMail &mail, QList<QList<CachedMail>> parts);
    // replaceMail for a change the caller makes in place: the model lets go of its lists while
    // `change` runs, so a list no one else holds is changed where it lies instead of copied whole,
    // then shows the lists `change` returns. `change` must not return to the event loop.
    bool replaceMailInPlace(const CachedMail &mail, const std::function<QList<QList<CachedMail>>()> &change);

    int size() const { return int(_rows.size()); }
    const CachedMail &at(int row) const { return mailAt(_rows[std::size_t(row)]); }
    // The rows as one list (a copy: for checks, not for the view).
    QList<CachedMail> records() const;

signals:
    void countChanged();

private:
    struct Row {
        qint32 part;
        qint32 index;
    };
    const CachedMail &mailAt(Row row) const { return _parts.at(row.part).at(row.index); }
    static std::vector<Row> merged(const QList<QList<CachedMail>> &parts);
    int rowOf(const CachedMail &mail) const;
    QVariant roleData(const CachedMail &mail, int role) const;
    void reset(QList<QList<CachedMail>> parts, std::vector<Row> rows);

    QDateTime _now;
    QList<QList<CachedMail>> _parts;
    std::vector<Row> _rows;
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
