#pragma once

// Decrypted vault content parsed into JSON: its strings are overwritten before the tree is freed.

#include "app/core/json.h"

namespace korva::json {

// Overwrites every string value of the tree in place.
void wipe(Json &value);

// json::dump's compact text, written so that no copy of it is left behind in freed memory.
QByteArray dumpSecret(const Json &value);

// The UTF-8 form of a secret text; the conversion's own copy is wiped.
std::string secretUtf8(const QString &text);

struct WipeOnExit {
    Json &tree;
    ~WipeOnExit() { wipe(tree); }
};

} // namespace korva::json
