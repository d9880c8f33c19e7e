/*
 * Checks the mail feature's display logic, from short text helpers and drafts to form states and
 * the list model, by comparing results with fixed expected values. Qt Test runs the private slots
 * one by one, and a slot with a matching _data slot runs once per row, reading its columns through
 * QFETCH. The tests build their own mail, accounts and caches, so they do not depend on each
 * other's order. Larger list tests compare against a simpler computation, such as a stable sort of
 * the joined lists, and count model signals. The expected texts are Turkish and matched literally,
 * so rewording a label or message means changing it here too.
 */
#include "app/features/mail/mail_dialog_states.h"
#include "app/features/mail/mail_flows.h"
#include "app/features/mail/mail_list_models.h"
#include "app/features/mail/mail_presentation.h"
#include "app/features/mail/mail_web_guard.h"

#include <QSignalSpy>
#include <QtTest>

using namespace korva::mail;

namespace {

// The fixed fields are what the draft tests look for later: the message id returns as a reply's
// inReplyTo, and the subject and sender name go into the forward header. The date and the flags
// stay at their defaults.
CachedMail mailFrom(const QString &fromEmail, const QString &to, const QString &cc)
{
    CachedMail mail;
    mail.uid = 7;
    mail.account = QStringLiteral("ali@korva.test");
    mail.path = QStringLiteral("INBOX");
    mail.fromName = QStringLiteral("Bora");
    mail.fromEmail = fromEmail;
    mail.to = to;
    mail.cc = cc;
    mail.subject = QStringLiteral("Plan");
    mail.messageId = QStringLiteral("<m1@korva.test>");
    return mail;
}

// Builds the instant in the local zone, like the reference time in shortDate, so expected days and
// clock times hold on machines in different zones. The hour defaults to noon for rows where only
// the day matters.
qint64 localMillis(int y, int m, int d, int h = 12, int min = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min), Qt::LocalTime).toMSecsSinceEpoch();
}

} // namespace

// Q_OBJECT in a .cpp file needs its moc output included after the class, hence the include at the
// very end.
class TestMailPresentation : public QObject {
    Q_OBJECT

private slots:
    void shortDate_data()
    {
        QTest::addColumn<qint64>("when");
        QTest::addColumn<QString>("expected");
        QTest::newRow("today") << localMillis(2026, 3, 15, 9, 5) << "09:05";
        // Only 14 hours and 1 minute before the reference time, yet it must read as yesterday: the
        // calendar day decides, not the elapsed hours.
        QTest::newRow("yesterday") << localMillis(2026, 3, 14, 23, 59) << "Dün";
        QTest::newRow("this year") << localMillis(2026, 1, 3) << "3 Oca";
        // August lies after the reference day of 15 March, so a later date in the same year still
        // takes the day and month form.
        QTest::newRow("turkish month") << localMillis(2026, 8, 21) << "21 Ağu";
        // The change of year picks the long form, not the distance: this day is 74 days back,
        // while 3 January, 71 days back, still shows without a year.
        QTest::newRow("last year") << localMillis(2025, 12, 31) << "31.12.2025";
    }
    void shortDate()
    {
        QFETCH(qint64, when);
        QFETCH(QString, expected);
        // The reference time is passed in, so the results do not depend on the day the test runs.
        const QDateTime now(QDate(2026, 3, 15), QTime(14, 0), Qt::LocalTime);
        QCOMPARE(_shortDate(when, now), expected);
        // A mail without a date gives an empty text instead of some default day.
        QCOMPARE(_shortDate(std::nullopt, now), QString());
    }

