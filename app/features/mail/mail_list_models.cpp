#include "app/features/mail/mail_list_models.h"

#include "app/features/mail/mail_presentation.h"

namespace korva::mail {

QHash<int, QByteArray> MailSidebarModel::roleNames() const
{
    return {{TypeRole, "rowType"},      {TitleRole, "title"},       {IconRole, "iconName"},
            {AccountRole, "account"},   {PathRole, "path"},         {CountRole, "count"},
            {SelectedRole, "selected"}, {ExpandedRole, "expanded"}, {FailedRole, "failed"}};
}

QVariant MailSidebarModel::roleData(const SidebarRow &row, int role) const
{
    switch (role) {
    case TypeRole:
        return row.type;
    case TitleRole:
        return row.title;
    case IconRole:
        return row.icon;
    case AccountRole:
        return row.account;
    case PathRole:
        return row.path;
    case CountRole:
        return row.count;
    case SelectedRole:
        return row.selected;
    case ExpandedRole:
        return row.expanded;
    case FailedRole:
        return row.failed;
    }
    return {};
}

MailMessageModel::MailMessageModel(QObject *parent) : RecordListModel(parent), _now(QDateTime::currentDateTimeUtc())
{
    connect(this, &QAbstractItemModel::rowsInserted, this, &MailMessageModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &MailMessageModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &MailMessageModel::countChanged);
}

QHash<int, QByteArray> MailMessageModel::roleNames() const
{
    return {{KeyRole, "key"},           {SenderRole, "sender"},
            {SubjectRole, "subject"},   {DateRole, "date"},
            {UnreadRole, "unread"},     {FlaggedRole, "flagged"},
            {AnsweredRole, "answered"}, {AttachmentsRole, "hasAttachments"},
            {AccountRole, "account"}};
}

void MailMessageModel::setNow(const QDateTime &now)
{
    if (_now.toLocalTime().date() == now.toLocalTime().date()) {
        _now = now;
        return;
    }
    _now = now;
    refreshAll({DateRole});
}

void MailMessageModel::setMessages(QList<CachedMail> next)
{
    const qsizetype current = size();
    if (next.size() == current) {
        QList<qsizetype> changed;
        bool sameRows = true;
        for (qsizetype row = 0; row < current && sameRows; ++row) {
            const CachedMail &old = at(int(row));
            const CachedMail &now = next.at(row);
            sameRows = old.uid == now.uid && old.path == now.path && old.account == now.account;
            if (sameRows && !(old == now))
                changed.append(row);
        }
        if (sameRows && changed.size() <= 64) {
            for (const qsizetype row : changed)
                updateRecord(next.at(row));
            return;
        }
    }
    // The base resets past max(64, a quarter of the longer list) row operations; a change of size
    // beyond that is a reset whatever the keys.
    const qsizetype budget = qMax<qsizetype>(64, qMax(current, next.size()) / 4);
    if (qAbs(next.size() - current) > budget && next.size() >= 2) {
        _keyless = true;
        setRecords(std::move(next));
        _keyless = false;
        return;
    }
    setRecords(std::move(next));
}

namespace {

const QString kProbeKey = QStringLiteral("probe");

} // namespace

QString MailMessageModel::keyOf(const CachedMail &mail) const
{
    if (_probe)
        return mail.uid == _probe->uid && mail.path == _probe->path && mail.account == _probe->account ? kProbeKey
                                                                                                       : QString();
    return _keyless ? QString() : mail.key();
}

bool MailMessageModel::replaceMail(const CachedMail &mail)
{
    _probe = &mail;
    const bool found = updateRecord(mail);
    _probe = nullptr;
    return found;
}

bool MailMessageModel::removeMail(const CachedMail &mail)
{
    _probe = &mail;
    const bool found = removeKey(kProbeKey);
    _probe = nullptr;
    return found;
}

QVariant MailMessageModel::roleData(const CachedMail &mail, int role) const
{
    switch (role) {
    case KeyRole:
        return mail.key();
    case SenderRole:
        return !mail.fromName.isEmpty()    ? mail.fromName
               : !mail.fromEmail.isEmpty() ? mail.fromEmail
                                           : QStringLiteral("(Gönderen yok)");
    case SubjectRole:
        return mail.subject.isEmpty() ? QStringLiteral("(Konu yok)") : mail.subject;
    case DateRole:
        return _shortDate(mail.date, _now);
    case UnreadRole:
        return !mail.seen;
    case FlaggedRole:
        return mail.flagged;
    case AnsweredRole:
        return mail.answered;
    case AttachmentsRole:
        return mail.hasAttachments;
    case AccountRole:
        return mail.account;
    }
    return {};
}

MailDraftModel::MailDraftModel(QObject *parent) : RecordListModel(parent)
{
    connect(this, &QAbstractItemModel::rowsInserted, this, &MailDraftModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &MailDraftModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &MailDraftModel::countChanged);
}

QHash<int, QByteArray> MailDraftModel::roleNames() const
{
    return {{IdRole, "draftId"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"}};
}

QVariant MailDraftModel::roleData(const DraftRow &row, int role) const
{
    switch (role) {
    case IdRole:
        return row.id;
    case TitleRole:
        return row.title;
    case SubtitleRole:
        return row.subtitle;
    }
    return {};
}

QHash<int, QByteArray> MailAttachmentModel::roleNames() const
{
    return {{IdRole, "attachmentId"}, {LabelRole, "label"}};
}

QVariant MailAttachmentModel::roleData(const AttachmentRow &row, int role) const
{
    switch (role) {
    case IdRole:
        return row.attachment.id;
    case LabelRole:
        return row.label;
    }
    return {};
}

} // namespace korva::mail
