#pragma once
// The readers of each format family, each over a whole file as a byte source. Each fills
// what it finds into info and returns false when the bytes are not its format at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/file_info.h"
#include "fileinfo/byte_source.h"

namespace brv::info {

// TIFF and the camera RAW formats built on it, and EXIF blocks (a TIFF header and IFDs).
bool readTiff(IByteSource& src, FileInfo& info);
bool readJpeg(IByteSource& src, FileInfo& info);
bool readRaf(IByteSource& src, FileInfo& info);
bool readPng(IByteSource& src, FileInfo& info);
bool readGif(IByteSource& src, FileInfo& info);
bool readBmp(IByteSource& src, FileInfo& info);
bool readRiff(IByteSource& src, FileInfo& info); // WebP, WAV, AVI
// ISO base media files: MP4, MOV, 3GP, HEIF/AVIF pictures, Canon CR3.
bool readIsoMedia(IByteSource& src, FileInfo& info);
bool readMp3(IByteSource& src, FileInfo& info);
bool readPdf(IByteSource& src, FileInfo& info);

// "YYYY:MM:DD HH:MM:SS" (EXIF; '-' also taken between the date's parts), nullopt unless a real date.
std::optional<CalendarTime> parseExifTime(std::string_view text);
// Printable ASCII of a fixed-length text field, up to its first NUL, trimmed of spaces.
std::string cleanText(std::string_view text);

} // namespace brv::info
