#pragma once
// A damaged JPEG as far as it decodes. Qt's reader gives up on the whole picture at the first
// error libjpeg cannot go past (a stray marker in the middle of the data, a cut-off header
// table); the lines decoded before it are still the person's photo, and seeing them says more
// than "cannot be displayed". The lines after them are left grey.
#include <QImage>
#include <QString>

namespace brv::gui {

// The picture in the JPEG file at path, with the lines libjpeg output before it stopped; a
// null image when not even the header reads or no line decodes. linesDecoded, when given,
// receives how many lines hold picture data.
QImage decodeJpegAsFarAsItGoes(const QString& path, int* linesDecoded = nullptr);

} // namespace brv::gui
