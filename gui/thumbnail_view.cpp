#include "thumbnail_view.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>

#include "file_list_model.h"
#include "thumbnail_cache.h"

namespace brv::gui {

namespace {

// The style lays a wrapped caption out in the picture's width unless the item is wider, so
// camera names such as "#MG_0005.JPG" would be elided in a cell that has room for them: the
// item takes the cell's whole width.
class CaptionDelegate : public QStyledItemDelegate {
  public:
    explicit CaptionDelegate(QListView* view) : QStyledItemDelegate(view), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const int cell = m_view->gridSize().width() - 2 * m_view->spacing();
        if (cell > size.width())
            size.setWidth(cell);
        return size;
    }

  private:
    QListView* m_view;
};

QIcon damagedIcon()
{
    QStyle* style = QApplication::style();
    return QIcon::fromTheme(QStringLiteral("dialog-warning"),
                            style ? style->standardIcon(QStyle::SP_MessageBoxWarning) : QIcon());
}

// A deleted, lost or RAW file keeps its state badge on its picture, small enough in the lower
// right corner of the picture box that the picture stays readable; a file its check found
// damaged gets a warning in the upper left corner.
QImage withBadges(QImage picture, NodeMark mark, bool damaged)
{
    if (mark == NodeMark::None && !damaged)
        return picture;
    const qreal ratio = picture.devicePixelRatio();
    const int side = kThumbnailBox.height() / 3;
    // The picture is centred in the box when drawn: draw it into a box-sized canvas so the badge
    // sits in the box's corner whatever the picture's shape.
    QImage canvas(kThumbnailBox * ratio, QImage::Format_ARGB32_Premultiplied);
    canvas.setDevicePixelRatio(ratio);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    const QSizeF shown = picture.deviceIndependentSize();
    painter.drawImage(QPointF((kThumbnailBox.width() - shown.width()) / 2, (kThumbnailBox.height() - shown.height()) / 2),
                      picture);
    if (mark != NodeMark::None)
        markIcon(mark).paint(&painter, QRect(kThumbnailBox.width() - side, kThumbnailBox.height() - side, side, side));
    if (damaged)
        damagedIcon().paint(&painter, QRect(0, 0, side, side));
    painter.end();
    return canvas;
}

} // namespace

ThumbnailModel::ThumbnailModel(FileListModel* files, ThumbnailCache* cache, QObject* parent)
    : QIdentityProxyModel(parent), m_files(files), m_cache(cache)
{
    setSourceModel(files);
    connect(m_cache, &ThumbnailCache::thumbnailReady, this, &ThumbnailModel::onReady, Qt::QueuedConnection);
    // A damaged file's picture gets its badge as soon as its check says so.
    connect(files, &FileListModel::damagedFound, this, [this](const QList<CFileNode*>& nodes) {
        for (CFileNode* node : nodes)
            onReady(node);
    });
}

QVariant ThumbnailModel::data(const QModelIndex& index, int role) const
{
    const bool damaged = QIdentityProxyModel::data(index, FileListModel::CheckVerdictRole).toInt() ==
                         static_cast<int>(CheckVerdict::Damaged);
    if (role == DamagedBadgeRole)
        return damaged;
    if (role != Qt::DecorationRole || index.column() != FileListModel::ColName)
        return QIdentityProxyModel::data(index, role);
    CFileNode* node = m_files->nodeAt(index.row());
    QImage picture;
    switch (m_cache->lookup(node, &picture)) {
    case ThumbnailCache::Entry::Picture:
        return QIcon(QPixmap::fromImage(withBadges(picture, nodeMark(node), damaged)));
    case ThumbnailCache::Entry::None:
        // Asked while the item is drawn: it is on screen and wants its picture.
        m_cache->request(node);
        break;
    case ThumbnailCache::Entry::Null:
        break;
    }
    const QVariant plain = QIdentityProxyModel::data(index, role);
    if (!damaged)
        return plain;
    // No picture (yet, or none decodes): the file's icon carries the badge.
    const qreal ratio = qApp->devicePixelRatio();
    QImage icon(kThumbnailBox * ratio, QImage::Format_ARGB32_Premultiplied);
    icon.setDevicePixelRatio(ratio);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        const int side = kThumbnailBox.height() * 2 / 3;
        plain.value<QIcon>().paint(&painter, QRect((kThumbnailBox.width() - side) / 2,
                                                   (kThumbnailBox.height() - side) / 2, side, side));
    }
    return QIcon(QPixmap::fromImage(withBadges(icon, NodeMark::None, true)));
}

QIcon ThumbnailModel::placeholder(const QModelIndex& index) const
{
    return QIdentityProxyModel::data(index, Qt::DecorationRole).value<QIcon>();
}

void ThumbnailModel::onReady(CFileNode* node)
{
    // The folder may have changed since the request: the node then has no row.
    const int row = m_files->rowOfNode(node);
    if (row < 0)
        return;
    const QModelIndex cell = index(row, FileListModel::ColName);
    emit dataChanged(cell, cell, {Qt::DecorationRole});
}

ThumbnailView::ThumbnailView(FileListModel* files, IStorageDev* device, QWidget* parent, std::mutex* deviceMutex)
    : QListView(parent), m_files(files)
{
    setObjectName(QStringLiteral("resultThumbnails"));
    m_cache = std::make_unique<ThumbnailCache>(device, devicePixelRatioF(), nullptr, deviceMutex);
    m_model = new ThumbnailModel(files, m_cache.get(), this);
    setModel(m_model);
    setModelColumn(FileListModel::ColName);
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setWrapping(true);
    setUniformItemSizes(true); // a folder may hold a million files
    setLayoutMode(QListView::Batched);
    setWordWrap(true);
    setTextElideMode(Qt::ElideMiddle);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setIconSize(kThumbnailBox);
    setItemDelegate(new CaptionDelegate(this));
    updateGeometryForScreen();
    connect(this, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { emit rowActivated(m_model->mapToSource(index)); });
}

ThumbnailView::~ThumbnailView()
{
    // The model asks the cache until it goes.
    setModel(nullptr);
    delete m_model;
    m_model = nullptr;
}

void ThumbnailView::updateGeometryForScreen()
{
    // The box plus room for the check box and a two-line caption, from the font, so that it
    // holds at any scale.
    const QFontMetrics metrics = fontMetrics();
    // The check box stands beside the picture and its caption, so it is added to the width
    // a camera's file name needs, deleted ("#MG_0001.JPG") or not; longer names wrap or elide.
    const int width = std::max(kThumbnailBox.width(), metrics.horizontalAdvance(QStringLiteral("#MG_0000.JPEG"))) +
                      style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
                      metrics.averageCharWidth() * 3;
    setGridSize(QSize(width, kThumbnailBox.height() + metrics.lineSpacing() * 2 + metrics.height()));
}

void ThumbnailView::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        emit rowActivated(m_model->mapToSource(currentIndex()));
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

} // namespace brv::gui
