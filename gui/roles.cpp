#include "roles.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sys/utsname.h>
#include <unistd.h>

#include "app/config.h"
#include "app/log.h"
#include "crash_report_dialog.h"
#include "focus_style.h"
#include "main_window.h"
#include "preview.h"
#include "shell/app_paths.h"
#include "shell/crash_handler.h"
#include "shell/instance_lock.h"
#include "shell/report_files.h"
#include "shell/watchdog.h"

namespace brv::gui {

namespace {

QString text(const char* source)
{
    return QCoreApplication::translate("brv::gui::Roles", source);
}

QString productTitle()
{
    return QString::fromStdString(AppConfig().GetProductTitle());
}

void describeApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Ondrix"));
    QCoreApplication::setApplicationName(productTitle());
    QCoreApplication::setApplicationVersion(QString::fromLatin1(BuildVersionText()));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.ondrix.Brevindel"));
}

bool haveDisplay()
{
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

// A message of a role that has no window yet. Without a display (or unattended) it goes to
// stderr, where a person starting the program from a terminal sees it.
void showStartupMessage(int argc, char** argv, const QString& message, QMessageBox::Icon icon)
{
    if (isUnattended() || !haveDisplay()) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    std::unique_ptr<QApplication> app;
    if (!QCoreApplication::instance()) {
        app = std::make_unique<QApplication>(argc, argv);
        describeApplication();
    }
    QMessageBox box(icon, productTitle(), message, QMessageBox::Ok);
    box.exec();
}

// The watchdog and the application need the kernel's process and device tables.
bool platformSupported()
{
    utsname name{};
    return ::uname(&name) == 0 && std::strcmp(name.sysname, "Linux") == 0 &&
           ::access("/proc/self/mountinfo", R_OK) == 0 && ::access("/sys/block", R_OK | X_OK) == 0;
}

void startFileLog()
{
    // A state folder that is not ours alone keeps no log (the sink stays closed).
    const bool usable = shell::ensureFolder(shell::stateFolder());
    LogInitA(usable ? shell::defaultLogPath().c_str() : nullptr, 0, LogKindFile);
}

void installTranslations(QApplication& app)
{
    auto* qt = new QTranslator(&app);
    if (qt->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
}

[[noreturn]] void reportOutOfMemory()
{
    const QString message = text("has encountered a memory problem and needs to close.\nWe are sorry for the "
                                 "inconvenience.\nYou can enlarge your virtual memory and try again.");
    if (isUnattended() || !QCoreApplication::instance()) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    } else {
        QMessageBox box(QMessageBox::Warning, QString(), message, QMessageBox::Ok);
        box.exec();
    }
    // The crash handler takes over: a crash file, and the watchdog starts the reporter.
    std::abort();
}

// Out of memory inside an event handler ends up here instead of tearing through Qt.
class CApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::bad_alloc&) {
            reportOutOfMemory();
        }
    }
};

} // namespace

bool isUnattended()
{
    const char* value = std::getenv(kUnattendedVariable);
    return value && std::strcmp(value, "1") == 0;
}

int runLauncher(int argc, char** argv)
{
    // SIGUSR1 asks the watchdog to restart the application; until the watchdog listens for
    // it, it must not end this process.
    sigset_t restart;
    sigemptyset(&restart);
    sigaddset(&restart, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &restart, nullptr);

    startFileLog();
    if (!platformSupported()) {
        showStartupMessage(argc, argv, text("This program needs Linux with /proc and /sys mounted."),
                           QMessageBox::Information);
        return 1;
    }
    shell::ensureFolder(shell::runtimeFolder());
    shell::CInstanceLock lock(shell::runtimeFolder() + "/launcher.lock");
    if (lock.state() == shell::CInstanceLock::State::Busy) {
        showStartupMessage(argc, argv, text("This program is already running!"), QMessageBox::Information);
        return 1;
    }
    shell::WatchdogOptions options;
    options.logPath = shell::collectedLogPath();
    options.mappingName = shell::sharedObjectName(kLogMappingName);
    options.mutexName = shell::sharedObjectName(kLogMutexName);
    if (argc >= 2) {
        // The application may start in another folder's context later; hand it a full path.
        char* full = ::realpath(argv[1], nullptr);
        options.childArguments.emplace_back(full ? full : argv[1]);
        std::free(full);
    }
    return shell::runWatchdog(options);
}

int runInteractive(int argc, char** argv)
{
    const std::string mappingName = shell::sharedObjectName(kLogMappingName);
    const std::string mutexName = shell::sharedObjectName(kLogMutexName);
    LogUseSharedNames(mappingName.c_str(), mutexName.c_str());
    LogInitA("", 2, LogKindSharedMemory);

    shell::ensureFolder(shell::runtimeFolder());
    shell::CInstanceLock lock(shell::runtimeFolder() + "/instance.lock");
    if (lock.state() == shell::CInstanceLock::State::Busy) {
        showStartupMessage(argc, argv, text("This program is already running!"), QMessageBox::Information);
        return 1;
    }
    // Crash files go only to a folder that is ours alone.
    const bool stateUsable = shell::ensureFolder(shell::stateFolder());
    shell::installCrashHandler(stateUsable ? shell::stateFolder() : std::string(),
                               shell::takeCrashPipeFromEnvironment());
    std::setlocale(LC_ALL, "");

    CApplication app(argc, argv);
    app.setStyle(new CFocusStyle);
    describeApplication();
    installTranslations(app);
    LogWriteA(2, "%s started, pid %d", AppConfig().GetCaption().c_str(), static_cast<int>(::getpid()));

    // Preview copies of a run that crashed are not left lying around.
    CleanStalePreviewFolders();
    CMainWindow window;
    window.show();
    // `brevindel IMAGE`: the device page with that image chosen.
    if (argc >= 3)
        window.openImageAtStart(QFile::decodeName(argv[2]));
    try {
        return app.exec();
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
    }
}

int runReporter(int argc, char** argv)
{
    startFileLog();
    const std::string folder = shell::stateFolder();
    std::vector<shell::ReportFile> files = shell::findReportFiles(folder);
    const std::string archive = shell::reportArchivePath(folder);

    if (isUnattended()) {
        std::vector<std::string> paths;
        for (const shell::ReportFile& f : files)
            paths.push_back(f.path);
        std::string error;
        if (paths.empty() || !shell::writeReportArchive(paths, archive, error)) {
            std::fprintf(stderr, "no report written%s%s\n", error.empty() ? "" : ": ", error.c_str());
            return 1;
        }
        std::printf("%s\n", archive.c_str());
        return 0;
    }
    if (!haveDisplay()) {
        std::fprintf(stderr, "%s\n",
                     text("The program ended with a problem. A report can be sent from a desktop session.")
                         .toLocal8Bit()
                         .constData());
        return 1;
    }
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    describeApplication();
    installTranslations(app);
    CCrashReportDialog dialog(std::move(files), QString::fromStdString(archive));
    dialog.exec();
    return 0;
}

int runCommandLineHelp(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    describeApplication();
    QCommandLineParser parser;
    parser.setApplicationDescription(
        text("%1: %2.\n\nWithout arguments the program starts its window (and a watchdog that keeps the log "
             "and reports crashes); with an image file or device it starts on the device page with that "
             "image chosen.\n  -run     the window alone, as the watchdog starts it\n  -report  the "
             "crash reporter")
            .arg(productTitle(), QString::fromUtf8(BuildDescriptionText())));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app); // prints and exits for the options above
    return 0;
}

int rejectArgument()
{
    startFileLog();
    LogWriteA(4, "Invlidate command line param.");
    return 2;
}

} // namespace brv::gui
