/*
 * Builds the program's icons by painting vector shapes in fractions of a logical size, so each
 * icon carries sharp pixmaps for several sizes and pixel ratios. Small painters draw a disc, an
 * arrow, a check, a cross, a clock, pause bars, transport shapes and the program mark, all in
 * fractions of `s`. Drawn runs a chosen combination of them once per size and ratio. The state,
 * connection and program icons are built once on first use and kept in function statics.
 * CommandIcon and CategoryImage make or fetch theirs on each call, preferring the desktop theme or
 * the Qt style where one applies. Two helpers turn colour options into QColor and blend colours.
 */
#include "ui/icons.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>

#include <array>
#include <functional>

#include "platform/profile_dir.h"
#include "ui/commands.h"

namespace kestrix {

namespace {

using Painter = std::function<void(QPainter&, qreal size)>;

// An icon drawn at 16 and 32 pixels for screens of ratio 1 and 2.
QIcon Drawn(const Painter& paint) {
  QIcon icon;
  // Six pixmaps result: sizes 16, 24 and 32, each at ratios 1 and 2.
  for (int size : {16, 24, 32}) {
    for (qreal ratio : {1.0, 2.0}) {
      QPixmap pixmap(static_cast<int>(size * ratio), static_cast<int>(size * ratio));
      // With the device pixel ratio set, the painter works in logical pixels: a size-32 icon at
      // ratio 2 is a 64-pixel pixmap that paint still sees as 32.
      pixmap.setDevicePixelRatio(ratio);
      // Starting transparent keeps everything outside the painted shapes see-through, for example
      // the corners around a disc.
      pixmap.fill(Qt::transparent);
      QPainter p(&pixmap);
      p.setRenderHint(QPainter::Antialiasing);
      paint(p, size);
      // Painting is ended before the pixmap is copied into the icon.
      p.end();
      icon.addPixmap(pixmap);
    }
  }
  return icon;
}

void Disc(QPainter& p, qreal s, const QColor& color) {
  // The disc is inset 8% on each side and outlined in a shade 40% darker, with a pen s/16 wide: 1
  // pixel at 16, 2 at 32.
  p.setPen(QPen(color.darker(140), s / 16.0));
  p.setBrush(color);
  p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
}

void DownArrow(QPainter& p, qreal s, const QColor& color) {
  QPainterPath path;
  // The shaft runs from 0.40 to 0.60 of the width down to the middle; the head then widens to
  // 0.26–0.74 and ends in a point at 0.78 of the height.
  path.moveTo(s * 0.40, s * 0.22);
  path.lineTo(s * 0.60, s * 0.22);
  path.lineTo(s * 0.60, s * 0.50);
  path.lineTo(s * 0.74, s * 0.50);
  path.lineTo(s * 0.50, s * 0.78);
  path.lineTo(s * 0.26, s * 0.50);
  path.lineTo(s * 0.40, s * 0.50);
  path.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(path);
}

void Check(QPainter& p, qreal s, const QColor& color) {
  // Round caps and joins keep the stroke ends smooth at small sizes.
  QPen pen(color, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  path.moveTo(s * 0.28, s * 0.52);
  path.lineTo(s * 0.44, s * 0.68);
  path.lineTo(s * 0.72, s * 0.34);
  p.drawPath(path);
}

void Cross(QPainter& p, qreal s, const QColor& color) {
  p.setPen(QPen(color, s * 0.12, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
  p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
}

void Clock(QPainter& p, qreal s, const QColor& color) {
  p.setPen(QPen(color, s * 0.09, Qt::SolidLine, Qt::RoundCap));
  // Two hands leave the centre, one straight up and one toward the lower right.
  p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.5, s * 0.26));
  p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.68, s * 0.58));
}

void Pause(QPainter& p, qreal s, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawRect(QRectF(s * 0.33, s * 0.30, s * 0.12, s * 0.40));
  p.drawRect(QRectF(s * 0.55, s * 0.30, s * 0.12, s * 0.40));
}

void ProgramPicture(QPainter& p, qreal s) {
  // A rounded blue tile with a white arrow into a tray: the program's mark.
  QLinearGradient gradient(0, 0, 0, s);
  gradient.setColorAt(0, QColor(0x3d, 0x8b, 0xe0));
  gradient.setColorAt(1, QColor(0x1f, 0x5a, 0xa8));
  p.setPen(QPen(QColor(0x17, 0x45, 0x80), s / 32.0));
  p.setBrush(gradient);
  // The tile is inset 4%, with a corner radius of 18% of the size and an outline s/32 wide.
  p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.18, s * 0.18);
  DownArrow(p, s, Qt::white);
  p.setPen(QPen(Qt::white, s * 0.08, Qt::SolidLine, Qt::RoundCap));
  // The white line just below the arrow's point is the tray.
  p.drawLine(QPointF(s * 0.26, s * 0.84), QPointF(s * 0.74, s * 0.84));
}

