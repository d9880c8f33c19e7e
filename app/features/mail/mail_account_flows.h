#pragma once

// Adding and removing an account: the same steps for the mail screen and korva-cli.

#include "app/features/mail/mail_flows.h"
#include "app/features/mail/mail_repository.h"

#include <functional>

namespace korva::mail {

// The test login, then the password, then the list. On success the connector holds the account
// and its logged-in session; on failure nothing is stored (the session is closed) and the error
// passes through. The duplicate check is the caller's (it answers before any login).
QCoro::Task<std::shared_ptr<KorvaMailSession>> addAccount(KorvaMailConnector &connector,
                                                          const KorvaMailRepository &repository,
                                                          KorvaMailAccount account, QString password);

// Closes the account's session, saves the list without it (then `listSaved` runs, the screen
// publishes to the hub there), deletes the stored password (its errors are ignored) and the cache
// folder, and forgets the account's folder caches. Errors of the list save pass through and leave
// the account in place.
QCoro::Task<> removeAccount(KorvaMailConnector &connector, const KorvaMailRepository &repository, QString email,
                            std::function<void()> listSaved = {});

} // namespace korva::mail
