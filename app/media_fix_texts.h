#pragma once

// The texts the front ends show for the end of a media file repair.

#include <string>

#include "app/language_keys.h"
#include "streaming/media_fixer.h"

namespace kestrix {

// The language key of a repair's end; null for FixMessage::kNone (cancelled: nothing to say).
// The completion names the kind of file repaired.
const LanguageKey* FixMessageKey(FixMessage message, FixKind kind);

// GetLangString of that key; empty for FixMessage::kNone.
std::string FixMessageText(FixMessage message, FixKind kind);

// The file a failure is about: the destination for a failure to write, else the source.
const std::string& FixMessageFile(FixMessage message, const std::string& source,
                                  const std::string& destination);

}  // namespace kestrix
