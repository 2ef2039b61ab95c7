#pragma once

// Loading the task list turns every download that was running or waiting when the program
// closed into a stopped task; users who want them back at once set "Resume At Start".

#include <cstdint>
#include <vector>

namespace kestrix {

class Engine;
class RegistryStore;

// The ids of the listed tasks whose stored copy still says downloading or queued, in list
// order: the ones that were running or waiting when the program last closed.
std::vector<int32_t> TasksRunningAtClose(Engine& engine);

// With "Resume At Start" on, starts those tasks (the engine queues what exceeds the job
// limit). Returns the number started; 0 when the value is off or missing.
int ResumeTasksAtStart(Engine& engine, const RegistryStore& registry);

}  // namespace kestrix
