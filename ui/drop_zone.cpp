/*
 * Turns data dropped on the small always-on-top window into link requests, and draws that window
 * with per-download progress bars. ReadDrop chooses what a drop holds: HTML links first, then a
 * URI list, then plain text. TakeDrop turns the result into one of two signals, depending on how
 * many links were found. SetProgress parses the engine's progress text into percentages that
 * paintEvent draws. The mouse handlers move the frameless window by hand, and
 * DropZoneStartPosition decides where it first appears.
 */
#include "ui/drop_zone.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <algorithm>

#include "ui/dialogs/dialog_support.h"
#include "ui/icons.h"

namespace kestrix {

namespace {

// A drag is accepted only when it offers one of the three formats ReadDrop reads; any other drag
// is refused at drag-enter.
bool Droppable(const QMimeData& mime) {
  return mime.hasHtml() || mime.hasUrls() || mime.hasText();
}

// Keeps everything before the first CR or LF, so text with no line break comes back whole.
std::string FirstLine(const QString& text) {
  const std::string all = ToStd(text);
  const std::size_t end = all.find_first_of("\r\n");
  return end == std::string::npos ? all : all.substr(0, end);
}

}  // namespace

DropContent ReadDrop(const QMimeData& mime) {
  DropContent content;
  if (mime.hasHtml()) {
    const std::string html = ToStd(mime.html());
    std::string page = HtmlFormatSourceUrl(html);
    // Browsers on this desktop do not put the page address into the HTML; Firefox hands it
    // over as a type of its own.
    const QString pageType = QStringLiteral("text/x-moz-url-priv");
    // This type is consulted only when the HTML header gave no page address.
    if (page.empty() && mime.hasFormat(pageType)) {
      const QByteArray raw = mime.data(pageType);
      // The type is UTF-16 in Firefox; plain UTF-8 elsewhere.
      const bool utf16 = raw.size() >= 2 && raw[1] == '\0';
      page =
          FirstLine(utf16 ? QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.constData()),
                                               raw.size() / 2)
                          : QString::fromUtf8(raw));
    }
    content.pageAddress = page;
    content.links = HarvestLinks(html, page, "");
  }
  // The URI list is only a fallback, used when the HTML gave no links; invalid URLs and local
  // files are skipped.
  if (content.links.empty() && mime.hasUrls()) {
    for (const QUrl& url : mime.urls()) {
      if (!url.isValid() || url.isLocalFile()) continue;
      content.links.push_back({ToStd(url.toString()), ""});
    }
  }
  // Plain text is kept whenever it is offered, but TakeDrop uses it only when no link was found.
  if (mime.hasText()) content.plainText = ToStd(mime.text());
  return content;
}

std::vector<int> ParseDropZoneProgress(const std::string& progressText) {
  std::vector<int> out;
  std::size_t at = 0;
  while ((at = progressText.find('#', at)) != std::string::npos) {
    const std::size_t end = progressText.find('&', at);
    if (end == std::string::npos) break;
    const std::string value = progressText.substr(at + 1, end - at - 1);
    if (value == "??") {
      out.push_back(-1);
    } else {
      out.push_back(std::clamp(std::atoi(value.c_str()), 0, 100));
    }
    at = end + 1;
  }
  return out;
}

DropZone::DropZone(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setFixedSize(kWidth, kHeight);
  setAcceptDrops(true);
  setToolTip(QStringLiteral("Kestrix"));
  setWindowTitle(QStringLiteral("Kestrix"));
  setAttribute(Qt::WA_AlwaysShowToolTips);
}

void DropZone::SetTransparent(bool on) {
  transparent_ = on;
  // kAlpha 200 gives an opacity of 200 / 255, about 0.78.
  setWindowOpacity(on ? kAlpha / 255.0 : 1.0);
}

void DropZone::SetProgress(const std::string& progressText, const std::string& tooltip,
                           bool anyRunning) {
  // With nothing running the list is empty, so the bars disappear whatever the text says.
  std::vector<int> progress = anyRunning ? ParseDropZoneProgress(progressText) : std::vector<int>{};
  const QString tip = tooltip.empty() ? QStringLiteral("Kestrix") : ToQString(tooltip);
  // The tooltip and the repaint are touched only on a change, so repeated identical reports cause
  // no redraw.
  if (toolTip() != tip) setToolTip(tip);
  if (progress != progress_) {
    progress_ = std::move(progress);
    update();
  }
}

