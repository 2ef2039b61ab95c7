/*
 * Validates the pattern, expands it to addresses and asks the caller to confirm a task template
 * for the first one. That same template is then reused for every further address, with only its
 * address-specific fields overwritten before each AddTask.
 */
#include "engine/batch_add.h"

#include "core/new_task.h"
#include "engine/engine.h"

namespace kestrix {

BatchAddResult RunBatch(Engine& engine, const BatchPattern& batch,
                        const ConfirmFirstTask& confirmFirst) {
  BatchAddResult result;
  result.check = CheckBatchPattern(batch.pattern);
  if (result.check != BatchCheck::Ok) {
    result.message = kMessageBadAddress;
    return result;
  }
  const std::vector<std::string> urls = BatchUrls(batch);
  if (urls.empty()) return result;

  // With no confirmer, or when it returns null, nothing is added and the result is marked
  // cancelled. An empty address list returns earlier, without asking.
  std::unique_ptr<Task> templ = confirmFirst ? confirmFirst(urls.front()) : nullptr;
  if (!templ) {
    result.cancelled = true;
    return result;
  }
  if (std::shared_ptr<Task> first = engine.AddTask(*templ)) result.added.push_back(first->id);

  for (std::size_t i = 1; i < urls.size(); ++i) {
    const std::optional<BatchItem> item = PrepareBatchItem(urls[i]);
    if (!item) {
      result.skipped.push_back(urls[i]);
      continue;
    }
    // The comment is cleared for each further address, while every other setting chosen for the
    // first address stays in the template.
    templ->url = item->url;
    templ->fileName = item->fileName;
    templ->comment = "";
    templ->userName = item->user;
    templ->password = item->password;
    if (std::shared_ptr<Task> task = engine.AddTask(*templ)) {
      result.added.push_back(task->id);
    } else {
      result.skipped.push_back(urls[i]);
    }
  }
  return result;
}

}  // namespace kestrix
