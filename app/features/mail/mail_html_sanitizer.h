#pragma once

#include <QString>

namespace korva::mail {

struct SanitizedMailHtml {
    QString html;
    int blockedImages = 0;
};

// Bodies longer than this (UTF-16 code units) are shown as plain text instead.
inline constexpr qsizetype kMaxSanitizedHtml = 2 * 1024 * 1024;

// A received HTML body made safe to render: active and embedding elements gone with their
// content, no event handlers, no ping, links only to http(s)/mailto/tel, remote images only over
// https and only when allowed. Time and memory stay linear in the input, whatever its shape.
SanitizedMailHtml sanitizeMailHtml(const QString &html, bool allowRemoteImages);

} // namespace korva::mail
