#pragma once
// Fitting a text into a few lines of a label, as the status line needs. GUI thread
// only (it measures with the toolkit's fonts).

#include <QFont>
#include <QString>

namespace lumafen::ui {

/// `text` broken into at most `lines` lines (joined by '\n') that each fit `width`
/// pixels in `font`: wrapped at word boundaries, a word too long for a line broken
/// where it must. When more would follow, the last line takes the rest on one line
/// and ends in "…" where it is cut. Line breaks in `text` are kept.
QString cutToLines(const QString& text, const QFont& font, int width, int lines);

}  // namespace lumafen::ui
