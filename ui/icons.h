#pragma once

// The program's pictures, drawn in code so that they follow the screen's pixel ratio: the row
// images of the six task states, the connection rows, the category tree and the program icon.

#include <QColor>
#include <QIcon>

namespace kestrix {

// Row image of a task state (0 downloading ... 5 completing); a blank icon for other values.
QIcon TaskStateIcon(int state);
// The program icon: the installed theme icon when there is one, else the drawn one.
QIcon ProgramIcon();
// The drawn program icon at `size` pixels (also used by the drop zone).
QPixmap DrawProgramIcon(int size, qreal ratio = 1.0);
// A connection row: running, ended, or ended with an error.
enum class ConnectionLook { kRunning, kEnded, kFailed };
QIcon ConnectionIcon(ConnectionLook look);
// Category tree images by index (CategoryIconFor): 0 product, 1 download list, 2 special
// folder, 3/4 folder closed/open, 5/6 recycle bin.
QIcon CategoryImage(int index);
// Tool-bar images by command id (a blank icon for ids without one). Start and stop follow the
// desktop's icon theme, or else the application palette's text colour.
QIcon CommandIcon(int commandId);

// A colour option (0x00BBGGRR) as a QColor.
QColor ColorFromOption(int32_t value);
// `base` with `share` (0..1) of `tint` mixed in: how a configured colour shows on a dark palette.
QColor MixColors(const QColor& base, const QColor& tint, double share);

}  // namespace kestrix
