#pragma once
// The preview of one copied file: its lines, its bytes in hex and, when it is one, the
// picture. Text and hex rows are made from the memory-mapped copy when the view asks for
// them, so a file of many megabytes opens and scrolls as fast as a small one.
#include <QAbstractListModel>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>
#include <vector>

class QIODevice;
class QLabel;
class QListView;
class QTabWidget;

namespace brv::gui {

// Where each line starts: 0, and after every line feed that does not follow a byte of 0x80
// or more (there it is the second half of a double-byte character). Read in 1 MiB chunks.
std::vector<quint64> BuildLineIndex(QIODevice& in);

// One mapped file, read by the text and hex rows. Empty data when it cannot be mapped.
class CMappedFile {
  public:
    explicit CMappedFile(const QString& path);
    const uchar* data() const { return m_data; }
    qint64 size() const { return m_size; }

  private:
    QFile m_file;
    const uchar* m_data = nullptr;
    qint64 m_size = 0;
};

// The lines of the file, one row each.
class CTextLineModel : public QAbstractListModel {
    Q_OBJECT
  public:
    // A line longer than this shows its start only: the hex view has all of it.
    static constexpr qint64 kMaxLineBytes = 16384;

    explicit CTextLineModel(const QString& path, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const std::vector<quint64>& lineStarts() const { return m_starts; }
    // Line row without its line end, decoded in the system's encoding.
    QString lineText(int row) const;
    // Bytes of the longest line shown (at most kMaxLineBytes): the view's width.
    qint64 longestLine() const { return m_longest; }
    // Every row has this size, so that the view never measures millions of rows.
    void setRowSize(QSize size) { m_rowSize = size; }

  private:
    CMappedFile m_file;
    std::vector<quint64> m_starts;
    qint64 m_longest = 0;
    QSize m_rowSize;
};

// 16 bytes a row: offset, bytes in hex, the same bytes as characters.
class CHexRowModel : public QAbstractListModel {
    Q_OBJECT
  public:
    explicit CHexRowModel(const QString& path, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The column heads above the rows.
    static QString headerText();
    // Row `row` (from 0) of size bytes at data.
    static QString rowText(const uchar* data, qint64 size, qint64 row);
    QString rowText(int row) const { return rowText(m_file.data(), m_file.size(), row); }

  private:
    CMappedFile m_file;
};

// A picture scaled down to fit (never up past its own pixels), sharp on high-DPI screens.
class CPictureView : public QWidget {
    Q_OBJECT
  public:
    explicit CPictureView(const QImage& image, QWidget* parent = nullptr);
    const QImage& image() const { return m_image; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage m_image;
    QPixmap m_scaled; // the last scaled copy, in device pixels
};

class CFilePreviewDlg : public QDialog {
    Q_OBJECT
  public:
    enum Tab { TextTab = 0, HexTab = 1, PictureTab = 2 };

    CFilePreviewDlg(QWidget* parent, const QString& path, const QString& displayName);

    const QString& path() const { return m_path; }
    QTabWidget* tabs() const { return m_tabs; }
    CTextLineModel* textModel() const { return m_textModel; }
    CHexRowModel* hexModel() const { return m_hexModel; }
    QLabel* hexHeader() const { return m_hexHeader; }
    // Null when the file is not a picture.
    CPictureView* pictureView() const { return m_picture; }
    // Null when the picture is shown.
    QLabel* pictureMessage() const { return m_pictureMessage; }

  private:
    QString m_path;
    QTabWidget* m_tabs = nullptr;
    CTextLineModel* m_textModel = nullptr;
    CHexRowModel* m_hexModel = nullptr;
    QLabel* m_hexHeader = nullptr;
    CPictureView* m_picture = nullptr;
    QLabel* m_pictureMessage = nullptr;
};

} // namespace brv::gui
