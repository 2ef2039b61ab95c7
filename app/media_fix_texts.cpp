#include "app/media_fix_texts.h"

namespace kestrix {

const LanguageKey* FixMessageKey(FixMessage message, FixKind kind) {
  switch (message) {
    case FixMessage::kNone:
      return nullptr;
    case FixMessage::kFixed:
      return kind == FixKind::kAsf ? &lang::kMsgAsfFixed : &lang::kMsgRealMediaFixed;
    case FixMessage::kCannotOpenRead:
      return &lang::kMsgMediaOpenRead;
    case FixMessage::kNotRealMedia:
      return &lang::kMsgNotRealMedia;
    case FixMessage::kHeaderError:
      return &lang::kMsgMediaHeaderError;
    case FixMessage::kCannotOpenWrite:
      // The language files hold the text of key "7" for reading only: a destination that
      // cannot be written would be reported as a source that cannot be read.
    case FixMessage::kCannotCreateSave:
    case FixMessage::kWriteFailed:
      return &lang::kMsgCannotCreateSave;
  }
  return nullptr;
}

std::string FixMessageText(FixMessage message, FixKind kind) {
  const LanguageKey* key = FixMessageKey(message, kind);
  return key ? GetLangString(*key) : std::string();
}

const std::string& FixMessageFile(FixMessage message, const std::string& source,
                                  const std::string& destination) {
  switch (message) {
    case FixMessage::kCannotOpenWrite:
    case FixMessage::kCannotCreateSave:
    case FixMessage::kWriteFailed:
    case FixMessage::kFixed:
      return destination;
    default:
      return source;
  }
}

}  // namespace kestrix
