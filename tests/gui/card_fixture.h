#pragma once
// Helpers of the GUI tests that make card images with the real tools and open them as the
// scan would: running a tool, file contents, looking a node up by name, opening a volume.
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string_view>

#include "catalogue/file_node.h"
#include "common/progress.h"
#include "fs/volume_opener.h"
#include "storage/disk_dev.h"

namespace brvtest {

// Runs a tool (mkfs.fat, mcopy, convert, ...) to its end; true when it exited with 0.
inline bool runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Bytes that differ from file to file and never repeat within one.
inline QByteArray pattern(int size, uint32_t seed)
{
    QByteArray bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

inline brv::CFileNode* childNamed(brv::CFileNode* folder, std::u16string_view name)
{
    for (brv::CFileNode* c = folder ? folder->GetFirstChild() : nullptr; c; c = c->GetNextSibling())
        if (c->GetProperties() && c->GetProperties()->NameView() == name)
            return c;
    return nullptr;
}

// Opens the image read-only and the volume written straight on it, as the scan would.
inline bool openImageVolume(const QString& image, std::unique_ptr<brv::CDiskDev>& disk, brv::OpenedVolume& volume)
{
    disk = std::make_unique<brv::CDiskDev>(QFile::encodeName(image).toStdString());
    if (disk->GetSectorCount() == 0)
        return false;
    const brv::FileSystemOpener* opener = brv::DetectFileSystem(*disk, 0);
    if (!opener)
        return false;
    brv::Progress progress;
    brv::Outcome<brv::OpenedVolume> opened = opener->open(*disk, 0, 0, progress);
    if (!opened.ok() || !opened.value.root)
        return false;
    volume = std::move(opened.value);
    return true;
}

} // namespace brvtest
