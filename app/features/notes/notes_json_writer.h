#pragma once

// A page's stored JSON written straight from the page: the same bytes as dumping page.toJson(), with
// no tree of copies in between. Every save joins the JSON of all pages, and after an unlock all of
// them are rendered again: through the tree, a large notebook took a fifth of a second.

#include "app/features/notes/note_model.h"

#include <QByteArray>

namespace korva::notes {

QByteArray writePageJson(const KorvaNote &page);

} // namespace korva::notes
