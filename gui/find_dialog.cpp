#include "find_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>

#include "catalogue/search_criteria.h"
#include "file_list_model.h"
#include "result_page.h"
#include "search_dialog.h"
#include "thumbnail_view.h"

namespace brv::gui {

namespace {

constexpr int kMaxFindText = 256;

// The node after `n` in the tree's order (depth first, children in list order), wrapping
// from the last node back to `root`.
CFileNode* nextInTree(CFileNode* n, CFileNode* root)
{
    if (CFileNode* child = n->GetFirstChild())
        return child;
    for (; n && n != root; n = n->GetParent())
        if (CFileNode* sibling = n->GetNextSibling())
            return sibling;
    return root;
}

bool holdsMatch(const CFileNode* folder, const NameExpression& e)
{
    for (const CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling())
        if (!isFolderNode(c) && c->GetProperties() && e.Matches(c->GetProperties()->NameView()))
            return true;
    return false;
}

} // namespace

CFindDialog::CFindDialog(CResultPage* page, QWidget* parent) : QDialog(parent), m_page(page)
{
    setObjectName(QStringLiteral("findDialog"));
    setWindowTitle(tr("Find file by name"));
    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("findName"));
    m_name->setMaxLength(kMaxFindText);
    auto* label = new QLabel(tr("Find Name:"));
    label->setBuddy(m_name);
    m_matchCase = new QCheckBox(tr("Match Case"));
    m_matchCase->setObjectName(QStringLiteral("findMatchCase"));
    m_wholeWord = new QCheckBox(tr("Whole Word"));
    m_wholeWord->setObjectName(QStringLiteral("findWholeWord"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    m_findNext = buttons->addButton(tr("Find Next"), QDialogButtonBox::ActionRole);
    m_findNext->setObjectName(QStringLiteral("findNext"));
    m_findNext->setDefault(true);
    connect(m_findNext, &QPushButton::clicked, this, &CFindDialog::findNext);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* grid = new QGridLayout(this);
    grid->addWidget(label, 0, 0);
    grid->addWidget(m_name, 0, 1);
    grid->addWidget(m_matchCase, 1, 1);
    grid->addWidget(m_wholeWord, 2, 1);
    grid->addWidget(buttons, 3, 0, 1, 2);
    grid->setColumnStretch(1, 1);
}

void CFindDialog::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        event->accept();
        findNext();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool CFindDialog::findNext()
{
    const QString noFiles = tr("No files found");
    const std::u16string text = m_name->text().toStdU16String();
    if (HasForbiddenNameCharacter(text)) {
        showSearchMessage(this, noFiles);
        return false;
    }
    const NameExpression e =
        BuildNameExpression(text, m_matchCase->isChecked(), m_wholeWord->isChecked(), NameModeFind);
    FileListModel* model = m_page->fileModel();
    QTreeView* view = m_page->fileView();
    auto matchesRow = [&](int row) {
        const CFileNode* n = model->nodeAt(row);
        return n && !isFolderNode(n) && n->GetProperties() && e.Matches(n->GetProperties()->NameView());
    };
    auto select = [&](int row) {
        const QModelIndex index = model->index(row, FileListModel::ColName);
        view->setCurrentIndex(index);
        view->scrollTo(index);
        // The grid has a selection of its own; the file must show there too when it is up.
        if (ThumbnailView* grid = m_page->thumbnailView(); grid && m_page->thumbnailAction()->isChecked()) {
            const QModelIndex cell = grid->thumbnailModel()->mapFromSource(index);
            grid->setCurrentIndex(cell);
            grid->scrollTo(cell);
        }
    };

    // After the current row of the listed files.
    const int startRow = view->currentIndex().isValid() ? view->currentIndex().row() : -1;
    for (int row = startRow + 1; row < model->rowCount(); ++row)
        if (matchesRow(row)) {
            select(row);
            return true;
        }

    // Then the next folder that holds a match, wrapping; back at the start folder its rows
    // before the starting point are looked at last. A list of search results has no folder:
    // the walk starts at the top.
    CFileNode* root = m_page->root();
    if (!root)
        return false;
    CFileNode* start = model->folder();
    CFileNode* n = start ? start : root;
    bool first = start == nullptr; // with no folder listed, the top is looked at first
    while (true) {
        if (!first)
            n = nextInTree(n, root);
        const bool back = !first && n == (start ? start : root);
        first = false;
        if (back && !start)
            break;
        if (isFolderNode(n) && holdsMatch(n, e)) {
            m_page->openFolder(n);
            const int last = back ? startRow : model->rowCount() - 1;
            for (int row = 0; row <= last; ++row)
                if (matchesRow(row)) {
                    select(row);
                    return true;
                }
        }
        if (back)
            break;
    }
    showSearchMessage(this, noFiles);
    return false;
}

} // namespace brv::gui
