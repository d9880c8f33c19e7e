/*
 * Holds the state of the one mail open for reading: its header data, body, displayable HTML,
 * verification code and attachment rows. A new workspace or key goes through _bind, which clears
 * everything, raises _generation and starts _load. After each wait, _load and _sanitize check that
 * the object still lives and the generation is unchanged, so a late result for an earlier mail is
 * dropped. Actions such as reply and archive pass the current mail to the workspace and do nothing
 * while either is missing.
 */
#include "app/features/mail/korva_mail_reader_state.h"

#include "app/core/worker.h"
#include "app/features/mail/mail_html_sanitizer.h"
#include "app/features/mail/mail_insights.h"

#include <QClipboard>
#include <QCoro/QCoroFuture>
#include <QGuiApplication>
#include <QPromise>

namespace korva::mail {

namespace {

// The first kMaxShownBody code units, never splitting a surrogate pair.
QString shownStart(const QString &text, bool &shortened)
{
    shortened = text.size() > kMaxShownBody;
    if (!shortened)
        return text;
    // If the cut falls between the two halves of an emoji, the last unit kept would be a lone high
    // surrogate; dropping it gives kMaxShownBody - 1 units.
    qsizetype end = kMaxShownBody;
    if (text.at(end - 1).isHighSurrogate())
        --end;
    return text.first(end);
}

} // namespace

KorvaMailReaderState::KorvaMailReaderState(QObject *parent) : QObject(parent), _attachments(this)
{
}

void KorvaMailReaderState::setWorkspace(KorvaMailWorkspaceState *workspace)
{
    if (_workspace == workspace)
        return;
    // The old workspace has to be disconnected first, or its changes would still reach this
    // reader.
    QObject::disconnect(_changedConnection);
    QObject::disconnect(_removedConnection);
    _workspace = workspace;
    if (workspace) {
        _changedConnection =
            connect(workspace, &KorvaMailWorkspaceState::mailChanged, this, [this](const QString &key) {
                if (key != _key || !_workspace)
                    return;
                // Only the header data is refreshed; the body and its status stay. If the
                // workspace no longer finds the mail, the last known copy remains on show.
                if (const auto mail = _workspace->mailByKey(key)) {
                    _mail = mail;
                    emit mailUpdated();
                }
            });
    }
    _bind();
}

void KorvaMailReaderState::setMailKey(const QString &key)
{
    if (_key == key)
        return;
    _key = key;
    _bind();
}

void KorvaMailReaderState::_bind()
{
    // Raised before anything is cleared, so that a _load or _sanitize still waiting sees itself as
    // outdated and leaves the new state alone.
    ++_generation;
    _mail.reset();
    _body.reset();
    _code.clear();
    _html.clear();
    _text.clear();
    _textShortened = _htmlShortened = false;
    _blocked = 0;
    _remoteImages = false;
    _attachments.setRecords({});
    _status = BodyLoading;
    if (_workspace && !_key.isEmpty())
        _mail = _workspace->mailByKey(_key);
    if (_mail)
        _workspace->remember(*_mail);
    emit mailUpdated();
    emit bodyChanged();
    if (_mail)
        _load();
}

QCoro::Task<> KorvaMailReaderState::loaded()
{
    // A copy, because _bind may start another load and replace _settled during the wait; the
    // caller then waits for the load that was current when it asked.
    auto settled = _settled;
    co_await settled;
}

QCoro::Task<> KorvaMailReaderState::_load()
{
    QPointer<KorvaMailReaderState> self(this);
    const int generation = _generation;
    auto settled = std::make_shared<QPromise<void>>();
    settled->start();
    _settled = settled->future();
    std::optional<CachedBody> body;
    try {
        // A copy in the coroutine's frame, since _mail may be reset or replaced while the body is
        // being fetched.
        const CachedMail shown = *_mail;
        body = co_await _workspace->_bodyFor(shown);
    } catch (...) {
    }
    // The future is finished on this path too, so that anyone waiting in loaded() for the outdated
    // load is released.
    if (!self || generation != _generation) {
        settled->finish();
        co_return;
    }
    // An exception above leaves body unset and ends here as well. A mail with only HTML or only
    // attachments is not empty.
    const bool empty = !body || (body->text.isEmpty() && !body->html && body->attachments.isEmpty());
    if (empty) {
        _status = BodyFailed;
        emit bodyChanged();
        settled->finish();
        co_return;
    }
    _body = body;
    _text = shownStart(_body->text, _textShortened);
    _code = findVerificationCode(_mail->subject, mailPlainText(*_body)).value_or(QString());
    QList<AttachmentRow> rows;
    for (const auto &attachment : _body->attachments)
        rows.append({attachment, attachment.size ? attachment.name + QStringLiteral(" · ") + _size(*attachment.size)
                                                 : attachment.name});
    _attachments.setRecords(rows);
    // The status stays BodyLoading until the HTML is ready, so text, code, rows and page are
    // announced by one bodyChanged.
    co_await _sanitize();
    if (!self)
        co_return;
    if (generation == _generation) {
        _status = BodyLoaded;
        emit bodyChanged();
    }
    settled->finish();
}

QCoro::Task<> KorvaMailReaderState::_sanitize()
{
    QPointer<KorvaMailReaderState> self(this);
    if (!_body || !_body->html) {
        _html.clear();
        _blocked = 0;
        co_return;
    }
    const int generation = _generation;
    // Big newsletters take a moment to parse: never on the UI thread.
    auto job = [html = *_body->html, allow = _remoteImages]() -> std::pair<SanitizedMailHtml, bool> {
        if (html.size() <= kMaxSanitizedHtml)
            return {sanitizeMailHtml(html, allow), false};
        // Too long to lay out as a page: its text, and only the start of that.
        bool cut = false;
        const QString text = shownStart(htmlToPlainText(html), cut);
        // Escaped again because the extracted text can contain '<' or '&', which would otherwise
        // be read as markup.
        return {{QStringLiteral("<pre>") + text.toHtmlEscaped() + QStringLiteral("</pre>"), 0}, cut};
    };
    auto future = worker::runOnPool(QThreadPool::globalInstance(), std::move(job));
    auto outcome = co_await future;
    if (!self || generation != _generation)
        co_return;
    // If taking the outcome throws, the page is cleared, so HTML from before, made under another
    // image choice, does not stay.
    try {
        auto [clean, cut] = worker::take(outcome);
        _html = clean.html;
        _blocked = clean.blockedImages;
        _htmlShortened = cut;
    } catch (...) {
        _html.clear();
        _blocked = 0;
        _htmlShortened = false;
    }
}

QString KorvaMailReaderState::subject() const
{
    return !_mail || _mail->subject.isEmpty() ? QStringLiteral("(Konu yok)") : _mail->subject;
}

QString KorvaMailReaderState::sender() const
{
    if (!_mail)
        return {};
    if (_mail->fromName.isEmpty())
        return _mail->fromEmail;
    if (_mail->fromEmail.isEmpty())
        return _mail->fromName;
    return _mail->fromName + QStringLiteral(" <") + _mail->fromEmail + QStringLiteral(">");
}

QString KorvaMailReaderState::avatar() const
{
    return _mail ? avatarLetter(_mail->fromName, _mail->fromEmail) : QStringLiteral("?");
}

QString KorvaMailReaderState::recipients() const
{
    if (!_mail)
        return {};
    QString line = QStringLiteral("Kime: ") + (_mail->to.isEmpty() ? _mail->account : _mail->to);
    if (!_mail->cc.isEmpty())
        line += QStringLiteral("  ·  Bilgi: ") + _mail->cc;
    return line;
}

// The order matters. Escaping comes first, or the added tags would be escaped too, and "\r\n" is
// replaced before '\n' so that no '\r' is left. HTML collapses runs of spaces, so each pair
// becomes a non-breaking and a normal one, which still lets the line wrap.
QString KorvaMailReaderState::textHtml() const
{
    QString escaped = text().toHtmlEscaped();
    escaped.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    escaped.replace(QStringLiteral("  "), QStringLiteral("&nbsp; "));
    return QStringLiteral("<p style=\"line-height:155%\">") + escaped + QStringLiteral("</p>");
}

QString KorvaMailReaderState::date() const
{
    return _mail ? readerDate(_mail->date) : QString();
}

void KorvaMailReaderState::retry()
{
    if (!_workspace || !_mail)
        return;
    // Forgotten before _bind, whose _load then asks the workspace for the body again.
    _workspace->forgetBody(_mail->key());
    _bind();
}

void KorvaMailReaderState::toggleRemoteImages()
{
    _remoteImages = !_remoteImages;
    // The lambda captures nothing, because it is a temporary that is gone while its coroutine
    // still waits. The QPointer is a parameter and so is kept in the coroutine's frame. The body
    // is not fetched again, only sanitized with the new choice.
    [](QPointer<KorvaMailReaderState> self) -> QCoro::Task<> {
        co_await self->_sanitize();
        if (self)
            emit self->bodyChanged();
    }(QPointer<KorvaMailReaderState>(this));
}

void KorvaMailReaderState::saveAttachment(const QString &id)
{
    if (!_workspace || !_mail || !_body)
        return;
    // The id is looked up in the loaded body; an unknown one does nothing.
    for (const auto &attachment : _body->attachments)
        if (attachment.id == id) {
            _workspace->_saveAttachment(*_mail, attachment);
            return;
        }
}

void KorvaMailReaderState::copyCode()
{
    if (_code.isEmpty())
        return;
    if (auto *clipboard = QGuiApplication::clipboard())
        clipboard->setText(_code);
    emit codeCopied();
}

void KorvaMailReaderState::reply(bool all)
{
    if (_workspace && _mail)
        _workspace->reply(_mail->key(), all);
}

void KorvaMailReaderState::forward()
{
    if (_workspace && _mail)
        _workspace->forward(_mail->key());
}

void KorvaMailReaderState::remove()
{
    if (!_workspace || !_mail)
        return;
    // The mail is handed over before leave is emitted, since a listener may rebind this reader and
    // reset _mail.
    _workspace->_deleteMail(*_mail);
    emit leave();
}

void KorvaMailReaderState::archive()
{
    if (!_workspace || !_mail)
        return;
    _workspace->_archiveMail(*_mail);
    emit leave();
}

// _mail is not changed here; the new flag shows once the workspace emits mailChanged for this key.
void KorvaMailReaderState::toggleStar()
{
    if (_workspace && _mail)
        _workspace->_toggleFlag(*_mail);
}

void KorvaMailReaderState::toggleRead()
{
    if (_workspace && _mail)
        _workspace->_toggleSeen(*_mail);
}

void KorvaMailReaderState::saveToNote()
{
    if (_workspace && _mail)
        _workspace->_saveToNote(*_mail);
}

} // namespace korva::mail
