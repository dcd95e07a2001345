/*
 * Builds a three-tab file preview dialog showing text lines, a hex dump and a picture.
 * BuildLineIndex reads the file once to record where each line starts. CTextLineModel and
 * CHexRowModel then format rows on demand from a CMappedFile, so only the rows a view paints are
 * ever built. CPictureView keeps one scaled pixmap and rebuilds it only when the fit size or the
 * screen's pixel ratio changes. CFilePreviewDlg gives each view its model, sizes rows and the
 * window from the font, and opens on the picture tab when a picture could be decoded.
 */
#include "preview_dialog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstring>

#include "partial_jpeg.h"

namespace brv::gui {

namespace {

// Read size for BuildLineIndex: the index is built one 1 MiB piece at a time rather than from a
// single read of the whole file.
constexpr qint64 kChunkBytes = 1048576;
// Bytes per hex row; headerText's sixteen fixed column heads and rowText's padding both assume
// this value.
constexpr int kRowBytes = 16;
// Between the offset and the hex block, and between the hex and the text block.
const QLatin1String kOffsetGap("   ");
const QLatin1String kTextGap("  ");

// Makes a list view for one of the row models. With no word wrap and no eliding, each row stays on
// one line at full width, so a long line scrolls sideways instead of being cut.
QListView* rowView(QAbstractItemModel* model, const QString& objectName, QWidget* parent)
{
    auto* view = new QListView(parent);
    view->setObjectName(objectName);
    // One row height for all: the view never asks millions of rows for their size.
    view->setUniformItemSizes(true);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideNone);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setModel(model);
    return view;
}

} // namespace

// Collects the offset just after each counted line feed. The result always starts with 0, so an
// empty file still gives one line. A file ending in a line feed gets a last start equal to its
// size, which becomes an empty final row. Example: "ab\ncd" gives {0, 3}.
std::vector<quint64> BuildLineIndex(QIODevice& in)
{
    std::vector<quint64> starts{0};
    QByteArray chunk;
    quint64 offset = 0;
    uchar previous = 0; // the byte before the chunk, carried over chunk ends
    for (;;) {
        chunk = in.read(kChunkBytes);
        if (chunk.isEmpty())
            break;
        const auto* bytes = reinterpret_cast<const uchar*>(chunk.constData());
        const qsizetype n = chunk.size();
        // memchr jumps from one line feed to the next inside the chunk; the loop ends when it
        // returns null.
        for (const uchar* p = bytes; (p = static_cast<const uchar*>(std::memchr(p, '\n', bytes + n - p)));
             ++p) {
            // A line feed at the chunk's first byte is judged by the last byte of the previous
            // chunk, so the chunk size never changes the result.
            const uchar before = p == bytes ? previous : p[-1];
            // A line feed after a byte of 0x80 or more starts no new line; the line goes on.
            if (before < 0x80)
                starts.push_back(offset + static_cast<quint64>(p - bytes) + 1);
        }
        // n is at least 1 here, because an empty chunk ends the loop above.
        previous = bytes[n - 1];
        offset += static_cast<quint64>(n);
    }
    return starts;
}

// ---- mapped file

CMappedFile::CMappedFile(const QString& path) : m_file(path)
{
    // A failed open and an empty file both leave data null and size 0. The QFile stays a member
    // because the mapping lives only as long as the file is open.
    if (!m_file.open(QIODevice::ReadOnly) || m_file.size() == 0)
        return;
    m_data = m_file.map(0, m_file.size());
    // Size is set only on a successful map, so size() is 0 whenever data() is null.
    if (m_data)
        m_size = m_file.size();
}

// ---- text

CTextLineModel::CTextLineModel(const QString& path, QObject* parent)
    : QAbstractListModel(parent), m_file(path)
{
    // The index is built through a separate QFile with ordinary reads; m_file is the mapping that
    // lineText reads from later.
    QFile in(path);
    if (in.open(QIODevice::ReadOnly))
        m_starts = BuildLineIndex(in);
    const quint64 size = static_cast<quint64>(m_file.size());
    // Longest line in bytes, line end included, capped at kMaxLineBytes; the dialog turns it into
    // the row width. Example: starts {0, 3} in a 5-byte file give lengths 3 and 2, so the result
    // is 3.
    for (size_t i = 0; i < m_starts.size(); ++i) {
        const quint64 end = i + 1 < m_starts.size() ? m_starts[i + 1] : size;
        m_longest = std::max<qint64>(
            m_longest, static_cast<qint64>(std::min<quint64>(end - m_starts[i], kMaxLineBytes)));
    }
}

int CTextLineModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // Clamped because the model API counts rows in int; lines past INT_MAX cannot be reached as
    // rows.
    return static_cast<int>(std::min<size_t>(m_starts.size(), INT_MAX));
}

