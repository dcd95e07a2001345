/*
 * Turns found files into small pictures on a worker thread. request() puts a node at the front of
 * a bounded queue under m_mutex and wakes the worker; run() takes the newest node, marks it in
 * flight, makes its picture without the lock and stores the result, a null one included.
 * makePicture copies the file into the private temporary folder while holding the device lock,
 * decodes it scaled to the box at the screen's pixel ratio, falls back to a partial JPEG decode,
 * and deletes the copy. thumbnailSize and wantsThumbnail hold the size rule and the rule for which
 * files qualify.
 */
#include "thumbnail_cache.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <sys/stat.h>

#include "catalogue/file_node.h"
#include "common/progress.h"
#include "file_list_model.h"
#include "output/recovery_writer.h"
#include "partial_jpeg.h"
#include "preview.h"

namespace brv::gui {

QSize thumbnailSize(QSize source, QSize box)
{
    // Clamped so that an empty size cannot divide by zero below.
    const int w = std::max(1, source.width());
    const int h = std::max(1, source.height());
    if (w < box.width() && h < box.height())
        return {w, h};
    // w / h > boxW / boxH, compared without division.
    if (static_cast<int64_t>(w) * box.height() > static_cast<int64_t>(h) * box.width()) {
        const int height = static_cast<int>(std::lround(static_cast<double>(box.width()) * h / w));
        return {box.width(), std::max(1, height)};
    }
    // Example: for 4000x3000 in 88x64, 256000 is not above 264000, so the height fills the box and
    // the width is lround(85.33) = 85.
    const int width = static_cast<int>(std::lround(static_cast<double>(box.height()) * w / h));
    return {std::max(1, width), box.height()};
}

bool wantsThumbnail(const CFileNode* node)
{
    if (!node || isFolderNode(node))
        return false;
    const IFileProperties* props = node->GetProperties();
    if (!props)
        return false;
    // Attributes count only when the valid-field mask says they were read.
    if ((props->GetValidFields() & MaskAttributes) && (props->GetAttributes() & (AttrFolder | AttrEncrypted)))
        return false;
    return props->GetSize() > 0 && props->GetSize() <= kMaxThumbnailBytes;
}

ThumbnailCache::ThumbnailCache(IStorageDev* device, qreal devicePixelRatio, QObject* parent, std::mutex* deviceMutex)
    : QObject(parent), m_device(device), m_ratio(devicePixelRatio > 0 ? devicePixelRatio : 1.0)
{
    if (deviceMutex)
        m_deviceLock = deviceMutex;
    // Beside the previews' folders and named like them, so that a crashed run's copies are
    // cleaned at the next start too; never the preview's own folder.
    const QString base = previewBaseFolder();
    // The folder is made private to the owner, whether it is new or already there, because
    // recovered copies land below it.
    if (QDir().mkpath(base)) {
        ::chmod(QFile::encodeName(base).constData(), 0700);
        m_folder = std::make_unique<QTemporaryDir>(base + QStringLiteral("/preview-") +
                                                   QString::number(QCoreApplication::applicationPid()) +
                                                   QStringLiteral("-thumbs-XXXXXX"));
        // Without a folder makePicture returns nothing, so every request ends as a Null entry.
        if (!m_folder->isValid())
            m_folder.reset();
    }
    m_worker = std::thread([this] { run(); });
}

ThumbnailCache::~ThumbnailCache()
{
    {
        std::lock_guard guard(m_mutex);
        // Set under the mutex so that the worker's wait predicate cannot miss it.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

bool ThumbnailCache::request(CFileNode* node)
{
    if (!wantsThumbnail(node))
        return false;
    {
        std::lock_guard guard(m_mutex);
        // The picture being made is in neither place yet: asking for it again would make it twice.
        if (node == m_inFlight || m_cache.count(node) ||
            std::find(m_queue.begin(), m_queue.end(), node) != m_queue.end())
            return false;
        m_queue.push_front(node);
        // With 40 queued, a new request goes in front and the oldest is dropped; that node gets no
        // entry unless it is asked for again.
        if (m_queue.size() > static_cast<size_t>(kThumbnailQueueLimit))
            m_queue.pop_back();
    }
    m_wake.notify_one();
    return true;
}

ThumbnailCache::Entry ThumbnailCache::lookup(const CFileNode* node, QImage* picture) const
{
    std::lock_guard guard(m_mutex);
    const auto it = m_cache.find(node);
    if (it == m_cache.end())
        return Entry::None;
    if (it->second.isNull())
        return Entry::Null;
    if (picture)
        *picture = it->second;
    return Entry::Picture;
}

void ThumbnailCache::clear()
{
    std::lock_guard guard(m_mutex);
    m_cache.clear();
}

std::vector<CFileNode*> ThumbnailCache::queued() const
{
    std::lock_guard guard(m_mutex);
    return {m_queue.begin(), m_queue.end()};
}

void ThumbnailCache::pause()
{
    std::lock_guard guard(m_mutex);
    m_paused = true;
}

void ThumbnailCache::resume()
{
    {
        std::lock_guard guard(m_mutex);
        m_paused = false;
    }
    m_wake.notify_all();
}

void ThumbnailCache::run()
{
    for (;;) {
        CFileNode* node = nullptr;
        {
            std::unique_lock lock(m_mutex);
            // Stop wakes the worker even while paused; pausing leaves the queue as it is.
            m_wake.wait(lock, [this] { return m_stop || (!m_paused && !m_queue.empty()); });
            if (m_stop)
                return;
            node = m_queue.front();
            m_queue.pop_front();
            m_inFlight = node;
        }
        // Made without the cache lock, so that drawing and requests never wait for the device.
        QImage picture = makePicture(node);
        const bool made = !picture.isNull();
        {
            std::lock_guard guard(m_mutex);
            // A null picture is stored too, so a file that cannot be pictured is not queued again
            // until clear().
            m_cache[node] = std::move(picture);
            m_inFlight = nullptr;
        }
        if (made)
            emit thumbnailReady(node);
    }
}

QImage ThumbnailCache::makePicture(CFileNode* node)
{
    if (!m_folder)
        return {};
    // Only the worker touches m_serial, so each copy gets a new name.
    const QString path = m_folder->filePath(QStringLiteral("thumb-%1").arg(++m_serial));
    QImage image;
    {
        std::unique_lock device = holdDevice();
        Progress progress;
        const Status status =
            RecoverSingleFile(m_device, node, QFile::encodeName(path).toStdString(), progress);
        // Released as soon as the copy is made, so decoding does not hold up other readers of the
        // device.
        device.unlock();
        if (status.ok()) {
            QImageReader reader(path);
            reader.setAutoTransform(true);
            // In device pixels: at ratio 2 the box is 176x128.
            const QSize box = kThumbnailBox * m_ratio;
            QSize full = reader.size();
            if (full.isValid()) {
                // Decoded straight at the small size instead of being scaled afterwards.
                reader.setScaledSize(thumbnailSize(full, box));
                image = reader.read();
            } else {
                // Formats that cannot tell their size before decoding.
                image = reader.read();
                if (!image.isNull())
                    image = image.scaled(thumbnailSize(image.size(), box), Qt::IgnoreAspectRatio,
                                         Qt::SmoothTransformation);
            }
            // A damaged photo Qt gives up on: the lines that decode, as the preview shows them.
            if (image.isNull()) {
                image = decodeJpegAsFarAsItGoes(path);
                if (!image.isNull())
                    image = image.scaled(thumbnailSize(image.size(), box), Qt::IgnoreAspectRatio,
                                         Qt::SmoothTransformation);
            }
            // With the ratio set, the picture draws at its size in device-independent pixels.
            if (!image.isNull())
                image.setDevicePixelRatio(m_ratio);
        }
    }
    // The copy is removed whatever happened, also after a failed recovery.
    QFile::remove(path);
    return image;
}

} // namespace brv::gui