void DropZone::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor base = palette().color(QPalette::Window);
  p.fillRect(rect(), base);
  p.setPen(palette().color(QPalette::Mid));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  // With downloads running the mark shrinks to the top and a bar per download (at most three)
  // lies below it, each 2 pixels high with a pixel between them.
  const int bars = std::min<int>(static_cast<int>(progress_.size()), 3);
  // With kHeight 32 and bars shown, the 20-pixel mark sits at top 1 and the bars at y 22, 25 and
  // 28, the last ending at 29. With no bars the 24-pixel mark is centred at (32 - 24) / 2 = 4.
  const int mark = bars == 0 ? 24 : 20;
  const QPixmap icon = DrawProgramIcon(mark, devicePixelRatioF());
  const int top = bars == 0 ? (height() - mark) / 2 : 1;
  p.drawPixmap((width() - mark) / 2, top, icon);
  for (int i = 0; i < bars; ++i) {
    const int y = top + mark + 1 + i * 3;
    const QRect track(3, y, width() - 6, 2);
    p.fillRect(track, palette().color(QPalette::Mid));
    const int value = progress_[static_cast<std::size_t>(i)];
    // A negative value is an unknown percentage, so the whole track turns amber.
    if (value < 0) {
      p.fillRect(track, QColor(0xe0, 0xa8, 0x20));
    } else {
      // Example: the track is 36 - 6 = 30 pixels wide, so a value of 50 fills 15 pixels in green.
      p.fillRect(QRect(track.left(), y, track.width() * value / 100, 2), QColor(0x2e, 0xa0, 0x43));
    }
  }
}

void DropZone::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    dragging_ = true;
    // grab_ is the cursor's offset from the frame's corner, so the same point of the window stays
    // under the cursor while it moves.
    grab_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void DropZone::mouseMoveEvent(QMouseEvent* event) {
  // Moving stops as soon as the left button is no longer held, even if no release event arrived.
  if (dragging_ && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPosition().toPoint() - grab_);
    event->accept();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void DropZone::mouseReleaseEvent(QMouseEvent* event) {
  dragging_ = false;
  QWidget::mouseReleaseEvent(event);
}

void DropZone::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit showMainWindow();
}

void DropZone::contextMenuEvent(QContextMenuEvent* event) {
  emit menuRequested(event->globalPos());
}

void DropZone::dragEnterEvent(QDragEnterEvent* event) {
  if (Droppable(*event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void DropZone::dropEvent(QDropEvent* event) {
  // Every drop that reaches this point is accepted, because dragEnterEvent already filtered it.
  event->acceptProposedAction();
  TakeDrop(*event->mimeData());
}

void DropZone::TakeDrop(const QMimeData& mime) {
  DropContent content = ReadDrop(mime);
  // One link goes out as linkDropped, with the page as referrer. Several links go out as
  // linksDropped. With no link, the plain text becomes the address with an empty referrer and
  // text, and an empty drop emits nothing.
  if (content.links.size() == 1) {
    emit linkDropped(ToQString(content.links[0].address), ToQString(content.pageAddress),
                     ToQString(content.links[0].text));
  } else if (content.links.size() > 1) {
    emit linksDropped(ToQString(content.pageAddress), std::move(content.links));
  } else if (!content.plainText.empty()) {
    emit linkDropped(ToQString(content.plainText), QString(), QString());
  }
}

QPoint DropZoneStartPosition(std::optional<QPoint> stored, const QList<QRect>& screens,
                             const QRect& available) {
  if (stored) {
    // The whole zone rectangle must fit inside a single screen, so a stored corner where the zone
    // would straddle two screens or hang off an edge is ignored.
    const QRect zone(*stored, QSize(DropZone::kWidth, DropZone::kHeight));
    for (const QRect& screen : screens)
      if (screen.contains(zone)) return *stored;
  }
  constexpr int kMargin = 16;
  // QRect::right() is one less than the exclusive edge, hence the + 1. Example: for an available
  // area of 0,0 1920×1040 the result is (1920 - 36 - 16, 1040 - 32 - 16) = (1868, 992).
  return {available.right() + 1 - DropZone::kWidth - kMargin,
          available.bottom() + 1 - DropZone::kHeight - kMargin};
}

}  // namespace kestrix