QIcon Standard(QStyle::StandardPixmap which) {
  // This reads the application's current style at call time, so a QApplication must already exist.
  return QApplication::style()->standardIcon(which);
}

// The transport shapes of starting and stopping downloads.
enum class Media { kPlay, kPause, kForward, kStop };

void PaintMedia(QPainter& p, qreal s, Media shape, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  QPainterPath path;
  // Each call adds a closed triangle pointing right, from x = left to x = right and spanning
  // 0.22–0.78 of the height. kForward adds two such triangles side by side.
  auto triangle = [&path, s](qreal left, qreal right) {
    path.moveTo(s * left, s * 0.22);
    path.lineTo(s * right, s * 0.5);
    path.lineTo(s * left, s * 0.78);
    path.closeSubpath();
  };
  switch (shape) {
    case Media::kPlay:
      triangle(0.28, 0.78);
      break;
    case Media::kForward:
      triangle(0.16, 0.52);
      triangle(0.50, 0.86);
      break;
    case Media::kPause:
      path.addRect(QRectF(s * 0.26, s * 0.22, s * 0.17, s * 0.56));
      path.addRect(QRectF(s * 0.57, s * 0.22, s * 0.17, s * 0.56));
      break;
    case Media::kStop:
      path.addRect(QRectF(s * 0.24, s * 0.24, s * 0.52, s * 0.52));
      break;
  }
  // All subpaths are filled in one drawPath with no pen.
  p.drawPath(path);
}

// The desktop theme's icon when it has one; otherwise the shape in the palette's text colour,
// so that it shows on light and dark themes alike.
QIcon MediaIcon(const char* themeName, Media shape) {
  const QString name = QString::fromLatin1(themeName);
  // The theme icon wins whenever the theme has that name; the drawn shape is only the fallback.
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  // The colour is read from the active ButtonText role at the moment the icon is made.
  const QColor color = QApplication::palette().color(QPalette::Active, QPalette::ButtonText);
  return Drawn([shape, color](QPainter& p, qreal s) { PaintMedia(p, s, shape, color); });
}

}  // namespace

QColor ColorFromOption(int32_t value) {
  // The low byte is red, the next green, the next blue, and the top byte is ignored. Example:
  // 0x00FF8000 gives red 0x00, green 0x80, blue 0xFF. Going through an unsigned value keeps the
  // shifts well defined for negative option values.
  const uint32_t v = static_cast<uint32_t>(value);
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>((v >> 16) & 0xFF));
}

QColor MixColors(const QColor& base, const QColor& tint, double share) {
  // The blend is linear per channel: share 0 returns base, share 1 returns tint, and a white base
  // with a black tint at 0.25 gives 0.75 grey. Alpha is not carried, so the result is opaque.
  auto mix = [share](float a, float b) { return static_cast<float>(a * (1 - share) + b * share); };
  return QColor::fromRgbF(mix(base.redF(), tint.redF()), mix(base.greenF(), tint.greenF()),
                          mix(base.blueF(), tint.blueF()));
}

