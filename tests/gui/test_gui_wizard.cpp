// The whole wizard as a person walks it, offscreen: home page, device page with a card
// image opened, Next, the scan, the result tree, a checked folder, saving, and the files
// on disk byte for byte; and leaving the result page only after a Yes.
#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "card_fixture.h"
#include "device_page.h"
#include "file_list_model.h"
#include "file_tree_model.h"
#include "gui_test_support.h"
#include "home_page.h"
#include "main_window.h"
#include "result_page.h"
#include "save_dialogs.h"
#include "wizard_buttons.h"

using namespace brv;
using namespace brvtest;
using namespace brv::gui;
using brvtest::XdgSandbox;

namespace {

// A camera card: two photos deleted from DCIM, one kept, a note at the top.
struct Card {
    QTemporaryDir dir;
    QString image;
    QMap<QString, QByteArray> deleted; // name in DCIM → content
    QMap<QString, QByteArray> kept;

    bool make()
    {
        image = dir.filePath(QStringLiteral("card.img"));
        // Long names survive deletion whole; a short name loses its first letter.
        const QMap<QString, QByteArray> photos = {{QStringLiteral("Beach day 1.jpg"), pattern(90000, 1)},
                                                  {QStringLiteral("IMG_0002.JPG"), pattern(70001, 2)},
                                                  {QStringLiteral("Beach day 3.jpg"), pattern(50000, 3)}};
        if (!runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), image, QStringLiteral("8192")}) ||
            !runTool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/DCIM")}))
            return false;
        int n = 0;
        for (auto it = photos.cbegin(); it != photos.cend(); ++it) {
            const QString host = dir.filePath(QStringLiteral("src%1").arg(n++));
            QFile f(host);
            if (!f.open(QIODevice::WriteOnly) || f.write(it.value()) != it.value().size())
                return false;
            f.close();
            if (!runTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, host, QStringLiteral("::/DCIM/") + it.key()}))
                return false;
        }
        for (const QString& name : {QStringLiteral("Beach day 1.jpg"), QStringLiteral("Beach day 3.jpg")}) {
            if (!runTool(QStringLiteral("mdel"), {QStringLiteral("-i"), image, QStringLiteral("::/DCIM/") + name}))
                return false;
            deleted.insert(name, photos.value(name));
        }
        kept.insert(QStringLiteral("IMG_0002.JPG"), photos.value(QStringLiteral("IMG_0002.JPG")));
        return true;
    }
};

// Answers the modal windows that open, one step per window, from a timer: each step sees
// the window and returns true once it has dealt with it.
class ModalScript : public QObject {
  public:
    using Step = std::function<bool(QWidget*)>;
    explicit ModalScript(QList<Step> steps) : m_steps(std::move(steps))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || m_steps.isEmpty() || modal == m_last)
                return;
            if (m_steps.first()(modal)) {
                m_steps.removeFirst();
                m_last = modal;
            }
        });
        m_timer.start(20);
    }
    bool done() const { return m_steps.isEmpty(); }

  private:
    QList<Step> m_steps;
    QTimer m_timer;
    QPointer<QWidget> m_last;
};

// A step that answers a question box with `button` and records its text.
ModalScript::Step answer(QMessageBox::StandardButton button, QString* text = nullptr)
{
    return [button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box)
            return false;
        if (text)
            *text = box->text();
        box->button(button)->click();
        return true;
    };
}

QModelIndex findRow(const QAbstractItemModel* model, const QString& name, const QModelIndex& parent = {})
{
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex i = model->index(r, 0, parent);
        if (i.data().toString() == name)
            return i;
        if (const QModelIndex below = findRow(model, name, i); below.isValid())
            return below;
    }
    return {};
}

} // namespace

class WizardTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase()
    {
        for (const char* tool : {"mkfs.fat", "mcopy", "mdel"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP("mkfs.fat and mtools are needed for the wizard walk");
    }

    // Home → device page → image → Next → result page → check DCIM → Save → files on disk.
    void deletedPhotosComeBackByteForByte()
    {
        XdgSandbox sandbox;
        Card card;
        QVERIFY(card.make());
        CMainWindow window(nullptr, [] { return DeviceInventory{}; });
        window.show();

        auto* home = qobject_cast<CHomePage*>(window.topPage());
        QVERIFY(home);
        QVERIFY(home->nextButton()->isEnabled());
        home->nextButton()->click();
        auto* devices = qobject_cast<CDevicePage*>(window.topPage());
        QVERIFY(devices);
        QString error;
        QVERIFY2(devices->openImage(card.image, &error), qPrintable(error));

        QSignalSpy finished(&window, &CMainWindow::scanFinished);
        devices->wizardButtons()->nextButton()->click();
        QVERIFY(finished.wait(60000));
        QVERIFY(window.isEnabled());
        auto* results = qobject_cast<CResultPage*>(window.topPage());
        QVERIFY2(results, "the scan found nothing");
        QCOMPARE(window.pageCount(), 3);

        // The deleted photos are listed under their names in DCIM.
        const QModelIndex dcim = findRow(results->folderModel(), QStringLiteral("DCIM"));
        QVERIFY(dcim.isValid());
        results->openFolder(results->folderModel()->nodeAt(dcim));
        QStringList listed;
        for (int r = 0; r < results->fileModel()->rowCount(); ++r)
            listed << results->fileModel()->index(r, 0).data().toString();
        for (const QString& name : card.deleted.keys())
            QVERIFY2(listed.contains(name), qPrintable(listed.join(u',')));

        QVERIFY(results->folderModel()->setData(dcim, Qt::Checked, Qt::CheckStateRole));
        QVERIFY(results->statusLabel()->text().contains(QStringLiteral("in 3 files.")));

        QTemporaryDir destination;
        QString completion, created;
        ModalScript script({[&](QWidget* w) {
                                auto* dialog = qobject_cast<CSelPathSaveFilesDlg*>(w);
                                if (!dialog)
                                    return false;
                                // A folder that does not exist yet: the save offers to make it.
                                dialog->findChild<QLineEdit*>(QStringLiteral("destinationPath"))
                                    ->setText(destination.filePath(QStringLiteral("recovered/photos")));
                                // Queued: the save opens modal windows of its own, and a
                                // timer is not run again while its handler still runs.
                                QMetaObject::invokeMethod(dialog->findChild<QPushButton*>(QStringLiteral("saveButton")),
                                                          "click", Qt::QueuedConnection);
                                return true;
                            },
                            answer(QMessageBox::Yes, &created),
                            [&](QWidget* w) {
                                if (w->objectName() != QLatin1String("saveCompleteDlg"))
                                    return false;
                                completion = w->findChild<QLabel*>(QStringLiteral("completeHeading"))->text();
                                QMetaObject::invokeMethod(w, "accept", Qt::QueuedConnection);
                                return true;
                            },
                            [](QWidget* w) {
                                // The destination dialog closes after the save.
                                if (w->objectName() != QLatin1String("selPathSaveFilesDlg"))
                                    return false;
                                QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection);
                                return true;
                            }});
        results->wizardButtons()->nextButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, 30000);
        QVERIFY2(created.contains(QStringLiteral("does not exist")), qPrintable(created));
        QCOMPARE(completion, QStringLiteral("Saving is completed."));

        QMap<QString, QByteArray> saved;
        for (QDirIterator it(destination.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            saved.insert(QFileInfo(path).fileName(), f.readAll());
        }
        QMap<QString, QByteArray> expected = card.deleted;
        expected.insert(card.kept);
        QCOMPARE(saved.keys(), expected.keys());
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QVERIFY2(saved.value(it.key()) == it.value(), qPrintable(it.key()));

        // Back asks before the scan is thrown away: No stays, Yes goes to the device page.
        QString question;
        {
            ModalScript no({answer(QMessageBox::No, &question)});
            results->wizardButtons()->backButton()->click();
            QVERIFY(no.done());
        }
        QCOMPARE(question, QStringLiteral("Are you sure you want to leave this interface? You'll need to do the "
                                          "scan again. "));
        QCOMPARE(window.topPage(), results);
        // The window's close button asks the same.
        {
            ModalScript no({answer(QMessageBox::No)});
            QVERIFY(!window.close());
            QVERIFY(no.done());
        }
        QVERIFY(window.isVisible());
        {
            ModalScript yes({answer(QMessageBox::Yes)});
            results->wizardButtons()->backButton()->click();
            QVERIFY(yes.done());
        }
        QCOMPARE(window.topPage(), devices);
        QCOMPARE(window.pageCount(), 2);
        // Back from the device page needs no question.
        devices->wizardButtons()->backButton()->click();
        QCOMPARE(window.topPage(), home);
    }

    // A device that holds nothing: the device page stays with "No files found".
    void emptyDeviceSaysNoFilesFound()
    {
        XdgSandbox sandbox;
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("blank.img"));
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(4 * 1024 * 1024));
        f.close();

        CMainWindow window(nullptr, [] { return DeviceInventory{}; });
        window.show();
        QVERIFY(window.openImageAtStart(image));
        auto* devices = qobject_cast<CDevicePage*>(window.topPage());
        QVERIFY(devices);
        QString told;
        ModalScript script({answer(QMessageBox::Ok, &told)});
        QSignalSpy finished(&window, &CMainWindow::scanFinished);
        devices->wizardButtons()->nextButton()->click();
        QVERIFY(finished.wait(60000));
        QTRY_VERIFY(script.done());
        QCOMPARE(told, QStringLiteral("No files found"));
        QCOMPARE(window.topPage(), devices);
    }
};

QTEST_MAIN(WizardTest)
#include "test_gui_wizard.moc"
