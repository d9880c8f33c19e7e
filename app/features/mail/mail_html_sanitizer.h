#pragma once

#include <QString>

namespace korva::mail {

struct SanitizedMailHtml {
    QString html;
    int blockedImages = 0;
};

// A received HTML body made safe to render: active and embedding elements gone with their
// content, no event handlers, links only to http(s)/mailto/tel, remote images only over https
// and only when allowed.
SanitizedMailHtml sanitizeMailHtml(const QString &html, bool allowRemoteImages);

} // namespace korva::mail
