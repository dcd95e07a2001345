/*
 * Runs file checks on one worker thread that does all its device reads under a separate lock.
 * request and checkAll fill two queues under m_mutex and wake the worker; run takes rows on screen
 * before the background pass, checks one node under m_deviceMutex and stores the verdict in
 * m_results. holdDevice cancels the check in hand so another thread gets the device lock soon, and
 * the worker then puts the interrupted node back at the front of its queue. Verdicts leave as
 * signals: on-screen ones one by one, pass ones in timed batches.
 */
#include "file_check_cache.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "catalogue/file_node.h"
#include "file_list_model.h"

namespace brv::gui {

namespace {

// Shortest gap between reports of the background pass, unless the pass has just emptied.
constexpr auto kPassReportInterval = std::chrono::milliseconds(100);

} // namespace

bool isCheckableNode(const CFileNode* node)
{
    if (!node || isFolderNode(node))
        return false;
    const std::u16string_view name = node->GetProperties()->NameView();
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return false;
    std::string extension;
    // Units outside ASCII become '?', and case is kept; e.g. "photo.JPG" is handed to IsCheckable
    // as "JPG".
    for (char16_t c : name.substr(dot + 1))
        extension += c < 0x80 ? static_cast<char>(c) : '?';
    return IsCheckable(extension);
}

FileCheckCache::FileCheckCache(IStorageDev* device, QObject* parent) : QObject(parent), m_device(device)
{
    // Started in the body, after every member is initialised, so run finds them all ready.
    m_worker = std::thread([this] { run(); });
}

FileCheckCache::~FileCheckCache()
{
    {
        std::lock_guard guard(m_mutex);
        // m_stop is set under the lock so the wait predicate in run cannot miss it; the cancel
        // then ends a check in hand, and the join waits until run returns.
        m_stop = true;
    }
    m_interrupt.Cancel();
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

bool FileCheckCache::lookup(const CFileNode* node, FileCheck* check) const
{
    std::lock_guard guard(m_mutex);
    const auto it = m_results.find(node);
    if (it == m_results.end())
        return false;
    if (check)
        *check = it->second;
    return true;
}

bool FileCheckCache::request(CFileNode* node)
{
    if (!m_device || !isCheckableNode(node))
        return false;
    {
        std::lock_guard guard(m_mutex);
        // m_inFlight is compared too, so a node being checked right now is not queued a second
        // time.
        if (node == m_inFlight || m_results.count(node) ||
            std::find(m_visible.begin(), m_visible.end(), node) != m_visible.end())
            return false;
        // Newest in front; past kCheckQueueLimit the oldest remaining request falls off the back,
        // e.g. the 201st request drops the one asked earliest.
        m_visible.push_front(node);
        if (m_visible.size() > static_cast<size_t>(kCheckQueueLimit))
            m_visible.pop_back();
    }
    m_wake.notify_one();
    return true;
}

void FileCheckCache::checkAll(const std::vector<CFileNode*>& nodes)
{
    size_t queued = 0;
    {
        std::lock_guard guard(m_mutex);
        // A new pass replaces the old one entirely; m_inPass drops duplicates in nodes, so a node
        // listed twice is queued once.
        m_pass.clear();
        m_inPass.clear();
        if (m_device)
            for (CFileNode* node : nodes)
                if (node != m_inFlight && !m_results.count(node) && isCheckableNode(node) &&
                    m_inPass.insert(node).second)
                    m_pass.push_back(node);
        queued = m_pass.size();
    }
    // Emitted on the calling thread with the new total, which is 0 when nothing qualifies.
    emit passProgress(queued);
    m_wake.notify_one();
}

void FileCheckCache::cancelPending()
{
    bool hadPass = false;
    {
        std::lock_guard guard(m_mutex);
        hadPass = !m_pass.empty();
        m_visible.clear();
        m_pass.clear();
        m_inPass.clear();
    }
    // Only a pass that still had files left reports 0, so listeners see it end.
    if (hadPass)
        emit passProgress(0);
}

size_t FileCheckCache::pendingInPass() const
{
    std::lock_guard guard(m_mutex);
    return m_pass.size();
}

std::unique_lock<std::mutex> FileCheckCache::holdDevice()
{
    // Cancelling first lets the check in hand stop early instead of running to its end while the
    // caller waits for the lock.
    m_interrupt.Cancel();
    return std::unique_lock<std::mutex>(m_deviceMutex);
}

void FileCheckCache::pause()
{
    std::lock_guard guard(m_mutex);
    m_paused = true;
}

void FileCheckCache::resume()
{
    {
        std::lock_guard guard(m_mutex);
        m_paused = false;
    }
    m_wake.notify_all();
}

void FileCheckCache::run()
{
    std::chrono::steady_clock::time_point lastReport{};
    // Verdicts of the background pass not yet announced: they go out together, a few times a
    // second, since one queued signal per file would flood the window's event loop.
    QList<CFileNode*> batch;
    for (;;) {
        CFileNode* node = nullptr;
        bool fromPass = false;
        bool idle = false;
        {
            std::lock_guard guard(m_mutex);
            idle = m_visible.empty() && m_pass.empty();
        }
        // Before sleeping with nothing queued, the held batch is flushed, so the last few pass
        // verdicts do not wait for more work.
        if (idle && !batch.isEmpty()) {
            emit checkedMany(batch);
            batch.clear();
        }
        {
            std::unique_lock lock(m_mutex);
            // While paused, queued work stays where it is; only m_stop wakes the worker then.
            m_wake.wait(lock,
                        [this] { return m_stop || (!m_paused && (!m_visible.empty() || !m_pass.empty())); });
            if (m_stop)
                return;
            // Rows on screen are always taken before the background pass.
            if (!m_visible.empty()) {
                node = m_visible.front();
                m_visible.pop_front();
            } else {
                node = m_pass.front();
                m_pass.pop_front();
                m_inPass.erase(node);
                fromPass = true;
            }
            // Asked for twice (on screen and in the pass): once is enough.
            if (m_results.count(node))
                continue;
            // Marks the node as being checked outside the lock, so request and checkAll skip it
            // meanwhile.
            m_inFlight = node;
        }
        CheckResult result;
        bool interrupted = false;
        {
            // Taken outside m_mutex, so new requests can be queued while a file is decoded.
            std::unique_lock device(m_deviceMutex);
            // Whoever held the device is done with it: this check starts afresh.
            m_interrupt.Reset();
            {
                // Checked again because waiting for the device lock may have outlasted the
                // destructor's notify.
                std::lock_guard guard(m_mutex);
                if (m_stop)
                    return;
            }
            result = CheckFile(node, m_device, &m_interrupt);
            // Read before the device lock is released, so a holder who cancelled during the check
            // is seen as an interruption and the result is thrown away.
            interrupted = m_interrupt.IsCancelled();
        }
        size_t remaining = 0;
        {
            std::lock_guard guard(m_mutex);
            m_inFlight = nullptr;
            if (m_stop)
                return;
            if (interrupted) {
                // Yielded to a preview or a save: done again, first.
                if (fromPass) {
                    // Back in front and back in m_inPass, so the pass keeps the node and takes it
                    // next.
                    m_pass.push_front(node);
                    m_inPass.insert(node);
                } else {
                    m_visible.push_front(node);
                }
                continue;
            }
            // remaining is read under the same lock as the store, so it matches the queue this
            // verdict came from.
            m_results[node] = {result.verdict, QString::fromStdString(CheckDetail(result))};
            remaining = m_pass.size();
        }
        if (!fromPass) {
            emit checked(node);
            continue;
        }
        batch << node;
        const auto now = std::chrono::steady_clock::now();
        // E.g. pass verdicts every 10 ms go out in groups of about ten; the last one (remaining 0)
        // always flushes the batch with a final passProgress.
        if (remaining == 0 || now - lastReport >= kPassReportInterval) {
            lastReport = now;
            emit checkedMany(batch);
            batch.clear();
            emit passProgress(remaining);
        }
    }
}

} // namespace brv::gui
