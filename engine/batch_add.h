#pragma once

// Turns a batch address pattern into download tasks: the first address of the series is
// confirmed by the user in the new-task dialog (or filled from the defaults where there is no
// dialog), and every further address becomes a task with the settings chosen for the first.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/task.h"
#include "net/batch_pattern.h"

namespace kestrix {

class Engine;

// The new-task dialog in its batch mode, opened with the first address of the series: the
// task template the user accepted, or null when the dialog was left with anything but OK.
using ConfirmFirstTask = std::function<std::unique_ptr<Task>(const std::string& firstUrl)>;

struct BatchAddResult {
  // The text of the message box to show (caption "Kestrix") when the pattern was refused:
  // "下载地址错误!". Empty otherwise; the dialog stays open when it is set.
  std::string message;
  BatchCheck check = BatchCheck::Ok;
  bool cancelled = false;            // the first address was not confirmed: no task was made
  std::vector<int32_t> added;        // ids of the tasks made, in series order
  std::vector<std::string> skipped;  // further addresses that were left out
};

// Validates the pattern, lets `confirmFirst` fill the template for the first address and adds
// that task, then adds one task per further address from the same template: url and file name
// from the address, comment empty, user and password those written into the address.
BatchAddResult RunBatch(Engine& engine, const BatchPattern& batch,
                        const ConfirmFirstTask& confirmFirst);

}  // namespace kestrix
