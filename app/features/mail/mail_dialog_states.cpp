/*
 * Keeps the field texts behind the compose editor and the add-account form, and decides when each
 * may hand its data over. The editor holds the draft it was opened with beside the edited fields,
 * merges the two on demand, and ends with one finished signal guarded by _done. The account form
 * fills its server fields from the typed address until one of them is edited; submit then stores
 * the checked account with the password, and takeResult moves that pair out.
 */
#include "app/features/mail/mail_dialog_states.h"

#include "app/core/crypto.h"
#include "app/features/mail/mail_presentation.h"

namespace korva::mail {

// A draft whose sender is not among the accounts starts on the first account, or on an empty
// sender when the list is empty. The later members read _draft and _accounts, so those two must
// stay declared before them.
KorvaComposeEditorState::KorvaComposeEditorState(MailDraft draft, QStringList accounts, bool storedDraft,
                                                 QObject *parent)
    : QObject(parent), _draft(std::move(draft)), _accounts(std::move(accounts)), _storedDraft(storedDraft),
      _from(_accounts.contains(_draft.from) ? _draft.from : _accounts.value(0)), _to(_draft.to), _cc(_draft.cc),
      _bcc(_draft.bcc), _subject(_draft.subject), _body(_draft.body),
      _showCc(!_draft.cc.isEmpty() || !_draft.bcc.isEmpty())
{
}

QString KorvaComposeEditorState::title() const
{
    return _draft.inReplyTo.isEmpty() ? QStringLiteral("Yeni ileti") : QStringLiteral("Yanıtla");
}

MailDraft KorvaComposeEditorState::draftNow() const
{
    // Passing the old id on lets MailDraftStore::save replace the stored draft instead of adding a
    // second one. No time is passed, so the result is stamped with the current time.
    MailDraft draft(_from, _draft.id);
    draft.to = _to.trimmed();
    draft.cc = _cc.trimmed();
    draft.bcc = _bcc.trimmed();
    draft.subject = _subject;
    draft.body = _body;
    draft.inReplyTo = _draft.inReplyTo;
    draft.references = _draft.references;
    return draft;
}

bool KorvaComposeEditorState::send()
{
    if (_done)
        return false;
    // A refusal leaves _done false, so the text can be corrected and sent again.
    if (const auto refusal = composeError(_to, _cc, _bcc, _subject, _body)) {
        _error = *refusal;
        emit changed();
        return false;
    }
    // Set before the signal: a directly connected slot runs inside emit, and a call back into this
    // object must already find the editor closed.
    _done = true;
    emit finished(Outcome::Send);
    return true;
}

bool KorvaComposeEditorState::requestClose()
{
    // A repeated close still answers true but sends no second finished signal.
    if (_done)
        return true;
    if (!draftNow().isEmpty())
        return false;
    _done = true;
    emit finished(Outcome::Discard);
    return true;
}

void KorvaComposeEditorState::answerClose(const QString &answer)
{
    if (_done)
        return;
    if (answer == QLatin1String("save")) {
        _done = true;
        emit finished(Outcome::Save);
    } else if (answer == QLatin1String("discard")) {
        _done = true;
        emit finished(Outcome::Discard);
    }
}

KorvaAddAccountDialogState::KorvaAddAccountDialogState(QObject *parent) : QObject(parent)
{
}

void KorvaAddAccountDialogState::setEmail(const QString &text)
{
    if (text == _email)
        return;
    _email = text;
    // Until a server field is edited, each change of the address replaces all six settings; an
    // address at gmail.com, for example, gives imap.gmail.com with port 993 and ssl.
    if (!_serversEdited) {
        const MailServerGuess guess = guessMailServers(text);
        _imapHost = guess.imap;
        _imapPort = QString::number(guess.imapPort);
        _smtpHost = guess.smtp;
        _smtpPort = QString::number(guess.smtpPort);
        _imapSecurity = guess.imapSec;
        _smtpSecurity = guess.smtpSec;
    }
    emit changed();
}

void KorvaAddAccountDialogState::_edited()
{
    // Stays set until reset, so later changes of the address leave the server fields alone.
    _serversEdited = true;
    emit changed();
}

void KorvaAddAccountDialogState::setImapHost(const QString &text)
{
    // Writing the present value back is not an edit. Without this check, a view that echoes the
    // guessed host would stop further guesses.
    if (text == _imapHost)
        return;
    _imapHost = text;
    _edited();
}

void KorvaAddAccountDialogState::setImapPort(const QString &text)
{
    if (text == _imapPort)
        return;
    _imapPort = text;
    _edited();
}

void KorvaAddAccountDialogState::setSmtpHost(const QString &text)
{
    if (text == _smtpHost)
        return;
    _smtpHost = text;
    _edited();
}

void KorvaAddAccountDialogState::setSmtpPort(const QString &text)
{
    if (text == _smtpPort)
        return;
    _smtpPort = text;
    _edited();
}

void KorvaAddAccountDialogState::setImapSecurity(const QString &value)
{
    if (value == _imapSecurity)
        return;
    _imapSecurity = value;
    _edited();
}

void KorvaAddAccountDialogState::setSmtpSecurity(const QString &value)
{
    if (value == _smtpSecurity)
        return;
    _smtpSecurity = value;
    _edited();
}

bool KorvaAddAccountDialogState::insecure() const
{
    return _imapSecurity == QLatin1String("none") || _smtpSecurity == QLatin1String("none");
}

QString KorvaAddAccountDialogState::serversButton() const
{
    if (_serversShown)
        return QStringLiteral("Sunucu ayarlarını gizle");
    return QStringLiteral("Sunucu ayarları (") + (_imapHost.isEmpty() ? QStringLiteral("otomatik") : _imapHost) +
           QStringLiteral(")");
}

void KorvaAddAccountDialogState::reset()
{
    // Cleansed before clear, because clear lets go of the buffer and leaves nothing to cleanse
    // afterwards.
    crypto::cleanse(_password);
    _email.clear();
    _password.clear();
    _imapHost.clear();
    _smtpHost.clear();
    // The same starting values as the member initialisers, so a reused form behaves like a new
    // one.
    _imapPort = QStringLiteral("993");
    _smtpPort = QStringLiteral("465");
    _imapSecurity = _smtpSecurity = QStringLiteral("ssl");
    _serversShown = _serversEdited = false;
    _error.clear();
    _result.reset();
    emit changed();
}

bool KorvaAddAccountDialogState::submit()
{
    AddAccountInput input{_email, _password, _imapHost, _imapPort, _smtpHost, _smtpPort, _imapSecurity, _smtpSecurity};
    const AddAccountCheck check = checkAddAccount(input);
    // input is a second holder of the password and has served its purpose once the check is done,
    // so it is cleansed ahead of both return paths. _password is still needed for the result.
    crypto::cleanse(input.password);
    if (check.error) {
        _error = *check.error;
        if (check.openServers)
            _serversShown = true;
        emit changed();
        return false;
    }
    _error.clear();
    _result.emplace(check.account, _password);
    emit changed();
    return true;
}

std::optional<std::pair<KorvaMailAccount, QString>> KorvaAddAccountDialogState::takeResult()
{
    auto result = std::move(_result);
    // Moving out of an optional leaves it engaged with a moved-from pair. The reset makes a second
    // call return nothing.
    _result.reset();
    crypto::cleanse(_password);
    _password.clear();
    emit changed();
    return result;
}

} // namespace korva::mail
