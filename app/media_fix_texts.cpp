#include "app/media_fix_texts.h"

namespace kestrix {

const LanguageKey* FixMessageKey(FixMessage message) {
  switch (message) {
    case FixMessage::kNone:
      return nullptr;
    case FixMessage::kFixed:
      return &lang::kMsgRealMediaFixed;
    case FixMessage::kCannotOpenRead:
      return &lang::kMsgMediaOpenRead;
    case FixMessage::kCannotOpenWrite:
      return &lang::kMsgMediaOpenWrite;
    case FixMessage::kNotRealMedia:
      return &lang::kMsgNotRealMedia;
    case FixMessage::kHeaderError:
      return &lang::kMsgMediaHeaderError;
    case FixMessage::kCannotCreateSave:
    case FixMessage::kWriteFailed:
      return &lang::kMsgCannotCreateSave;
  }
  return nullptr;
}

std::string FixMessageText(FixMessage message) {
  const LanguageKey* key = FixMessageKey(message);
  return key ? GetLangString(*key) : std::string();
}

}  // namespace kestrix
