#pragma once
// Helpers of the GUI tests: private XDG folders, processes by parent, zip contents.
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>
#include <QtGlobal>
#include <functional>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

namespace brvtest {

// Points XDG_STATE_HOME, XDG_RUNTIME_DIR and XDG_CONFIG_HOME of this process (and so of the
// processes it starts) at fresh folders, so a test never touches the real home.
class XdgSandbox {
  public:
    XdgSandbox()
    {
        for (const char* sub : {"state", "run", "config"})
            QDir(m_root.path()).mkpath(QString::fromLatin1(sub));
        ::chmod(QFile::encodeName(path("run")).constData(), 0700);
        qputenv("XDG_STATE_HOME", QFile::encodeName(path("state")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path("run")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config")));
    }
    QString path(const char* sub) const { return m_root.path() + QLatin1Char('/') + QLatin1String(sub); }
    // The program's own folder under the state folder.
    QString stateFile(const QString& name) const
    {
        return path("state") + QStringLiteral("/brevindel/") + name;
    }

  private:
    QTemporaryDir m_root;
};

inline QByteArray readWhole(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Live processes whose parent is `parent`, from /proc.
inline std::vector<qint64> childrenOf(qint64 parent)
{
    std::vector<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        // Fields after the command name, which is in parentheses and may hold spaces.
        const QByteArray stat = readWhole(QStringLiteral("/proc/%1/stat").arg(pid));
        const int close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[0] != "Z" && fields[1].toLongLong() == parent)
            pids.push_back(pid);
    }
    return pids;
}

inline bool processAlive(qint64 pid)
{
    const QByteArray stat = readWhole(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close >= 0 && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Entry name → content of a zip archive; empty when it cannot be read.
inline QMap<QString, QByteArray> zipEntries(const QString& path)
{
    QMap<QString, QByteArray> entries;
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive)
        return entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            continue;
        QByteArray data(static_cast<qsizetype>(st.size), '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!file)
            continue;
        const zip_int64_t got = zip_fread(file, data.data(), st.size);
        zip_fclose(file);
        if (got == static_cast<zip_int64_t>(st.size))
            entries.insert(QString::fromUtf8(st.name), data);
    }
    zip_close(archive);
    return entries;
}

} // namespace brvtest
