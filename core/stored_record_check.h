#pragma once

// Whether 6128 stored bytes are a task record at all. Random bytes, another kind of file or a
// record overwritten by something else would otherwise load as tasks with impossible states,
// sizes of petabytes and names that are control sequences. A record is damaged when a field
// holds a value this program never writes; values it does write (negative ids, the deleted
// mark, a size of 0 while unknown, positions its planner repairs on load) are never damage.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/task_record.h"

namespace kestrix {

// A text a record may hold: valid UTF-8 without control characters (a tab is allowed).
bool IsStorableText(std::string_view text);
// The text without the control characters IsStorableText refuses.
std::string WithoutControls(std::string_view text);

// Every text of a task (a Task or a TaskRecord) that StoredRecordDamage reads is storable: a
// task whose texts are not would be taken for damage at the next start.
template <class T>
bool HoldsStorableTexts(const T& task) {
  for (std::string_view text : {task.url.view(), task.referrer.view(), task.saveDir.view(),
                                task.fileName.view(), task.comment.view()}) {
    if (!IsStorableText(text)) return false;
  }
  return true;
}

// Why the record is damaged ("state -700393381", "file name not text"); empty when it is a
// record this program could have written. The seal is not looked at: a torn record is
// whole in every field of each of its two writes.
std::string StoredRecordDamage(std::span<const uint8_t, kTaskRecordSize> record);

}  // namespace kestrix
