#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/handover.h"

namespace kestrix::test {

// The windowed program as the browser side and kestrix-cli see it: every address it is
// offered is taken at once (the new-task dialog accepted) and listed, so that a duplicate
// test can ask Known. Safe to use from the owner's thread and the test's.
class AcceptingUi : public HandoverUi {
 public:
  void BringToFront() override {}
  bool ShowNewTaskDialog(const NewTaskRequest& request, NewTaskForm*) override {
    return AcceptNewTask(request);
  }
  bool AcceptNewTask(const NewTaskRequest& request) override {
    std::lock_guard lock(mutex_);
    taken_.push_back(request);
    return true;
  }
  bool AddTaskFromForm(const NewTaskForm&) override { return false; }
  void ShowLinkList(const LinkList&) override {}
  bool AskYesNo(const std::string&) override { return false; }

  bool Known(std::string_view address) {
    std::lock_guard lock(mutex_);
    for (const NewTaskRequest& r : taken_)
      if (r.address == address) return true;
    return false;
  }
  std::vector<NewTaskRequest> Taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::vector<NewTaskRequest> taken_;
};

}  // namespace kestrix::test
