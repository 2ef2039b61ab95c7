/*
 * Converts between the packed colour integer the settings store and QColor, supplies a button that
 * shows and picks such a colour, and binds one option to one Qt control chosen by its kind. An
 * OptionField creates its widget in the constructor. Load reads a string or a number from the
 * settings and passes it to Set, which writes it into the widget. Value reads the widget back as
 * an OptionValue. Combo and Spin return null for widgets of other kinds, so they are used only on
 * kChoice and kNumber fields.
 */
#include "ui/dialogs/option_fields.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QSpinBox>

#include <climits>

#include "ui/dialogs/dialog_support.h"

namespace kestrix {

// Red is the low byte, green the next and blue the third; the top byte is ignored. Example:
// 0x00FF8000 gives red 0, green 0x80, blue 0xFF.
QColor ColourFromStored(int32_t stored) {
  const auto bits = static_cast<uint32_t>(stored);
  return QColor(static_cast<int>(bits & 0xFF), static_cast<int>((bits >> 8) & 0xFF),
                static_cast<int>((bits >> 16) & 0xFF));
}

// The inverse of ColourFromStored: alpha is dropped and the top byte stays zero. Example:
// QColor(255, 128, 0) gives 0x000080FF.
int32_t StoredFromColour(const QColor& colour) {
  const uint32_t bits = static_cast<uint32_t>(colour.red()) |
                        (static_cast<uint32_t>(colour.green()) << 8) |
                        (static_cast<uint32_t>(colour.blue()) << 16);
  return static_cast<int32_t>(bits);
}

ColourButton::ColourButton(QWidget* parent) : QPushButton(parent) {
  setAutoDefault(false);
  setMinimumWidth(56);
  connect(this, &QPushButton::clicked, this, &ColourButton::Pick);
  // Draws the first swatch (stored 0), so the button never appears without an icon.
  SetStored(0);
}

void ColourButton::SetStored(int32_t stored) {
  stored_ = stored;
  // The frame is drawn to width - 1 and height - 1 so that its right and bottom edges fall inside
  // the 32x14 pixmap.
  QPixmap swatch(32, 14);
  swatch.fill(ColourFromStored(stored));
  QPainter frame(&swatch);
  frame.setPen(palette().color(QPalette::WindowText));
  frame.drawRect(0, 0, swatch.width() - 1, swatch.height() - 1);
  setIcon(QIcon(swatch));
  setIconSize(swatch.size());
}

void ColourButton::Pick() {
  const QColor colour = QColorDialog::getColor(ColourFromStored(stored_), this);
  // A cancelled dialog returns an invalid colour, and the old value is kept.
  if (colour.isValid()) SetStored(StoredFromColour(colour));
}

OptionField::OptionField(Option option, Kind kind, int controlId)
    : option_(option), kind_(kind), controlId_(controlId) {
  switch (kind_) {
    case Kind::kCheck:
      widget_ = Tagged(new QCheckBox, controlId_);
      break;
    case Kind::kText:
      widget_ = new QLineEdit;
      break;
    case Kind::kNumber: {
      auto* spin = new QSpinBox;
      // The lower bound of 0 means negative stored numbers are shown as 0 and cannot be entered.
      spin->setRange(0, INT_MAX);
      spin->setMinimumWidth(120);
      widget_ = spin;
      break;
    }
    case Kind::kColour:
      widget_ = new ColourButton;
      break;
    case Kind::kChoice:
      widget_ = new QComboBox;
      break;
  }
}

QComboBox* OptionField::Combo() const {
  return qobject_cast<QComboBox*>(widget_);
}

QSpinBox* OptionField::Spin() const {
  return qobject_cast<QSpinBox*>(widget_);
}

// Text fields read a string and every other kind reads a number; Set's result is not checked, so a
// value of the wrong alternative leaves the control as it was.
void OptionField::Load(const Settings& settings) {
  if (kind_ == Kind::kText) {
    Set(settings.GetOptionString(option_));
  } else {
    Set(settings.GetOptionNumber(option_));
  }
}

OptionValue OptionField::Value() const {
  switch (kind_) {
    case Kind::kCheck:
      return int32_t{static_cast<QCheckBox*>(widget_)->isChecked() ? 1 : 0};
    case Kind::kText:
      return ToStd(static_cast<QLineEdit*>(widget_)->text());
    case Kind::kNumber:
      return int32_t{Spin()->value()};
    case Kind::kColour:
      return static_cast<ColourButton*>(widget_)->Stored();
    case Kind::kChoice: {
      const QVariant data = Combo()->currentData();
      // A combo with no current item, or an item without data, reads as 0.
      return int32_t{data.isValid() ? data.toInt() : 0};
    }
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return int32_t{0};
}

bool OptionField::Set(const OptionValue& value) {
  if (kind_ == Kind::kText) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return false;
    static_cast<QLineEdit*>(widget_)->setText(ToQString(*text));
    return true;
  }
  // Every kind other than text accepts only an int32_t and rejects a string.
  const auto* number = std::get_if<int32_t>(&value);
  if (number == nullptr) return false;
  switch (kind_) {
    case Kind::kCheck:
      static_cast<QCheckBox*>(widget_)->setChecked(*number != 0);
      break;
    case Kind::kNumber:
      // A stored value outside the box's range is shown at the nearest end of it.
      Spin()->setValue(*number);
      break;
    case Kind::kColour:
      static_cast<ColourButton*>(widget_)->SetStored(*number);
      break;
    case Kind::kChoice: {
      QComboBox* combo = Combo();
      // Matches on item data, not row. Example: a stored 7 in a list carrying 0 to 5 adds an item
      // "7" with data 7 and selects it, so Value returns 7 again.
      int index = combo->findData(*number);
      if (index < 0) {
        // A value the list does not name is kept as it is.
        combo->addItem(QString::number(*number), *number);
        index = combo->count() - 1;
      }
      combo->setCurrentIndex(index);
      break;
    }
    case Kind::kText:
      break;
  }
  return true;
}

}  // namespace kestrix
