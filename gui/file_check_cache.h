#pragma once
// Whether found files are whole, for the result page's "Check" column: a worker decodes one
// file at a time off the device (CheckFile) and keeps the verdict per node. Rows on screen ask
// first and newest first, as the thumbnails do, so that scrolling through a folder of 50,000
// files checks what is shown; a background pass over a whole listing (for "Hide damaged
// files") comes after them. Nothing here blocks the window: verdicts arrive through a queued
// signal, and whoever reads the device from another thread holds it, which interrupts the
// check in hand (it is done again afterwards) rather than waiting for it.
#include <QList>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "check/file_check.h"
#include "common/progress.h"
#include "file_list_model.h" // CFileNode* as a meta type, for the signals
#include "storage/storage_dev.h"

namespace brv::gui {

// Rows on screen remembered; older requests are dropped (the view asks again when it repaints).
constexpr int kCheckQueueLimit = 200;

// What the list shows of a check.
struct FileCheck {
    CheckVerdict verdict = CheckVerdict::NotChecked;
    QString detail; // the reason, with the share of a picture that decodes
};

// True when the node is a file of a type a check exists for (by its name's extension).
bool isCheckableNode(const CFileNode* node);

class FileCheckCache : public QObject {
    Q_OBJECT
  public:
    // Reads files from device, which must outlive the cache. The worker starts at once.
    explicit FileCheckCache(IStorageDev* device, QObject* parent = nullptr);
    // Interrupts the check in hand and waits for the worker.
    ~FileCheckCache() override;

    // The verdict of node when it has been checked.
    bool lookup(const CFileNode* node, FileCheck* check = nullptr) const;
    // Whether a check of node will come: a file of a checkable type, and a device to read.
    bool canCheck(const CFileNode* node) const { return m_device && isCheckableNode(node); }
    // Asks for a row on screen: queued in front unless known, queued or not checkable.
    bool request(CFileNode* node);
    // Queues every checkable node not yet known behind the rows on screen, replacing the
    // background pass asked for before.
    void checkAll(const std::vector<CFileNode*>& nodes);
    // Drops both queues (the listing changed); verdicts are kept.
    void cancelPending();
    // Files still queued in the background pass.
    size_t pendingInPass() const;

    // While held, the worker does not read the device; a check in hand is interrupted and
    // done again later. The thumbnails' worker reads under the same lock.
    std::unique_lock<std::mutex> holdDevice();
    std::mutex* deviceMutex() { return &m_deviceMutex; }

    // Stops taking requests off the queues (tests that look at the queues).
    void pause();
    void resume();

  signals:
    // Emitted on the worker thread; connect queued. The node has a verdict now.
    void checked(brv::CFileNode* node);
    // The same for files of the background pass, gathered.
    void checkedMany(const QList<brv::CFileNode*>& nodes);
    // The background pass has this many files left (0: done).
    void passProgress(quint64 remaining);

  private:
    void run();

    IStorageDev* m_device;
    mutable std::mutex m_mutex; // everything below but the device lock
    std::condition_variable m_wake;
    std::deque<CFileNode*> m_visible; // newest first
    std::deque<CFileNode*> m_pass;
    std::unordered_set<const CFileNode*> m_inPass;
    const CFileNode* m_inFlight = nullptr;
    std::unordered_map<const CFileNode*, FileCheck> m_results;
    bool m_stop = false;
    bool m_paused = false;

    std::mutex m_deviceMutex;
    CancelToken m_interrupt; // cancels the check in hand: a device holder or the end
    std::thread m_worker;
};

} // namespace brv::gui
