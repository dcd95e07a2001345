/*
 * Stores the main window's geometry and the user's file-type choice in QSettings, so one run's
 * choices come back in the next; each call reads or writes its keys directly.
 */
#include "preferences.h"

#include <QWidget>

namespace brv::gui {

namespace {
const QString kGeometryKey = QStringLiteral("mainWindow/geometry");
const QString kTypesKey = QStringLiteral("fileTypes/enabled");
const QString kOtherKey = QStringLiteral("fileTypes/other");
} // namespace

CPreferences::CPreferences() : m_settings(QStringLiteral("Ondrix"), QStringLiteral("Brevindel")) {}

void CPreferences::saveWindow(const QWidget* window)
{
    m_settings.setValue(kGeometryKey, window->saveGeometry());
}

bool CPreferences::restoreWindow(QWidget* window)
{
    const QByteArray geometry = m_settings.value(kGeometryKey).toByteArray();
    // Empty means no geometry was ever saved; a stored value that restoreGeometry rejects also
    // gives false.
    return !geometry.isEmpty() && window->restoreGeometry(geometry);
}

void CPreferences::saveFileTypeChoice(const FileTypeChoice& choice)
{
    QVariantList codes;
    for (int code : choice.enabledTypes)
        codes.append(code);
    m_settings.setValue(kTypesKey, codes);
    m_settings.setValue(kOtherKey, choice.otherChecked);
}

FileTypeChoice CPreferences::fileTypeChoice()
{
    FileTypeChoice choice;
    bool ok = false;
    for (const QVariant& v : m_settings.value(kTypesKey).toList()) {
        const int code = v.toInt(&ok);
        // Entries that do not convert to an int are skipped rather than read as 0.
        if (ok)
            choice.enabledTypes.append(code);
    }
    // Defaults to true when the key has never been written.
    choice.otherChecked = m_settings.value(kOtherKey, true).toBool();
    return choice;
}

} // namespace brv::gui