    void sizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bytes") << qint64(512) << "512 B";
        QTest::newRow("edge of bytes") << qint64(1023) << "1023 B";
        QTest::newRow("kilobytes") << qint64(2048) << "2 KB";
        // One byte short of a megabyte. The unit is chosen before rounding, so 1048575 / 1024 =
        // 1023.999 becomes 1024 and stays in KB rather than turning into 1.0 MB.
        QTest::newRow("rounded kilobytes") << qint64(1048575) << "1024 KB";
        // 1572864 / 1048576 = 1.5, so megabytes show a decimal where the kilobyte rows show whole
        // numbers.
        QTest::newRow("megabytes") << qint64(1572864) << "1.5 MB";
    }
    void sizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, expected);
        QCOMPARE(_size(bytes), expected);
    }

    // The name is tried first, then the address, then a question mark. The flag case fails if the
    // code takes a single QChar, because the flag fills four UTF-16 units.
    void avatarTakesTheFirstCharacter()
    {
        // Turkish casing turns i into the dotted İ; locale-independent upper-casing would give a
        // plain I.
        QCOMPARE(avatarLetter(QStringLiteral("ilker"), QString()), QStringLiteral("İ"));
        QCOMPARE(avatarLetter(QString(), QStringLiteral("zeynep@x.tr")), QStringLiteral("Z"));
        QCOMPARE(avatarLetter(QString(), QString()), QStringLiteral("?"));
        // A flag emoji is one character of two code points.
        QCOMPARE(avatarLetter(QStringLiteral("🇹🇷 Ekip"), QString()), QStringLiteral("🇹🇷"));
    }

    void replyAllLeavesOutTheUserAndTheSender()
    {
        // To holds the user in other letter case and the sender, while Cc repeats cem and has a
        // blank entry. What remains is cem and dilek, so addresses are compared without regard to
        // case, repeats and blanks are dropped, and the first appearance sets the order.
        const CachedMail mail = mailFrom(QStringLiteral("bora@korva.test"),
                                         QStringLiteral("Ali@Korva.test, cem@korva.test, bora@korva.test"),
                                         QStringLiteral("cem@korva.test, , dilek@korva.test"));
        QCOMPARE(replyAllCc(mail, QStringLiteral("ali@korva.test")),
                 QStringLiteral("cem@korva.test, dilek@korva.test"));
        const MailDraft reply = replyDraft(mail, QStringLiteral("ali@korva.test"), QStringLiteral("Merhaba"), true);
        QCOMPARE(reply.to, QStringLiteral("bora@korva.test"));
        QCOMPARE(reply.cc, QStringLiteral("cem@korva.test, dilek@korva.test"));
        QCOMPARE(reply.inReplyTo, QStringLiteral("<m1@korva.test>"));
        QVERIFY(reply.body.contains(QStringLiteral("Merhaba")));
        // The last argument switches reply-all: the same mail answered with false gets no Cc at
        // all.
        QVERIFY(replyDraft(mail, QStringLiteral("ali@korva.test"), {}, false).cc.isEmpty());
        // Mail's CRLF line ends become the editor's own, so showing the draft does not change it.
        const QString crlf = QStringLiteral("Bir\r\nİki\rÜç\r\n");
        // A lone carriage return counts as a line break too, and the break at the end of the text
        // must not leave an empty quoted line after the last one.
        QVERIFY(replyDraft(mail, QStringLiteral("ali@korva.test"), crlf, false)
                    .body.endsWith(QStringLiteral("> Bir\n> İki\n> Üç")));
        // A forward carries the text unquoted and, unlike the reply, keeps its final line break.
        QVERIFY(forwardDraft(mail, QStringLiteral("ali@korva.test"), crlf)
                    .body.endsWith(QStringLiteral("\n\nBir\nİki\nÜç\n")));
    }

    void forwardKeepsNoRecipients()
    {
        CachedMail mail = mailFrom(QStringLiteral("bora@korva.test"), QStringLiteral("ali@korva.test"), {});
        // Without a sender name the address stands in for it, which is why it appears twice in the
        // expected header line.
        mail.fromName.clear();
        const MailDraft draft = forwardDraft(mail, QStringLiteral("ali@korva.test"), QStringLiteral("Metin"));
        QVERIFY(draft.to.isEmpty() && draft.cc.isEmpty() && draft.bcc.isEmpty());
        // The whole body is compared, including the two leading line breaks that leave room above
        // the header for the user's own text.
        QCOMPARE(draft.body, QStringLiteral("\n\n---------- İletilen ileti ----------\nKimden: bora@korva.test "
                                            "<bora@korva.test>\nKonu: Plan\n\nMetin"));
        // The source mail has a message id, but a forward must not be marked as an answer to it.
        QVERIFY(draft.inReplyTo.isEmpty());
    }

    void composeChecks_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("error");
        // Spaces alone count as no recipient.
        QTest::newRow("blank to") << "   "
                                  << ""
                                  << "Konu"
                                  << ""
                                  << "En az bir alıcı yaz.";
        QTest::newRow("no dot") << "ali@korva"
                                << ""
                                << "Konu"
                                << ""
                                << "Geçersiz adres: ali@korva";
        // Cc is checked like To, a semicolon separates addresses as a comma does, and the message
        // names just the faulty part of the list.
        QTest::newRow("bad cc") << "a@b.tr"
                                << "c@d.tr; yanlis"
                                << "K"
                                << ""
                                << "Geçersiz adres: yanlis";
        // A subject of one space and a body of one line break both count as empty.
        QTest::newRow("nothing to say") << "a@b.tr, c@d.tr"
                                        << ""
                                        << " "
                                        << "\n"
                                        << "Konu veya ileti metni yaz.";
        // An empty subject is accepted as long as the body has text. The empty expected error
        // matches a missing one, since the test maps nullopt to an empty string.
        QTest::newRow("fine") << "a@b.tr;c@d.tr"
                              << ""
                              << ""
                              << "Selam"
                              << "";
    }
    void composeChecks()
    {
        QFETCH(QString, to);
        QFETCH(QString, cc);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(QString, error);
        QCOMPARE(composeError(to, cc, {}, subject, body).value_or(QString()), error);
    }

    void editorClosesWithoutAskingWhenEmpty()
    {
        KorvaComposeEditorState empty(MailDraft(QStringLiteral("ali@korva.test")), {QStringLiteral("ali@korva.test")},
                                      true);
        QSignalSpy finished(&empty, &KorvaComposeEditorState::finished);
        // With nothing written, requestClose reports true and emits finished itself before
        // returning, so the count can be read without running an event loop.
        QVERIFY(empty.requestClose());
        QCOMPARE(finished.size(), 1);
        // The spy stores signal arguments as QVariant, so the enum has to be taken back out by
        // type.
        QCOMPARE(finished.at(0).at(0).value<KorvaComposeEditorState::Outcome>(),
                 KorvaComposeEditorState::Outcome::Discard);

        MailDraft draft(QStringLiteral("yok@korva.test"));
        // A subject alone is enough content for the editor to ask before closing.
        draft.subject = QStringLiteral("Yarım");
        KorvaComposeEditorState written(draft, {QStringLiteral("ali@korva.test"), QStringLiteral("bora@korva.test")},
                                        false);
        QCOMPARE(written.property("from").toString(), QStringLiteral("ali@korva.test")); // not an account: the first
        QSignalSpy asked(&written, &KorvaComposeEditorState::finished);
        // False means the editor is now waiting for answerClose; finished must not be emitted
        // until an answer ends the editing, and "stay" does not.
        QVERIFY(!written.requestClose());
        written.answerClose(QStringLiteral("stay"));
        QCOMPARE(asked.size(), 0);
        // A refused send keeps the editor open and leaves the reason in error(), with the same
        // wording composeError gives. The count of one after "save" also proves that this attempt
        // emitted nothing.
        QVERIFY(!written.send());
        QCOMPARE(written.error(), QStringLiteral("En az bir alıcı yaz."));
        written.answerClose(QStringLiteral("save"));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.at(0).at(0).value<KorvaComposeEditorState::Outcome>(), KorvaComposeEditorState::Outcome::Save);
    }

    void addAccountGuessesUntilEdited()
    {
        KorvaAddAccountDialogState form;
        // Typing an address fills the server fields: the part after the @ gets "mail." in front,
        // so ornek.com.tr gives mail.ornek.com.tr for both directions.
        form.setEmail(QStringLiteral("ali@ornek.com.tr"));
        QCOMPARE(form.imapHost(), QStringLiteral("mail.ornek.com.tr"));
        QCOMPARE(form.smtpHost(), QStringLiteral("mail.ornek.com.tr"));
        QCOMPARE(form.imapPort(), QStringLiteral("993"));
        QCOMPARE(form.smtpPort(), QStringLiteral("465"));
        QCOMPARE(form.serversButton(), QStringLiteral("Sunucu ayarları (mail.ornek.com.tr)"));
        // Editing one server field stops the guessing for the others as well: after this port
        // change, a new address leaves the host names alone, so typed settings are not
        // overwritten.
        form.setImapPort(QStringLiteral("143"));
        QVERIFY(form.serversEdited());
        form.setEmail(QStringLiteral("ali@baska.tr"));
        QCOMPARE(form.imapHost(), QStringLiteral("mail.ornek.com.tr"));
        QVERIFY(!form.insecure());
        // One unencrypted direction is enough to make the form insecure; the incoming side is
        // untouched here.
        form.setSmtpSecurity(QStringLiteral("none"));
        QVERIFY(form.insecure());
    }

    void addAccountChecks_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("error");
        // True where the missing value is a server setting, so the form knows to open that
        // section; faults in the address or password leave it false.
        QTest::addColumn<bool>("opens");
        QTest::newRow("no address") << "ali"
                                    << "x"
                                    << "h"
                                    << "Geçerli bir e-posta adresi yaz." << false;
        QTest::newRow("no password") << "ali@korva.test"
                                     << ""
                                     << "h"
                                     << "Parolayı yaz." << false;
        // Two spaces pass as a password while a host of one space counts as missing, so the
        // password is not trimmed before the check. Both hosts are blank here and the incoming one
        // is reported, so it is checked first.
        QTest::newRow("no host") << " ali@korva.test "
                                 << "  "
                                 << " "
                                 << "Gelen posta (IMAP) sunucusunu yaz." << true;
    }
    void addAccountChecks()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, host);
        QFETCH(QString, error);
        QFETCH(bool, opens);
        // The two security fields are left at their defaults; the ports are valid, so they cannot
        // cause the error.
        AddAccountInput input{email, password, host, QStringLiteral("993"), host, QStringLiteral("465")};
        const AddAccountCheck check = checkAddAccount(input);
        QCOMPARE(check.error.value_or(QString()), error);
        QCOMPARE(check.openServers, opens);
    }

    void addAccountParsesPortsWithFallbacks()
    {
        // Spaces around the address and hosts are trimmed. "99x" is not a number and becomes 993
        // instead of an error or a partly read 99, even with starttls chosen.
        AddAccountInput input{QStringLiteral(" ali@korva.test "),  QStringLiteral(" boşluklu "),
                              QStringLiteral(" imap.korva.test "), QStringLiteral("99x"),
                              QStringLiteral(" smtp.korva.test"),  QStringLiteral("587"),
                              QStringLiteral("starttls"),          QStringLiteral("none")};
        const AddAccountCheck check = checkAddAccount(input);
        QVERIFY(!check.error);
        QCOMPARE(check.account.email, QStringLiteral("ali@korva.test"));
        QCOMPARE(check.account.host, QStringLiteral("imap.korva.test"));
        QCOMPARE(check.account.smtpHost, QStringLiteral("smtp.korva.test"));
        QCOMPARE(check.account.imapPort, 993);
        QCOMPARE(check.account.smtpPort, 587);
        QCOMPARE(check.account.imapSecurity, QStringLiteral("starttls"));
        QCOMPARE(check.account.smtpSecurity, QStringLiteral("none"));
        QVERIFY(check.account.groupName.isEmpty());
        // The outgoing port falls back on its own, the incoming one kept as typed.
        input.imapPort = QStringLiteral("143");
        // An empty port is treated like an unreadable one and becomes 465.
        input.smtpPort = QStringLiteral("");
        const AddAccountCheck second = checkAddAccount(input);
        QCOMPARE(second.account.imapPort, 143);
        QCOMPARE(second.account.smtpPort, 465);
    }

    void listShowsTheSource()
    {
        // The capital B is deliberate input: the folder list below is stored under the lower-case
        // address, so lookups must normalise the account's spelling.
        const QString ali = QStringLiteral("ali@korva.test"), bora = QStringLiteral("Bora@korva.test");
        QList<KorvaMailAccount> accounts(2);
        accounts[0].email = ali;
        accounts[1].email = bora;
        QHash<QString, QList<CachedFolder>> lists;
        // Only the second account has a folder list. The first must still reach the unified inbox,
        // through the INBOX path assumed when no list is known.
        lists.insert(QStringLiteral("bora@korva.test"),
                     {{QStringLiteral("Gelen"), QStringLiteral("Gelen"), FolderKind::inbox},
                      {QStringLiteral("Proje"), QStringLiteral("Proje"), FolderKind::other}});
        auto mail = [](QString account, QString path, qint64 uid, qint64 date, bool seen) {
            CachedMail m;
            m.account = account;
            m.path = path;
            m.uid = uid;
            m.date = date;
            m.seen = seen;
            return m;
        };
        QHash<QString, FolderCache> caches;
        caches.insert(cacheKey(ali, QStringLiteral("INBOX")),
                      FolderCache(ali, QStringLiteral("INBOX"), {mail(ali, "INBOX", 1, 100, false)}, 1));
        caches.insert(cacheKey(bora, QStringLiteral("Gelen")),
                      FolderCache(bora, QStringLiteral("Gelen"),
                                  {mail(bora, "Gelen", 5, 300, false), mail(bora, "Gelen", 4, 50, true)}, 1));
        std::optional<QList<CachedMail>> results;
        // The inputs hold pointers to these locals, so the locals must outlive them, and a later
        // change to results takes effect without building the inputs again.
        MailListInputs in{MailSource::unifiedInbox(), &accounts, &lists, &caches, &results};
        const QList<CachedMail> unified = _visible(in);
        // By date the order is 300, 100, 50, so the first account's mail lands between the two
        // from the second. The unread count is 2 because the mail dated 50 is seen.
        QCOMPARE(unified.size(), 3);
        QCOMPARE(unified[0].uid, 5);
        QCOMPARE(unified[1].uid, 1);
        QCOMPARE(unifiedUnread(in), 2);
        QCOMPARE(_sourceTitle(in), QStringLiteral("Birleşik Gelen Kutusu"));
        QVERIFY(_sourceSyncing(in, {cacheKey(bora, QStringLiteral("Gelen"))}));
        // A sync of an ordinary folder must not show as activity on the unified inbox, which
        // depends on inboxes alone.
        QVERIFY(!_sourceSyncing(in, {cacheKey(bora, QStringLiteral("Proje"))}));

        in.source = MailSource::folderOf(bora, QStringLiteral("Gelen"));
        // The folder's kind gives the title here, not its server name "Gelen". A folder of kind
        // other shows its own name, and a path absent from the list is shown as it is.
        QCOMPARE(_sourceTitle(in), QStringLiteral("Gelen Kutusu"));
        QCOMPARE(_visible(in).size(), 2);
        in.source = MailSource::folderOf(bora, QStringLiteral("Proje"));
        QCOMPARE(_sourceTitle(in), QStringLiteral("Proje"));
        QVERIFY(_visible(in).isEmpty());
        in.source = MailSource::folderOf(bora, QStringLiteral("Bilinmeyen/Yol"));
        QCOMPARE(_sourceTitle(in), QStringLiteral("Bilinmeyen/Yol"));
        in.source = MailSource::draftList();
        QCOMPARE(_sourceTitle(in), QStringLiteral("Taslaklarım"));
        // Drafts do not come from the folder caches, so this function returns no mail for them.
        QVERIFY(_visible(in).isEmpty());
        // Search results take precedence over the source: title and rows change although the
        // source is still the draft list.
        results = QList<CachedMail>{mail(ali, "INBOX", 9, 1, true)};
        QCOMPARE(_sourceTitle(in), QStringLiteral("Arama sonuçları"));
        QCOMPARE(_visible(in).size(), 1);

        // An account whose folders are not known yet still gets one entry, its inbox, so the
        // sidebar is not empty.
        QCOMPARE(sidebarFolders({}).size(), 1);
        QCOMPARE(sidebarFolders({}).first().path, QStringLiteral("INBOX"));
        QCOMPARE(sidebarFolders({}).first().kind, FolderKind::inbox);
    }

    // The unified list merges the inboxes: the same order as sorting them joined (ties keep the
    // account order, undated mail last), also when one part is out of order; and a list kept from
    // the last build is known stale once a cache changes under it.
    void unifiedListParts()
    {
        // Keeps the dates in the order given and numbers the mails by position, so mails with
        // equal dates can be told apart by uid and a wrong tie order shows.
        auto part = [](const QString &account, QList<std::optional<qint64>> dates) {
            QList<CachedMail> list;
            qint64 uid = 1;
            for (const auto &date : dates) {
                CachedMail m;
                m.account = account;
                m.path = QStringLiteral("INBOX");
                m.uid = uid++;
                m.date = date;
                list.append(m);
            }
            return list;
        };
        // The reference result. The sort must be stable: it leaves equal dates in joining order,
        // which is the account order the merge has to reproduce.
        auto sorted = [](QList<CachedMail> list) {
            std::stable_sort(list.begin(), list.end(), compareMailByDate);
            return list;
        };
        const QList<CachedMail> a = sorted(part(QStringLiteral("a@korva.test"), {500, 300, 300, 100, std::nullopt}));
        const QList<CachedMail> b = sorted(part(QStringLiteral("b@korva.test"), {400, 300, 100, 100}));
        const QList<CachedMail> unordered = part(QStringLiteral("c@korva.test"), {100, 600, std::nullopt, 300});
        // Both {a, b} and {b, a} are tried because the shared dates 300 and 100 must come out in a
        // different account order each time. A single part and no parts at all cover the ends.
        for (const auto &parts : QList<QList<QList<CachedMail>>>{{a, b}, {b, a}, {a, unordered, b}, {a}, {}}) {
            QList<CachedMail> joined;
            for (const auto &p : parts)
                joined.append(p);
            QCOMPARE(joinVisibleParts(parts), sorted(joined));
        }

        QHash<QString, FolderCache> caches;
        caches.insert(cacheKey(QStringLiteral("a@korva.test"), QStringLiteral("INBOX")),
                      FolderCache(QStringLiteral("a@korva.test"), QStringLiteral("INBOX"), a, 1));
        KorvaMailAccount account;
        account.email = QStringLiteral("a@korva.test");
        const QList<KorvaMailAccount> accounts = {account};
        const QHash<QString, QList<CachedFolder>> lists;
        std::optional<QList<CachedMail>> results;
        MailListInputs in{MailSource::unifiedInbox(), &accounts, &lists, &caches, &results};
        const auto kept = visibleParts(in);
        QVERIFY(sameVisibleParts(kept, visibleParts(in)));
        // The changed mail keeps its uid and date and differs only in the seen flag, so comparing
        // the number or order of messages would not notice it.
        caches.begin()->update(a[1].copyWith(true));
        QVERIFY(!sameVisibleParts(kept, visibleParts(in)));
    }

    // The message model on a long list: a changed flag updates its one row, a search shown or
    // cleared resets, a removal removes one row; the rows always end up as given.
    void messageModelSteps()
    {
        QList<CachedMail> all;
        for (qint64 uid = 1; uid <= 300; ++uid) {
            CachedMail m;
            m.account = QStringLiteral("a@korva.test");
            m.path = QStringLiteral("INBOX");
            m.uid = uid;
            // Dates fall from 999 to 700 as the uid rises, so the list is already newest first.
            m.date = 1000 - uid;
            all.append(m);
        }
        MailMessageModel model;
        // The first fill comes before the spies are created, so it is not counted.
        model.setMessages(all);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
        QList<CachedMail> flagged = all;
        // The second argument of copyWith sets the star and the empty first one leaves the seen
        // flag as it was. Index 150 holds uid 151.
        flagged[150] = flagged[150].copyWith({}, true);
        model.setMessages(flagged);
        QCOMPARE(model.records(), flagged);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().at(0).toModelIndex().row(), 150);
        // Cutting 300 rows to 5 and then going back to 300 are the two resets counted below; the
        // single removal after them must not add a third.
        model.setMessages(all.mid(0, 5));
        QCOMPARE(model.records(), all.mid(0, 5));
        model.setMessages(all);
        QCOMPARE(model.records(), all);
        QCOMPARE(resets.size(), 2);
        QList<CachedMail> fewer = all;
        fewer.removeAt(42);
        model.setMessages(fewer);
        QCOMPARE(model.records(), fewer);
        QCOMPARE(removals.size(), 1);
        QCOMPARE(resets.size(), 2);
    }

    // The unified list as a model over the inboxes: rows merged newest first as the joined list
    // has them, and a star, a deletion or a sync touching only their rows while every row still
    // reads the right message.
    void messageModelOverParts()
    {
        // Builds an inbox newest first, with dates ten apart. Offset 3 places an inbox's mails
        // between those of the others, while two inboxes with offset 0 share dates and so exercise
        // the tie order.
        const auto inbox = [](const QString &account, int count, qint64 offset) {
            QList<CachedMail> list;
            for (int i = count; i >= 1; --i) {
                CachedMail m;
                m.account = account;
                m.path = QStringLiteral("INBOX");
                m.uid = i;
                m.date = i * 10 + offset;
                m.subject = account + QString::number(i);
                list.append(m);
            }
            return list;
        };
        QList<QList<CachedMail>> parts = {inbox(QStringLiteral("a@x.test"), 200, 0),
                                          inbox(QStringLiteral("b@x.test"), 150, 3),
                                          {},
                                          inbox(QStringLiteral("c@x.test"), 100, 0)};
        MailMessageModel model;
        model.setParts(parts);
        QCOMPARE(model.records(), joinVisibleParts(parts));
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);

        // Uid 110, dated 1103. Ahead of it are 90 newer mails of the first inbox and 40 of its
        // own, so it sits in merged row 130. The parts are changed before the call, since the
        // model receives the new state along with the mail that differs.
        CachedMail starred = parts[1][40].copyWith({}, true);
        parts[1][40] = starred;
        QVERIFY(model.replaceMail(starred, parts));
        QCOMPARE(changes.size(), 1);
        QCOMPARE(model.at(changes.first().at(0).toModelIndex().row()), starred);
        QCOMPARE(model.records(), joinVisibleParts(parts));

        // In place: the list the model let go of is changed where it lies, not copied.
        const CachedMail seen = parts[3][7].copyWith(true);
        // as_const matters: non-const access to a shared QList detaches it, which would move the
        // data and spoil the address comparison.
        const CachedMail *where = std::as_const(parts[3]).constData();
        changes.clear();
        // The change is made inside the callback because the model gives up its shared copy first.
        // If it still held one, writing to the list would detach it and the address checked below
        // would differ.
        QVERIFY(model.replaceMailInPlace(seen, [&] {
            parts[3][7] = seen;
            return parts;
        }));
        QCOMPARE(std::as_const(parts[3]).constData(), where);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(model.at(changes.first().at(0).toModelIndex().row()), seen);
        QCOMPARE(model.records(), joinVisibleParts(parts));
        QCOMPARE(resets.size(), 0);

        // The mail is copied before removal, because the model needs it to find the row after the
        // list has lost it.
        const CachedMail gone = parts[0][10];
        parts[0].removeAt(10);
        QVERIFY(model.removeMail(gone, parts));
        QCOMPARE(removals.size(), 1);
        QCOMPARE(model.records(), joinVisibleParts(parts));

        // A sync: three new messages on top of one inbox, one gone from another, one seen.
        QList<CachedMail> fresh = inbox(QStringLiteral("c@x.test"), 103, 0).mid(0, 3);
        // The added 100000 makes these three newer than the mails in the other inboxes too, so
        // they belong at the top of the merged list.
        for (auto &m : fresh)
            m.date = *m.date + 100000;
        parts[3] = fresh + parts[3];
        parts[1].removeAt(0);
        parts[0][5] = parts[0][5].copyWith(true);
        changes.clear();
        model.setParts(parts);
        QCOMPARE(model.records(), joinVisibleParts(parts));
        // Inserts count one signal per row, even for the three adjacent ones. Removals read 2
        // because the earlier deletion is still counted, while changes were cleared just before.
        QCOMPARE(inserts.size(), 3);
        QCOMPARE(removals.size(), 2);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(resets.size(), 0);

        // An inbox out of order is sorted in with the others, as the joined list is.
        parts[2] = {parts[0].takeLast()};
        // Swapping the first two puts uid 199 ahead of 200, so a plain merge that trusts each
        // part's order would give a wrong list.
        parts[0].swapItemsAt(0, 1);
        model.setParts(parts);
        QCOMPARE(model.records(), joinVisibleParts(parts));
        // The last message of an inbox deleted: the inbox drops out of the parts, its row goes.
        const qsizetype before = model.size();
        const CachedMail last = parts[2][0];
        // The list is emptied but keeps its place in parts, so the inboxes after it keep their
        // index.
        parts[2].clear();
        removals.clear();
        QVERIFY(model.removeMail(last, parts));
        QCOMPARE(model.size(), before - 1);
        QCOMPARE(removals.size(), 1);
        QCOMPARE(model.records(), joinVisibleParts(parts));
    }

    void folderLabels()
    {
        // The kind picks the label; the name "Kendi" appears only for kind other, and the path is
        // never shown.
        const QList<std::pair<FolderKind, QString>> expected = {
            {FolderKind::inbox, "Gelen Kutusu"}, {FolderKind::sent, "Gönderilmiş"}, {FolderKind::drafts, "Taslaklar"},
            {FolderKind::trash, "Çöp"},          {FolderKind::junk, "İstenmeyen"},  {FolderKind::archive, "Arşiv"},
            {FolderKind::other, "Kendi"}};
        for (const auto &[kind, label] : expected)
            QCOMPARE(folderLabel({QStringLiteral("X/Kendi"), QStringLiteral("Kendi"), kind}), label);
    }

    // The allowed column is the user's consent to remote images. It opens https images alone:
    // plain http, scripts, local files and link navigation stay refused with it, while data:
    // images and the mail's own data: document load without it.
    void readerRequestRule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("mainFrame");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("expected");
        QTest::newRow("https image, blocked") << "https://a.tr/x.png" << true << false << false << false;
        QTest::newRow("https image, allowed") << "https://a.tr/x.png" << true << false << true << true;
        QTest::newRow("http image, allowed") << "http://a.tr/x.png" << true << false << true << false;
        QTest::newRow("https script") << "https://a.tr/x.js" << false << false << true << false;
        QTest::newRow("file image") << "file:///etc/passwd" << true << false << true << false;
        QTest::newRow("data image") << "data:image/png;base64,AAAA" << true << false << false << true;
        QTest::newRow("link navigation") << "https://a.tr/" << false << true << true << false;
        QTest::newRow("own document") << "data:text/html;charset=UTF-8,x" << false << true << false << true;
    }
    void readerRequestRule()
    {
        QFETCH(QString, url);
        QFETCH(bool, image);
        QFETCH(bool, mainFrame);
        QFETCH(bool, allowed);
        QFETCH(bool, expected);
        QCOMPARE(mailRequestAllowed(url, image, mainFrame, allowed), expected);
    }

    void richTextKeepsOnlySafeSources()
    {
        // Four kinds of source in one text: remote, local file, relative and embedded. Without
        // consent the embedded one alone survives; with it the https address comes back unchanged,
        // but the file source still does not.
        const QString html = QStringLiteral("<p>a</p><img src=\"https://a.tr/x.png\"><img src=\"file:///etc/x.png\">"
                                            "<img src=\"logo.png\"><img src=\"data:image/png;base64,AA\">");
        const QString blocked = richTextMailHtml(html, false);
        QVERIFY(!blocked.contains(QStringLiteral("https://")));
        QVERIFY(!blocked.contains(QStringLiteral("file:")));
        QVERIFY(!blocked.contains(QStringLiteral("logo.png")));
        QVERIFY(blocked.contains(QStringLiteral("data:image/png")));
        const QString allowed = richTextMailHtml(html, true);
        QVERIFY(allowed.contains(QStringLiteral("src=\"https://a.tr/x.png\"")));
        QVERIFY(!allowed.contains(QStringLiteral("file:")));
    }
};

// Runs on a QCoreApplication without a GUI, so what is tested here has to work without windows or
// widgets.
QTEST_GUILESS_MAIN(TestMailPresentation)
#include "tst_mail_presentation.moc"