QString CTextLineModel::lineText(int row) const
{
    // Empty for an out-of-range row and when the file could not be mapped.
    if (row < 0 || static_cast<size_t>(row) >= m_starts.size() || !m_file.data())
        return {};
    const quint64 size = static_cast<quint64>(m_file.size());
    const quint64 start = std::min(m_starts[static_cast<size_t>(row)], size);
    // A line runs from its start to the next start, or to the end of the file for the last line.
    quint64 end =
        static_cast<size_t>(row) + 1 < m_starts.size() ? m_starts[static_cast<size_t>(row) + 1] : size;
    // A cut line keeps its raw first kMaxLineBytes bytes and skips the line-end stripping, since
    // its end is not the line's real end.
    const bool cut = end - start > static_cast<quint64>(kMaxLineBytes);
    if (cut) {
        end = start + kMaxLineBytes;
    } else {
        const uchar* d = m_file.data();
        // Strips a trailing LF, then a CR, so both "ab\n" and "ab\r\n" show as "ab".
        if (end > start && d[end - 1] == '\n')
            --end;
        if (end > start && d[end - 1] == '\r')
            --end;
    }
    QString text = QString::fromLocal8Bit(reinterpret_cast<const char*>(m_file.data() + start),
                                          static_cast<qsizetype>(end - start));
    // The added character marks a line that goes on past what is shown.
    if (cut)
        text += QChar(0x2026);
    return text;
}

QVariant CTextLineModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    if (role == Qt::DisplayRole)
        return lineText(index.row());
    // Until setRowSize is called the size is invalid and no hint is returned, so the view measures
    // rows itself.
    if (role == Qt::SizeHintRole && m_rowSize.isValid())
        return m_rowSize;
    return {};
}

// ---- hex

CHexRowModel::CHexRowModel(const QString& path, QObject* parent) : QAbstractListModel(parent), m_file(path) {}

int CHexRowModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // Rounds up so a short last row is counted: a 33-byte file has 3 rows. The INT_MAX clamp works
    // as in the text model.
    return static_cast<int>(std::min<qint64>((m_file.size() + kRowBytes - 1) / kRowBytes, INT_MAX));
}

QVariant CHexRowModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || role != Qt::DisplayRole)
        return {};
    return rowText(index.row());
}

QString CHexRowModel::headerText()
{
    // The hex heads are spaced to match rowText: three characters per byte, plus one extra space
    // after the eighth.
    return tr("  OFFSET") + kOffsetGap + QLatin1String(" 0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F");
}

QString CHexRowModel::rowText(const uchar* data, qint64 size, qint64 row)
{
    const qint64 start = row * kRowBytes;
    // Empty for null data, a negative row, or a row past the end of the file.
    if (!data || row < 0 || start >= size)
        return {};
    const int count = static_cast<int>(std::min<qint64>(kRowBytes, size - start));
    // Offset as eight uppercase hex digits: row 1 starts with 00000010.
    QString text = QString::asprintf("%08llX", static_cast<unsigned long long>(start)) + kOffsetGap;
    QString chars;
    for (int i = 0; i < kRowBytes; ++i) {
        // Missing bytes of a short last row are padded with three blanks each, so its character
        // block starts in the same column as in full rows. Example: a 20-byte file's row 1 shows 4
        // bytes, then 12 blank slots, then 4 characters.
        if (i < count)
            text += QString::asprintf("%02X ", data[start + i]);
        else
            text += QLatin1String("   ");
        // The extra space after the eighth byte splits the hex block into two groups of eight.
        if (i == 7)
            text += QLatin1Char(' ');
    }
    for (int i = 0; i < count; ++i) {
        const uchar byte = data[start + i];
        // Control bytes would draw as boxes or move the text about; one column per byte.
        const QChar c = QChar::fromLatin1(static_cast<char>(byte));
        // Bytes below 30, and Latin-1 characters that are not printable, show as a dot.
        chars += byte < 30 || !c.isPrint() ? QChar(u'.') : c;
    }
    return text + kTextGap + chars;
}

// ---- picture

CPictureView::CPictureView(const QImage& image, QWidget* parent) : QWidget(parent), m_image(image)
{
    setObjectName(QStringLiteral("pictureView"));
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
}

QSize CPictureView::sizeHint() const
{
    const qreal ratio = devicePixelRatioF();
    // The hint is the image at its logical size on this screen, capped at 800 by 600 so that a
    // large photo does not ask for a huge dialog.
    return (QSizeF(m_image.size()) / ratio).toSize().boundedTo(QSize(800, 600));
}

