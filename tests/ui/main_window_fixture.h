#pragma once

// A main window with its own engine, settings and registry in a sandbox, for the ui suites.

#include <QMessageBox>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/language_file.h"
#include "core/new_task.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "engine/task_database.h"
#include "platform/registry_store.h"
#include "support/sandbox.h"
#include "ui/main_window.h"
#include "ui/qt_main_loop.h"

namespace kestrix {

class MainWindowTest : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    SetCurrentLanguage(nullptr);
    settings.SetOptionsPath(Path("Option.xml"));
    settings.SetOptionString(Option::kMaxJobs, "0");  // every new task waits in the queue
    settings.SetOptionString(Option::kDefaultSavePath, Path("downloads").string());
    registry = std::make_unique<RegistryStore>(Path("registry.txt"));
    std::filesystem::create_directories(Path("resources/language"));
  }

  void TearDown() override {
    window.reset();
    engine.reset();
    SetCurrentLanguage(nullptr);
    test::Sandbox::TearDown();
  }

  // A window over a new engine; `change` adjusts its parts before it is built.
  MainWindow& Make(const std::function<void(MainWindowParts&)>& change = {}) {
    EngineConfig config;
    config.profileDir = Dir();
    config.startTimer = false;
    engine = std::make_unique<Engine>(loop, settings, config);
    MainWindowParts parts;
    parts.engine = engine.get();
    parts.settings = &settings;
    parts.registry = registry.get();
    parts.loop = &loop;
    parts.profileDir = Dir();
    parts.resourceDir = Path("resources");
    parts.trayIcon = false;
    if (change) change(parts);
    window = std::make_unique<MainWindow>(parts);
    window->SetMessageHandler([this](const DialogMessage& m) {
      asked.push_back(m.text.toStdString());
      return answer;
    });
    window->Start();
    return *window;
  }

  // Writes a record into the task database the next Make opens, as an earlier run left it.
  void StoreBeforeStart(const TaskRecord& task) {
    TaskDatabase database;
    ASSERT_TRUE(database.Open(RecordFilePathFor(Path("default.tre").string())));
    ASSERT_TRUE(database.AddTask(task));
    database.Close();
  }

  std::shared_ptr<Task> Add(const std::string& name) {
    NewTaskResult result = engine->AddTaskFromDefaults("http://127.0.0.1:9/" + name, "", "");
    EXPECT_TRUE(result.ok()) << name;
    return engine->AddedTask();
  }

  QtMainLoop loop;
  Settings settings;
  std::unique_ptr<RegistryStore> registry;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<MainWindow> window;
  std::vector<std::string> asked;
  QMessageBox::StandardButton answer = QMessageBox::No;
};

}  // namespace kestrix
