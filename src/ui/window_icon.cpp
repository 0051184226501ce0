#include "ui/window_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace lumafen::ui {

QIcon installerIcon() {
  // Drawn here rather than through the toolkit's SVG plug-in, which is loaded at
  // run time and may be missing where the library itself is installed.
  QSvgRenderer artwork{QString::fromLatin1(kIconResource)};
  QIcon icon;
  if (!artwork.isValid()) return icon;
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    artwork.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace lumafen::ui
