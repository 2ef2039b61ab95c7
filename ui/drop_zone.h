#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/url_catching.h"

class QMimeData;

namespace kestrix {

// What a drop brought: harvested links with the page they come from, or else plain text.
struct DropContent {
  std::string pageAddress;
  std::vector<HarvestedLink> links;
  std::string plainText;
};

// Reads a drop: the links of its HTML ("text/html"; the page address from a "SourceURL:"
// header, or from the browser's own page-address type), else the addresses of a URI list,
// else its plain text.
DropContent ReadDrop(const QMimeData& mime);

// The per-task percentages of the drop zone's progress text ("#50&#??&"): -1 for "??".
std::vector<int> ParseDropZoneProgress(const std::string& progressText);

// The drop zone: a small frameless window that stays on top, shows the program's mark and a
// bar per running download, and takes links dropped on it. It is moved by dragging it with the
// left button; a double click shows the main window.
class DropZone : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 36;
  static constexpr int kHeight = 32;
  static constexpr int kAlpha = 200;

  explicit DropZone(QWidget* parent = nullptr);

  // "Drag Window Transparent": drawn at alpha 200 of 255 when on.
  void SetTransparent(bool on);
  bool Transparent() const { return transparent_; }
  // The pass's progress text and tooltip ("Kestrix" when the tooltip is empty).
  void SetProgress(const std::string& progressText, const std::string& tooltip, bool anyRunning);
  const std::vector<int>& Progress() const { return progress_; }
  // Takes a drop as a real drop would (also for tests).
  void TakeDrop(const QMimeData& mime);

 signals:
  void showMainWindow();
  void menuRequested(QPoint globalPosition);
  // One link: the new-task path with these texts.
  void linkDropped(QString address, QString referrer, QString text);
  // Two or more links: the link list.
  void linksDropped(QString pageAddress, std::vector<HarvestedLink> links);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool transparent_ = false;
  bool dragging_ = false;
  QPoint grab_;
  std::vector<int> progress_;
};

// Where the drop zone starts: its stored corner while that lies on one of `screens`;
// otherwise (never moved, or its screen is gone) the bottom-right corner of `available`, the
// primary screen's area without panels, where it covers no window's menu.
QPoint DropZoneStartPosition(std::optional<QPoint> stored, const QList<QRect>& screens,
                             const QRect& available);

}  // namespace kestrix
