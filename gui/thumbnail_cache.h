#pragma once
// Small pictures of found files for the thumbnail grid, made off the UI thread: a worker copies
// one file at a time off the device into a private temporary folder, reads it scaled down and
// keeps the result. Requests are kept newest first and only the newest few, so that scrolling
// fast through a large folder makes the pictures of what is on screen, not of what went by.
#include <QImage>
#include <QObject>
#include <QSize>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "storage/storage_dev.h"

class QTemporaryDir;

namespace brv {
class CFileNode;
} // namespace brv

namespace brv::gui {

// Larger files take too long to copy for a picture this small.
constexpr uint64_t kMaxThumbnailBytes = 15728640;
// Requests kept; older ones are dropped.
constexpr int kThumbnailQueueLimit = 40;
// The picture box of a grid item, in device-independent pixels.
constexpr QSize kThumbnailBox(88, 64);

// The size a picture of `source` pixels is drawn at in `box`: as it is when it is smaller
// both ways, otherwise fitted into the box keeping its aspect ratio (rounded, at least 1).
QSize thumbnailSize(QSize source, QSize box = kThumbnailBox);

// Whether a node may get a picture at all: a file, not encrypted, of at most 15 MiB.
bool wantsThumbnail(const CFileNode* node);

class ThumbnailCache : public QObject {
    Q_OBJECT
  public:
    // Reads files from device, which must outlive the cache. Pictures are made for a screen of
    // the given device pixel ratio. The worker starts at once. deviceMutex, when given, is the
    // lock every other reader of the same device takes (it must outlive the cache); otherwise
    // the cache has its own.
    explicit ThumbnailCache(IStorageDev* device, qreal devicePixelRatio = 1.0, QObject* parent = nullptr,
                            std::mutex* deviceMutex = nullptr);
    // Stops the worker and waits for it (at most the one picture it is making).
    ~ThumbnailCache() override;

    // Queues node in front unless it has an entry, is queued already or may not get a picture;
    // the oldest request beyond the limit is dropped. True when queued.
    bool request(CFileNode* node);

    enum class Entry { None, Null, Picture };
    // The cache's answer for node; picture is set for Picture.
    Entry lookup(const CFileNode* node, QImage* picture = nullptr) const;

    // Destroys every picture and null entry.
    void clear();

    // The queued requests, newest first.
    std::vector<CFileNode*> queued() const;

    // While held, the worker does not read the device (it finishes the picture in hand first).
    // Whoever else reads the same device handle on another thread holds it meanwhile.
    std::unique_lock<std::mutex> holdDevice() { return std::unique_lock<std::mutex>(*m_deviceLock); }

    // Stops taking requests off the queue (requests are still queued); for tests that look
    // at the queue itself.
    void pause();
    void resume();

  signals:
    // Emitted on the worker thread; connect queued. The node has an entry now (Picture).
    void thumbnailReady(brv::CFileNode* node);

  private:
    void run();
    QImage makePicture(CFileNode* node);

    IStorageDev* m_device;
    qreal m_ratio;
    std::unique_ptr<QTemporaryDir> m_folder;
    unsigned m_serial = 0;

    mutable std::mutex m_mutex; // m_queue, m_inFlight, m_cache, m_stop, m_paused
    std::condition_variable m_wake;
    std::deque<CFileNode*> m_queue;
    const CFileNode* m_inFlight = nullptr; // taken from the queue, not yet in the cache
    std::unordered_map<const CFileNode*, QImage> m_cache; // a null image: none can be made
    bool m_stop = false;
    bool m_paused = false;

    std::mutex m_deviceMutex;
    std::mutex* m_deviceLock = &m_deviceMutex;
    std::thread m_worker;
};

} // namespace brv::gui
