// The main window as a newcomer meets it: which task the lower pane shows, the question about
// a certificate that does not verify, the drop zone's check mark and the first window's size.

#include <QAction>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/task.h"
#include "net/tls_session.h"
#include "net/tls_trust.h"
#include "ui/commands.h"
#include "ui/drop_zone.h"
#include "ui/main_window_fixture.h"
#include "ui/thread_view.h"

namespace kestrix {
namespace {

TEST_F(MainWindowTest, TheLowerPaneFollowsTheHighlightedRowNotTheNewestTask) {
  settings.SetOptionString(Option::kMaxJobs, "3");
  MainWindow& w = Make();
  // Queued tasks: the engine does not choose them by itself.
  settings.SetOptionNumber(Option::kDefaultStartStyle, 0);
  auto first = Add("first.bin");
  auto second = Add("second.bin");
  // No row is highlighted yet: nothing is shown.
  EXPECT_EQ(w.Threads().ShownTask(), nullptr);

  w.TaskList().SelectRow(w.TaskList().Model().RowOf(second->id));
  EXPECT_EQ(w.Threads().ShownTask(), second);

  // A new task that starts at once is chosen by the engine; the pane stays with the
  // highlighted row.
  settings.SetOptionNumber(Option::kDefaultStartStyle, 1);
  auto third = Add("third.bin");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(w.Threads().ShownTask(), second);
  EXPECT_EQ(engine->SelectedTask(), second);
  EXPECT_EQ(w.TaskList().Model().IdAt(w.TaskList().CurrentRow()), second->id);

  // Highlighting another row moves the pane there.
  w.TaskList().SelectRow(w.TaskList().Model().RowOf(first->id));
  EXPECT_EQ(w.Threads().ShownTask(), first);
  EXPECT_EQ(engine->SelectedTask(), first);
}

TEST_F(MainWindowTest, ANewTaskTakesThePaneAndTheHighlightWhileNoRowIsHighlighted) {
  settings.SetOptionString(Option::kMaxJobs, "3");
  MainWindow& w = Make();
  settings.SetOptionNumber(Option::kDefaultStartStyle, 1);
  auto task = Add("only.bin");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(w.Threads().ShownTask(), task);
  EXPECT_EQ(w.TaskList().Model().IdAt(w.TaskList().CurrentRow()), task->id);
}

class CertificateQuestionTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    trust.SetProfileDir(Dir());
  }

  // A task whose connection a self-signed certificate refused, as the TLS layer reports it.
  std::shared_ptr<Task> Refused(const std::string& name) {
    auto task = Add(name);
    auto connection = std::make_shared<ConnectionRecord>();
    connection->task = task;
    connection->failure.NoteError("Certificate not trusted: self-signed certificate");
    connection->failure.NoteUntrustedCertificate({"127.0.0.1", kFingerprint, "CN=Test CA"});
    task->connections[0] = connection;
    task->state = kStateFailed;
    return task;
  }

  static PendingCertificate Pending() {
    PendingCertificate p;
    p.host = "127.0.0.1";
    p.port = 8443;
    p.fingerprint = kFingerprint;
    p.subject = "CN=127.0.0.1";
    p.issuer = "CN=Test CA";
    p.notBefore = "2026-01-01 00:00:00";
    p.notAfter = "2027-01-01 00:00:00";
    p.reason = "self-signed certificate";
    return p;
  }

  static constexpr const char* kFingerprint =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:"
      "45:67:89";
  TlsTrust trust;
};

TEST_F(CertificateQuestionTest, TrustStoresExactlyThatCertificateForThatHostAndStartsAgain) {
  Make([this](MainWindowParts& parts) { parts.trust = &trust; });
  trust.AddPending(Pending());
  auto task = Refused("secret.bin");
  auto other = Refused("other.bin");
  answer = QMessageBox::Yes;
  window->RowChanged(task);
  window->RowChanged(other);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !asked.empty(); }, 5000));
  QTest::qWait(50);

  // One question for the one certificate, with everything needed to decide.
  ASSERT_EQ(asked.size(), 1u);
  for (const char* part :
       {"127.0.0.1", "self-signed certificate", "Issued to: CN=127.0.0.1", "Issued by: CN=Test CA",
        "Valid from 2026-01-01 00:00:00 to 2027-01-01 00:00:00", "SHA-256: AB:CD:EF:01"}) {
    EXPECT_NE(asked[0].find(part), std::string::npos) << part << "\n" << asked[0];
  }
  EXPECT_EQ(trust.TrustedFingerprints("127.0.0.1"),
            std::vector<std::string>{NormalizeFingerprint(kFingerprint)});
  EXPECT_TRUE(trust.TrustedFingerprints("localhost").empty());
  EXPECT_FALSE(trust.PendingFor("127.0.0.1").has_value());
  // Both tasks the certificate refused go again.
  EXPECT_NE(task->state.load(), kStateFailed);
  EXPECT_NE(other->state.load(), kStateFailed);
}

TEST_F(CertificateQuestionTest, CancelStoresNothingAndTheTaskStaysFailed) {
  Make([this](MainWindowParts& parts) { parts.trust = &trust; });
  auto task = Refused("secret.bin");
  answer = QMessageBox::No;
  window->RowChanged(task);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !asked.empty(); }, 5000));
  // Without the details of the pending list the question still names host, issuer and key.
  EXPECT_NE(asked[0].find("Issued by: CN=Test CA"), std::string::npos) << asked[0];
  EXPECT_NE(asked[0].find(std::string("SHA-256: ") + kFingerprint), std::string::npos) << asked[0];
  EXPECT_TRUE(trust.TrustedFingerprints("127.0.0.1").empty());
  EXPECT_EQ(task->state.load(), kStateFailed);
}

TEST_F(MainWindowTest, TheDropZoneCheckMarkFollowsTheDropZoneFromTheStart) {
  DropZone zone;
  MainWindow& w = Make([&zone](MainWindowParts& parts) { parts.dropZone = &zone; });
  QAction* item = w.Action(command::kDropZone);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->isChecked());
  // The program shows the drop zone after the window was built.
  zone.show();
  EXPECT_TRUE(item->isChecked());
  zone.hide();
  EXPECT_FALSE(item->isChecked());
}

TEST_F(MainWindowTest, TheFirstWindowFitsTheScreenAndItsToolBar) {
  MainWindow& w = Make();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_GT(w.width(), 700);
  EXPECT_LE(w.width(), screen.width());
  EXPECT_LE(w.height(), screen.height());
  QToolBar* bar = w.findChild<QToolBar*>(QStringLiteral("toolbar"));
  ASSERT_NE(bar, nullptr);
  EXPECT_GE(w.width(), std::min(bar->sizeHint().width(), screen.width()))
      << "no tool button folded away";

  // Shown, the tool bar keeps every button in sight: texts under the icons when they fit,
  // else the icons alone.
  const int textWidth = bar->sizeHint().width();
  w.show();
  const Qt::ToolButtonStyle wanted =
      w.width() >= textWidth ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly;
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->toolButtonStyle() == wanted; }));
  EXPECT_LE(bar->sizeHint().width(), w.width());
  w.resize(textWidth / 2, w.height());
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->toolButtonStyle() == Qt::ToolButtonIconOnly; }));
}

}  // namespace
}  // namespace kestrix
