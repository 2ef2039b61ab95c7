#pragma once

// The controls of the option pages, each bound to one option: it loads the option's value from
// the settings and gives back what the user made of it.

#include <QPushButton>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/settings.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;

namespace kestrix {

using OptionValue = std::variant<std::string, int32_t>;

// Colours are stored as 0x00BBGGRR.
QColor ColourFromStored(int32_t stored);
int32_t StoredFromColour(const QColor& colour);

// A button that shows a colour and lets the user pick another.
class ColourButton : public QPushButton {
  Q_OBJECT

 public:
  explicit ColourButton(QWidget* parent = nullptr);
  int32_t Stored() const { return stored_; }
  void SetStored(int32_t stored);

 private:
  void Pick();
  int32_t stored_ = 0;
};

class OptionField {
 public:
  enum class Kind {
    kCheck,   // numeric 0/1: a check box
    kText,    // string option: a text box
    kNumber,  // numeric: a spin box
    kColour,  // numeric colour: a ColourButton
    kChoice,  // numeric index: a combo box whose items carry their values
  };

  // Creates the control; the field does not own it (the page it is laid out on does).
  OptionField(Option option, Kind kind, int controlId);

  Option GetOption() const { return option_; }
  Kind GetKind() const { return kind_; }
  int ControlId() const { return controlId_; }
  QWidget* Widget() const { return widget_; }
  QComboBox* Combo() const;
  QSpinBox* Spin() const;

  void Load(const Settings& settings);
  OptionValue Value() const;
  // False when the value is of the other kind than the control holds.
  bool Set(const OptionValue& value);

 private:
  Option option_;
  Kind kind_;
  int controlId_;
  QWidget* widget_ = nullptr;
};

}  // namespace kestrix