void CPictureView::paintEvent(QPaintEvent* event)
{
    (void)event;
    if (m_image.isNull())
        return;
    const qreal ratio = devicePixelRatioF();
    // In device pixels: one picture pixel to one screen pixel, smaller when it does not fit.
    const QSize room = (QSizeF(size()) * ratio).toSize();
    // Example: a 4000×3000 image in an 800×600 widget at ratio 2 has room 1600×1200, so it is
    // drawn from a 1600×1200 copy at a logical 800×600.
    const QSize target = m_image.size().width() <= room.width() && m_image.size().height() <= room.height()
                             ? m_image.size()
                             : m_image.size().scaled(room, Qt::KeepAspectRatio);
    // A widget shrunk to zero width or height draws nothing.
    if (target.isEmpty())
        return;
    // The scaled copy is rebuilt only when the fit size or the pixel ratio has changed, so
    // repaints without a resize reuse it.
    if (m_scaled.size() != target || !qFuzzyCompare(m_scaled.devicePixelRatio(), ratio)) {
        m_scaled = QPixmap::fromImage(
            target == m_image.size() ? m_image
                                     : m_image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        // With the ratio set, the pixmap draws at target / ratio logical pixels, one image pixel
        // per device pixel.
        m_scaled.setDevicePixelRatio(ratio);
    }
    const QSizeF logical = QSizeF(target) / ratio;
    // Centres the picture in the widget; the background fill covers the rest.
    const QPointF at((width() - logical.width()) / 2, (height() - logical.height()) / 2);
    QPainter painter(this);
    painter.drawPixmap(at, m_scaled);
}

// ---- dialog

CFilePreviewDlg::CFilePreviewDlg(QWidget* parent, const QString& path, const QString& displayName)
    : QDialog(parent), m_path(path)
{
    setObjectName(QStringLiteral("filePreviewDlg"));
    setWindowTitle(tr("File Preview - ") + displayName);
    setSizeGripEnabled(true);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("previewTabs"));

    m_textModel = new CTextLineModel(path, this);
    auto* textView = rowView(m_textModel, QStringLiteral("textView"), this);
    const QFontMetrics textMetrics(textView->font());
    // Every row is as wide as the longest line plus two average characters, capped, so the
    // horizontal scroll bar reaches the longest line without measuring each row.
    m_textModel->setRowSize(
        QSize(textMetrics.averageCharWidth() *
                  static_cast<int>(std::min<qint64>(m_textModel->longestLine() + 2, 16384)),
              textMetrics.height()));
    m_tabs->addTab(textView, tr(" Text "));

    m_hexModel = new CHexRowModel(path, this);
    auto* hexPage = new QWidget(this);
    m_hexHeader = new QLabel(CHexRowModel::headerText(), hexPage);
    m_hexHeader->setObjectName(QStringLiteral("hexHeader"));
    m_hexHeader->setFont(fixed);
    auto* hexView = rowView(m_hexModel, QStringLiteral("hexView"), hexPage);
    hexView->setFont(fixed);
    // The heads stand over the columns: indent them as far as the view indents its text.
    const int indent = hexView->frameWidth() +
                       hexView->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, hexView) + 1;
    m_hexHeader->setContentsMargins(indent, 0, 0, 0);
    auto* hexLayout = new QVBoxLayout(hexPage);
    hexLayout->setContentsMargins(0, 0, 0, 0);
    hexLayout->addWidget(m_hexHeader);
    hexLayout->addWidget(hexView, 1);
    m_tabs->addTab(hexPage, tr(" Hex "));

    QImageReader reader(path);
    // Auto-transform applies the image's stored orientation, so turned photos show upright.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    // A damaged photo: the lines before the damage are still worth seeing.
    if (image.isNull())
        image = decodeJpegAsFarAsItGoes(path);
    // Either a picture view or a message label fills the third tab, so the tab numbers in Tab
    // always hold.
    if (!image.isNull()) {
        m_picture = new CPictureView(image, this);
        m_tabs->addTab(m_picture, tr(" Picture "));
    } else {
        m_pictureMessage = new QLabel(tr("This file cannot be displayed as a picture."), this);
        m_pictureMessage->setObjectName(QStringLiteral("pictureMessage"));
        m_pictureMessage->setAlignment(Qt::AlignCenter);
        m_pictureMessage->setWordWrap(true);
        m_tabs->addTab(m_pictureMessage, tr(" Picture "));
    }
    // Opens on the picture when there is one, otherwise on the text.
    m_tabs->setCurrentIndex(m_picture ? PictureTab : TextTab);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs, 1);
    layout->addWidget(buttons);

    // Wide enough for a whole hex row; the rest from the font, not from fixed pixels.
    const QFontMetrics fixedMetrics(fixed);
    const int rowWidth =
        fixedMetrics.horizontalAdvance(CHexRowModel::headerText() + QString(kRowBytes + 4, u' '));
    setMinimumSize(320, 240);
    // Six more average characters of slack in width; the height is 30 lines of the fixed font.
    resize(QSize(rowWidth + fixedMetrics.averageCharWidth() * 6, fixedMetrics.height() * 30));
}

} // namespace brv::gui
