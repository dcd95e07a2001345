#pragma once
// The files list as a grid of small pictures: the same rows, check boxes and names as the
// list, each with a picture of the file once the worker has made one and the file's icon
// until then (or for good, when the file is no picture).
#include <QIdentityProxyModel>
#include <QListView>
#include <memory>
#include <mutex>

#include "storage/storage_dev.h"

namespace brv {
class CFileNode;
} // namespace brv

namespace brv::gui {

class FileListModel;
class ThumbnailCache;

// FileListModel with the cached picture as the name column's decoration. Asking for the
// decoration of a row without an entry requests its picture; a ready picture repaints only
// its row.
class ThumbnailModel : public QIdentityProxyModel {
    Q_OBJECT
  public:
    ThumbnailModel(FileListModel* files, ThumbnailCache* cache, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Whether the row's picture carries the "damaged" badge (its check found it damaged).
    static constexpr int DamagedBadgeRole = Qt::UserRole + 10;
    // The rows' own icon (the one shown while no picture is there): for tests and the legend.
    QIcon placeholder(const QModelIndex& index) const;

  private:
    void onReady(CFileNode* node);

    FileListModel* m_files;
    ThumbnailCache* m_cache;
};

class ThumbnailView : public QListView {
    Q_OBJECT
  public:
    // Shows files; pictures are read from device, on a worker owned by the view, under
    // deviceMutex when other workers read the same device.
    ThumbnailView(FileListModel* files, IStorageDev* device, QWidget* parent = nullptr,
                  std::mutex* deviceMutex = nullptr);
    ~ThumbnailView() override;

    ThumbnailModel* thumbnailModel() const { return m_model; }
    ThumbnailCache* cache() const { return m_cache.get(); }
    FileListModel* fileModel() const { return m_files; }

  signals:
    // A row was double-clicked or Enter was pressed on it (an index of fileModel()).
    void rowActivated(const QModelIndex& fileIndex);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void updateGeometryForScreen();

    FileListModel* m_files;
    std::unique_ptr<ThumbnailCache> m_cache;
    ThumbnailModel* m_model;
};

} // namespace brv::gui
