#include "ui/cut_to_lines.h"

#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

namespace lumafen::ui {

namespace {

// The lines that `paragraph` wraps into at `width`, each without its trailing blanks.
QStringList wrapped(const QString& paragraph, const QFont& font, int width) {
  QStringList result;
  QTextLayout layout(paragraph, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    QString text = paragraph.mid(line.textStart(), line.textLength());
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    result << text;
  }
  layout.endLayout();
  if (result.isEmpty()) result << QString();
  return result;
}

}  // namespace

QString cutToLines(const QString& text, const QFont& font, int width, int lines) {
  QStringList all;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) all << wrapped(paragraph, font, width);
  if (lines < 1) lines = 1;
  if (all.size() <= lines) return all.join(QLatin1Char('\n'));

  // The last line shown takes everything that is left, flattened, cut at the width.
  QStringList kept = all.mid(0, lines - 1);
  const QString rest = all.mid(lines - 1).join(QLatin1Char(' ')).simplified();
  kept << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
  return kept.join(QLatin1Char('\n'));
}

}  // namespace lumafen::ui