QIcon TaskStateIcon(int state) {
  // Built on the first call and shared by every call after it.
  static const std::array<QIcon, 7> icons = [] {
    std::array<QIcon, 7> out;
    out[0] = Drawn([](QPainter& p, qreal s) {
      Disc(p, s, QColor(0x2e, 0xa0, 0x43));
      DownArrow(p, s, Qt::white);
    });
    out[1] = Drawn([](QPainter& p, qreal s) {
      Disc(p, s, QColor(0xe0, 0xa8, 0x20));
      Clock(p, s, Qt::white);
    });
    out[2] = Drawn([](QPainter& p, qreal s) {
      Disc(p, s, QColor(0x2f, 0x6f, 0xd0));
      Check(p, s, Qt::white);
    });
    out[3] = Drawn([](QPainter& p, qreal s) {
      Disc(p, s, QColor(0xd0, 0x36, 0x30));
      Cross(p, s, Qt::white);
    });
    out[4] = Drawn([](QPainter& p, qreal s) {
      Disc(p, s, QColor(0x8a, 0x8f, 0x96));
      Pause(p, s, Qt::white);
    });
    out[5] = Drawn([](QPainter& p, qreal s) {
      Disc(p, s, QColor(0x2e, 0xa0, 0x43));
      Check(p, s, Qt::white);
    });
    return out;
  }();
  // Values outside 0–5 get the seventh slot, which is never painted and so holds an empty icon.
  if (state < 0 || state > 5) return icons[6];
  return icons[static_cast<std::size_t>(state)];
}

QPixmap DrawProgramIcon(int size, qreal ratio) {
  // Same scheme as Drawn: `size` is logical and the pixmap is size × ratio physical pixels, so
  // size 20 at ratio 1.5 is 30×30.
  QPixmap pixmap(static_cast<int>(size * ratio), static_cast<int>(size * ratio));
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  ProgramPicture(p, size);
  return pixmap;
}

QIcon ProgramIcon() {
  static const QIcon icon = [] {
    // The installed (or source tree's) picture set when present, so the window, the tray and
    // the launcher show one picture.
    QIcon out;
    // base lies beside the resource directory, under its parent; source lies inside it. The loop
    // below tries source first.
    const QString base =
        QString::fromStdString((ResourceDirectory().parent_path() / "icons" / "hicolor").string());
    const QString source =
        QString::fromStdString((ResourceDirectory() / "icons" / "hicolor").string());
    for (const QString& root : {source, base}) {
      for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString file = QStringLiteral("%1/%2x%2/apps/kestrix.png").arg(root).arg(size);
        if (QFile::exists(file)) out.addFile(file, QSize(size, size));
      }
      // The search stops at the first root that supplied any file, so a root holding only some
      // sizes gives just those, with nothing mixed in from the other root.
      if (!out.isNull()) return out;
    }
    // The fallback is drawn at sizes 16 to 64, each at ratios 1 and 2.
    for (int size : {16, 24, 32, 48, 64}) {
      out.addPixmap(DrawProgramIcon(size, 1.0));
      out.addPixmap(DrawProgramIcon(size, 2.0));
    }
    return out;
  }();
  return icon;
}

QIcon ConnectionIcon(ConnectionLook look) {
  static const std::array<QIcon, 3> icons = [] {
    std::array<QIcon, 3> out;
    out[0] = Drawn([](QPainter& p, qreal s) {
      Disc(p, s, QColor(0x2e, 0xa0, 0x43));
      DownArrow(p, s, Qt::white);
    });
    // An ended connection is a plain grey disc with no symbol.
    out[1] = Drawn([](QPainter& p, qreal s) { Disc(p, s, QColor(0xa8, 0xad, 0xb4)); });
    out[2] = Drawn([](QPainter& p, qreal s) {
      Disc(p, s, QColor(0xd0, 0x36, 0x30));
      Cross(p, s, Qt::white);
    });
    return out;
  }();
  // The index follows the enum's order (kRunning, kEnded, kFailed), which matches slots 0, 1 and
  // 2.
  return icons[static_cast<std::size_t>(look)];
}

