/*
 * Finds the tasks whose stored record still says downloading or queued by reading each listed
 * task's record, and starts them again when the program's resume value is non-zero.
 */
#include "app/resume_at_start.h"

#include "core/registry_values.h"
#include "core/task.h"
#include "engine/engine.h"
#include "platform/registry_store.h"

namespace kestrix {

std::vector<int32_t> TasksRunningAtClose(Engine& engine) {
  std::vector<int32_t> ids;
  for (const auto& task : engine.Tasks().Tasks()) {
    // The list holds them stopped; the file still has the state they closed with.
    TaskRecord stored;
    if (!engine.ReadStoredTask(task->id, stored)) continue;
    const int32_t state = stored.state;
    if (state == kStateDownloading || state == kStateQueued) ids.push_back(task->id);
  }
  return ids;
}

int ResumeTasksAtStart(Engine& engine, const RegistryStore& registry) {
  if (registry.GetDword(RegistryStore::kProgramKey, registry::kResumeAtStart, 0) == 0) return 0;
  int started = 0;
  // A task counts as started when StartTask returns non-zero; a failed start is skipped and the
  // rest are still tried.
  for (int32_t id : TasksRunningAtClose(engine)) started += engine.StartTask(id) != 0 ? 1 : 0;
  return started;
}

}  // namespace kestrix
