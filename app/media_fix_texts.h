#pragma once

// The texts the front ends show for the end of a media file repair.

#include <string>

#include "app/language_keys.h"
#include "streaming/media_fixer.h"

namespace kestrix {

// The language key of a repair's end; null for FixMessage::kNone (cancelled: nothing to say).
const LanguageKey* FixMessageKey(FixMessage message);

// GetLangString of that key; empty for FixMessage::kNone.
std::string FixMessageText(FixMessage message);

}  // namespace kestrix