QIcon CategoryImage(int index) {
  switch (index) {
    case 0:
      return ProgramIcon();
    case 1:
      return TaskStateIcon(0);
    case 2:
      return Standard(QStyle::SP_DirHomeIcon);
    case 4:
      return Standard(QStyle::SP_DirOpenIcon);
    case 5:
    case 6:
      return Standard(QStyle::SP_TrashIcon);
    // Index 3 and any index not listed get the closed folder.
    default:
      return Standard(QStyle::SP_DirClosedIcon);
  }
}

QIcon CommandIcon(int commandId) {
  switch (commandId) {
    // The drawn icons in this switch are painted afresh on each call rather than cached.
    case command::kNewTask:
      return Drawn([](QPainter& p, qreal s) {
        Disc(p, s, QColor(0x2f, 0x6f, 0xd0));
        p.setPen(QPen(Qt::white, s * 0.12, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.72));
        p.drawLine(QPointF(s * 0.28, s * 0.5), QPointF(s * 0.72, s * 0.5));
      });
    case command::kBatch:
      return Standard(QStyle::SP_FileDialogListView);
    case command::kStart:
      return MediaIcon("media-playback-start", Media::kPlay);
    case command::kStop:
      return MediaIcon("media-playback-pause", Media::kPause);
    case command::kStartAll:
      return MediaIcon("media-seek-forward", Media::kForward);
    case command::kStopAll:
      return MediaIcon("media-playback-stop", Media::kStop);
    case command::kDelete:
      return Standard(QStyle::SP_TrashIcon);
    case command::kProperties:
      return Standard(QStyle::SP_FileDialogDetailedView);
    case command::kOpenFolder:
      return Standard(QStyle::SP_DirOpenIcon);
    case command::kDownloadAgain:
      return Standard(QStyle::SP_BrowserReload);
    case command::kMoveUp:
      return Standard(QStyle::SP_ArrowUp);
    case command::kMoveDown:
      return Standard(QStyle::SP_ArrowDown);
    case command::kLimitNone:
      return Drawn([](QPainter& p, qreal s) {
        Disc(p, s, QColor(0x2e, 0xa0, 0x43));
        p.setPen(QPen(Qt::white, s * 0.1));
        // Angles are in sixteenths of a degree: the arc runs from 0 to 180 degrees, the upper half
        // of a circle.
        p.drawArc(QRectF(s * 0.25, s * 0.3, s * 0.5, s * 0.5), 0, 180 * 16);
      });
    case command::kLimitFixed:
      return Drawn([](QPainter& p, qreal s) {
        Disc(p, s, QColor(0xd0, 0x36, 0x30));
        p.setPen(QPen(Qt::white, s * 0.12));
        p.drawLine(QPointF(s * 0.28, s * 0.5), QPointF(s * 0.72, s * 0.5));
      });
    case command::kLimitShare:
      return Drawn([](QPainter& p, qreal s) {
        Disc(p, s, QColor(0xe0, 0xa8, 0x20));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // The pie starts at 90 degrees and sweeps 180 degrees counter-clockwise, filling the left
        // half.
        p.drawPie(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.56), 90 * 16, 180 * 16);
      });
    case command::kDropZone:
      return ProgramIcon();
    case command::kOptions:
      return Standard(QStyle::SP_FileDialogContentsView);
    case command::kHelp:
      return Standard(QStyle::SP_DialogHelpButton);
    case command::kAbout:
      return Standard(QStyle::SP_MessageBoxInformation);
    case command::kExit:
      return Standard(QStyle::SP_DialogCloseButton);
    default:
      // Ids not listed get a null QIcon, which an action shows as no image.
      return {};
  }
}

}  // namespace kestrix
