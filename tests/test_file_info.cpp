// What a found file holds: picture sizes, dates taken and cameras from EXIF, lengths of
// recordings, PDF titles and pages, read from real files (ImageMagick, exiftool, ffmpeg, gs,
// the camera samples), through a file's runs, and from hostile EXIF blocks built by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/search_criteria.h"
#include "common/text.h"
#include "fileinfo/file_info_reader.h"
#include "output/dated_names.h"
#include "storage/memory_device.h"
#include "support/fault_device.h"
#include "support/output_fixture.h"
#include "support/raw_fixtures.h"

namespace brv {
namespace {

using rawtest::shellQuote;

const std::string kCameraSamples = "/work/shared/testdata/camera-raw";

// The real files, made once for the suite.
class FileInfoFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = new rawtest::TempDir;
        const rawtest::TempDir& d = *s_dir;
        const auto sh = [](const std::string& cmd) { return rawtest::runShell(cmd + " >/dev/null 2>&1"); };
        rawtest::makeImage(d, "photo.jpg", "-quality 85", "1024x768");
        ASSERT_EQ(sh("exiftool -q -overwrite_original -DateTimeOriginal='2023:07:14 09:08:07' -Make=Canon "
                     "-Model='Canon EOS R5' " +
                     shellQuote(d.file("photo.jpg"))),
                  0)
            << "exiftool is installed by scripts/install-deps.sh (libimage-exiftool-perl)";
        rawtest::makeImage(d, "thumb.jpg", "-quality 85", "64x48");
        rawtest::makeImage(d, "picture.png", "", "320x240");
        rawtest::makeImage(d, "picture.gif", "", "100x50");
        rawtest::makeImage(d, "picture.bmp", "", "33x17");
        // A TIFF with its own date and camera, in big-endian byte order.
        rawtest::makeImage(d, "picture.tif", "-endian MSB", "200x100");
        ASSERT_EQ(
            sh("exiftool -q -overwrite_original -DateTimeOriginal='2021:02:03 04:05:06' -Model=Scanner " +
               shellQuote(d.file("picture.tif"))),
            0);
        const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
        ASSERT_EQ(sh(ff +
                     "-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -pix_fmt yuv420p "
                     "-metadata creation_time=2022-01-02T03:04:05Z " +
                     shellQuote(d.file("video.mp4"))),
                  0)
            << "ffmpeg is installed by scripts/install-deps.sh";
        ASSERT_EQ(sh(ff + "-f lavfi -i testsrc=size=160x120:rate=10 -t 2 -c:v mjpeg " +
                     shellQuote(d.file("clip.avi"))),
                  0);
        ASSERT_EQ(sh(ff + "-f lavfi -i sine=frequency=440:duration=1.5 -ar 8000 -ac 1 " +
                     shellQuote(d.file("sound.wav"))),
                  0);
        ASSERT_EQ(
            sh(ff + "-f lavfi -i sine=frequency=440:duration=4 -b:a 128k " + shellQuote(d.file("song.mp3"))),
            0);
        // A constant-rate MP3 without the Xing/Info frame: its length comes from the bit rate.
        ASSERT_EQ(sh(ff + "-f lavfi -i sine=frequency=440:duration=4 -b:a 64k -write_xing 0 " +
                     shellQuote(d.file("plain.mp3"))),
                  0);
        ASSERT_EQ(sh("gs -q -sDEVICE=pdfwrite -o " + shellQuote(d.file("report.pdf")) +
                     " -c \"[/Title (Quarterly Report \\(draft\\)) /DOCINFO pdfmark /Helvetica findfont 12 "
                     "scalefont setfont 72 700 moveto (one) show showpage 72 700 moveto (two) show showpage "
                     "72 700 moveto (three) show showpage\""),
                  0)
            << "gs is installed by scripts/install-deps.sh";
    }
    static void TearDownTestSuite() { delete s_dir; }
    static std::string path(const std::string& name) { return s_dir->file(name); }
    static std::vector<uint8_t> bytes(const std::string& name) { return rawtest::readFile(path(name)); }

    static inline rawtest::TempDir* s_dir = nullptr;
};

struct Want {
    std::optional<uint32_t> width, height;
    std::string taken; // ISO 8601, empty for none
    std::string camera;
    std::optional<double> duration; // seconds, to within slack
    double slack = 0.001;
    std::optional<std::string> title;
    std::optional<uint32_t> pages;

    Want& size(uint32_t w, uint32_t h)
    {
        width = w;
        height = h;
        return *this;
    }
    Want& at(std::string iso, std::string cam = "")
    {
        taken = std::move(iso);
        camera = std::move(cam);
        return *this;
    }
    Want& lasting(double seconds, double within)
    {
        duration = seconds;
        slack = within;
        return *this;
    }
    Want& document(std::string t, uint32_t n)
    {
        title = std::move(t);
        pages = n;
        return *this;
    }
};

void expectInfo(const std::optional<FileInfo>& info, const Want& w)
{
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, w.width);
    EXPECT_EQ(info->height, w.height);
    EXPECT_EQ(info->taken ? info->taken->Iso8601() : "", w.taken);
    EXPECT_EQ(info->Camera(), w.camera);
    EXPECT_EQ(info->durationSeconds.has_value(), w.duration.has_value());
    if (info->durationSeconds && w.duration) {
        EXPECT_NEAR(*info->durationSeconds, *w.duration, w.slack);
    }
    EXPECT_EQ(info->title, w.title);
    EXPECT_EQ(info->pages, w.pages);
}

TEST_F(FileInfoFiles, RealFilesTellWhatTheyHold)
{
    const std::vector<std::pair<std::string, Want>> cases = {
        {"photo.jpg", Want().size(1024, 768).at("2023-07-14T09:08:07", "Canon EOS R5")},
        {"thumb.jpg", Want().size(64, 48)},
        {"picture.png", Want().size(320, 240)},
        {"picture.gif", Want().size(100, 50)},
        {"picture.bmp", Want().size(33, 17)},
        {"picture.tif", Want().size(200, 100).at("2021-02-03T04:05:06", "Scanner")},
        {"video.mp4", Want().size(320, 240).at("2022-01-02T03:04:05").lasting(3.0, 0.05)},
        {"clip.avi", Want().size(160, 120).lasting(2.0, 0.001)},
        {"sound.wav", Want().lasting(1.5, 0.001)},
        // The encoder pads the first and last frames: a frame or two more than asked for.
        {"song.mp3", Want().lasting(4.0, 0.1)},
        {"plain.mp3", Want().lasting(4.0, 0.1)},
        {"report.pdf", Want().document("Quarterly Report (draft)", 3)},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        // From memory and from the saved file alike.
        expectInfo(ReadFileInfoBytes(ByteSpan(bytes(name))), want);
        expectInfo(ReadLocalFileInfo(path(name)), want);
    }
}

TEST_F(FileInfoFiles, CameraSamplesGiveDateAndCamera)
{
    if (!std::filesystem::exists(kCameraSamples))
        GTEST_SKIP() << kCameraSamples << " is absent";
    struct Case {
        const char* file;
        const char* taken;
        const char* camera;
        std::optional<uint32_t> width;
    };
    // Dates and cameras as exiftool reads them from the same files.
    const std::vector<Case> cases = {
        {"CanonRaw.cr2", "2005-08-03T18:59:18", "Canon EOS 350D DIGITAL", 3456},
        {"Nikon.nef", "2004-06-09T16:02:35", "NIKON D70", 3040},
        {"DNG.dng", "2005-08-03T18:59:18", "Canon EOS 350D DIGITAL", 3516},
        {"CanonRaw.cr3", "2018-02-21T12:08:56", "Canon EOS M50", 6000},
        {"FujiFilm.raf", "2007-05-22T13:58:30", "FUJIFILM FinePix S5Pro", std::nullopt},
        {"Panasonic.rw2", "2008-08-06T15:21:56", "Panasonic DMC-LX3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto info = ReadLocalFileInfo(kCameraSamples + "/" + c.file);
        ASSERT_TRUE(info.has_value());
        ASSERT_TRUE(info->taken.has_value());
        EXPECT_EQ(info->taken->Iso8601(), c.taken);
        EXPECT_EQ(info->Camera(), c.camera);
        if (c.width) {
            EXPECT_EQ(info->width, c.width);
        }
        // A still picture, even one kept in a movie's boxes, has no length.
        EXPECT_FALSE(info->durationSeconds.has_value());
    }
    // HEIF pictures: the size of the largest picture item.
    const auto heic = ReadLocalFileInfo(kCameraSamples + "/QuickTime.heic");
    ASSERT_TRUE(heic.has_value());
    EXPECT_EQ(heic->width, 1596u);
    EXPECT_EQ(heic->height, 1064u);
}

TEST_F(FileInfoFiles, DamagedHeadersGiveWhatIsLeftOrNothing)
{
    // Cut short: the JPEG's EXIF is in its first bytes, the MP4's movie box at its end.
    auto photo = bytes("photo.jpg");
    photo.resize(photo.size() / 2);
    const auto cutPhoto = ReadFileInfoBytes(ByteSpan(photo));
    ASSERT_TRUE(cutPhoto.has_value());
    EXPECT_EQ(cutPhoto->Camera(), "Canon EOS R5");
    auto video = bytes("video.mp4");
    std::vector<uint8_t> noMovie(video.begin(),
                                 video.begin() + static_cast<std::ptrdiff_t>(video.size() / 2));
    const auto cutVideo = ReadFileInfoBytes(ByteSpan(noMovie));
    EXPECT_FALSE(cutVideo && cutVideo->durationSeconds);
    // Random bytes and empty input are no format.
    EXPECT_FALSE(ReadFileInfoBytes(ByteSpan(rawtest::randomBytes(4096, 11))).has_value());
    EXPECT_FALSE(ReadFileInfoBytes(ByteSpan()).has_value());
    // A PDF whose cross-reference offset points at nothing gives no pages rather than a guess.
    auto pdf = bytes("report.pdf");
    const std::string text(pdf.begin(), pdf.end());
    const size_t sx = text.rfind("startxref");
    ASSERT_NE(sx, std::string::npos);
    for (size_t i = sx + 10; i < pdf.size() && std::isdigit(pdf[i]); ++i)
        pdf[i] = '9';
    const auto lost = ReadFileInfoBytes(ByteSpan(pdf));
    EXPECT_FALSE(lost && (lost->pages || lost->title));
}

// A little-endian TIFF built by hand: IFDs at given offsets, with entries as given.
struct TiffBuilder {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 0);
    TiffBuilder(uint32_t firstIfd)
    {
        bytes[0] = 'I';
        bytes[1] = 'I';
        put16(2, 42);
        put32(4, firstIfd);
    }
    void put16(size_t at, uint16_t v)
    {
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void put32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    void ifd(size_t at, std::initializer_list<Entry> entries, uint32_t next, uint16_t declared = 0)
    {
        put16(at, declared ? declared : static_cast<uint16_t>(entries.size()));
        size_t e = at + 2;
        for (const Entry& x : entries) {
            put16(e, x.tag);
            put16(e + 2, x.type);
            put32(e + 4, x.count);
            put32(e + 8, x.value);
            e += 12;
        }
        put32(e, next);
    }
    void text(size_t at, const std::string& s)
    {
        std::copy(s.begin(), s.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

// Counts what a reader asks for, to show hostile offsets cannot make it read without end.
class CountingSource : public IByteSource {
  public:
    explicit CountingSource(ByteSpan data) : m_inner(data) {}
    uint64_t Size() const override { return m_inner.Size(); }
    bool Read(uint64_t offset, std::span<uint8_t> out) override
    {
        ++reads;
        bytes += out.size();
        return m_inner.Read(offset, out);
    }
    size_t reads = 0;
    uint64_t bytes = 0;

  private:
    MemoryByteSource m_inner;
};

TEST(FileInfoExif, HostileIfdsEndAndKeepWhatIsSound)
{
    constexpr uint16_t kAscii = 2, kLong = 4;
    struct Case {
        const char* what;
        TiffBuilder tiff;
        bool modelRead;
    };
    std::vector<Case> cases;
    {
        // IFD0 names itself as the next IFD, and its EXIF IFD names IFD0 again.
        TiffBuilder t(8);
        t.ifd(8, {{0x0110, kAscii, 6, 200}, {0x8769, kLong, 1, 100}}, 8);
        t.ifd(100, {{0x9003, kAscii, 20, 300}}, 8);
        t.text(200, "Model");
        t.text(300, "2020:01:02 03:04:05");
        cases.push_back({"loop", t, true});
    }
    {
        // Offsets past the end for the value, the EXIF IFD and the next IFD.
        TiffBuilder t(8);
        t.ifd(8, {{0x0110, kAscii, 6, 0xFFFFFFF0}, {0x8769, kLong, 1, 0x7FFFFFFF}}, 0xFFFFFFFF);
        cases.push_back({"out of range", t, false});
    }
    {
        // 65535 entries declared in a 4 KiB file, and a text of four billion bytes.
        TiffBuilder t(8);
        t.ifd(8, {{0x0110, kAscii, 0xFFFFFFFF, 200}}, 0, 0xFFFF);
        t.text(200, "Model");
        cases.push_back({"huge counts", t, false});
    }
    {
        // Sub-IFD lists that name each other.
        TiffBuilder t(8);
        t.ifd(8, {{0x014A, kLong, 2, 400}, {0x0110, kAscii, 6, 200}}, 0);
        t.put32(400, 8);
        t.put32(404, 500);
        t.ifd(500, {{0x014A, kLong, 1, 8}, {0x0100, kLong, 1, 4000}, {0x0101, kLong, 1, 3000}}, 500);
        t.text(200, "Model");
        cases.push_back({"sub-IFD loop", t, true});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingSource source(ByteSpan(c.tiff.bytes));
        const auto info = ReadFileInfo(source);
        EXPECT_LE(source.bytes, kInfoReadBytes);
        EXPECT_LT(source.reads, 200u);
        if (c.modelRead) {
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(info->cameraModel, "Model");
        }
    }
    // The date behind the loop was still read, and the sub-IFD's size counted.
    const auto loop = ReadFileInfoBytes(ByteSpan(cases[0].tiff.bytes));
    ASSERT_TRUE(loop && loop->taken);
    EXPECT_EQ(loop->taken->Iso8601(), "2020-01-02T03:04:05");
    const auto sub = ReadFileInfoBytes(ByteSpan(cases[3].tiff.bytes));
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(sub->width, 4000u);
}

TEST(FileInfoExif, DatesThatCannotBeAreNotDates)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2023:07:14 09:08:07", "2023-07-14T09:08:07"},
        {"2024-02-29 23:59:59", "2024-02-29T23:59:59"},
        {"0000:00:00 00:00:00", ""}, // what cameras write when their clock was never set
        {"2023:02:29 10:00:00", ""},
        {"2023:13:01 10:00:00", ""},
        {"2023:07:14 24:00:00", ""},
        {"2023:07:14", ""},
        {"    :  :     :  :  ", ""},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        TiffBuilder t(8);
        t.ifd(8, {{0x0110, 2, 2, 0x41}, {0x9003, 2, static_cast<uint32_t>(text.size() + 1), 200}}, 0);
        t.text(200, text);
        const auto info = ReadFileInfoBytes(ByteSpan(t.bytes));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->taken ? info->taken->Iso8601() : "", want);
    }
}

// A volume of 1-sector clusters whose data starts at sector 0: run start n is sector n.
TEST_F(FileInfoFiles, ReadThroughTheFileRunsNeverFromUnreadableSectors)
{
    const auto photo = bytes("photo.jpg");
    const uint64_t clusters = (photo.size() + 511) / 512;
    std::vector<uint8_t> image((clusters + 300) * 512, 0);
    // The file's first 3 sectors, a foreign sector, then the rest.
    std::vector<uint8_t> padded = photo;
    padded.resize(clusters * 512, 0);
    rawtest::place(image, 100, {padded.begin(), padded.begin() + 3 * 512});
    rawtest::place(image, 103, rawtest::randomBytes(512, 4));
    rawtest::place(image, 104, {padded.begin() + 3 * 512, padded.end()});
    CMemoryDevice device(image);
    std::unique_ptr<CFileSystemNode> root(test::makeRoot(u"Root", 0, 1));
    CFileNode* node = test::addFile(root.get(), u"photo.jpg", photo.size(), {{100, 3}, {104, clusters - 3}});
    const auto info = ReadFileInfo(node, &device);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Camera(), "Canon EOS R5");
    EXPECT_EQ(info->width, 1024u);

    // The EXIF block lies in the first sectors: when one will not read, nothing is made up.
    test::FaultyDevice faulty(device);
    faulty.FailSectors(101);
    const auto lost = ReadFileInfo(node, &faulty);
    EXPECT_FALSE(lost && !lost->cameraModel.empty());
    // A folder or a file without runs gives nothing.
    CFileNode* empty = test::addFile(root.get(), u"none.jpg", photo.size(), {});
    EXPECT_FALSE(ReadFileInfo(empty, &device).has_value());
    DeleteTree(root.release());
}

// A source that answers from a table, for criteria without a device.
class TableInfo : public IFileInfoSource {
  public:
    std::map<const CFileNode*, FileInfo> infos;
    std::optional<FileInfo> InfoOf(const CFileNode& node) const override
    {
        const auto it = infos.find(&node);
        return it == infos.end() ? std::nullopt : std::optional<FileInfo>(it->second);
    }
};

TEST(FileInfoCriteria, PictureSizeAndDateTaken)
{
    std::unique_ptr<CFileSystemNode> root(test::makeRoot(u"Root", 0, 1));
    TableInfo table;
    auto add = [&](const char16_t* name, FileInfo info) {
        CFileNode* n = test::addFile(root.get(), name, 1000, {{1, 2}});
        table.infos[n] = info;
        return n;
    };
    FileInfo big;
    big.width = 1024;
    big.height = 768;
    big.taken = CalendarTime{2023, 7, 14, 9, 8, 7};
    FileInfo portrait;
    portrait.width = 600;
    portrait.height = 800;
    FileInfo thumb;
    thumb.width = 160;
    thumb.height = 120;
    thumb.taken = CalendarTime{2023, 7, 15, 0, 0, 0};
    FileInfo song;
    song.durationSeconds = 200;
    FileInfo video;
    video.width = 320;
    video.height = 240;
    video.durationSeconds = 3;
    add(u"big.jpg", big);
    add(u"portrait.jpg", portrait);
    add(u"thumb.jpg", thumb);
    add(u"song.mp3", song);
    add(u"video.mp4", video);
    test::addFile(root.get(), u"unread.bin", 1000, {{1, 2}});

    const auto names = [&](const SearchCriteria& c) {
        std::vector<CFileNode*> found;
        SearchTree(c, root.get(), found);
        std::string list;
        for (CFileNode* n : found)
            list += (list.empty() ? "" : ",") + toUtf8(n->GetProperties()->NameView());
        return list;
    };
    SearchCriteria pictures;
    pictures.switches = SearchByPicture;
    pictures.picture = {800, 600};
    pictures.info = &table;
    ASSERT_TRUE(pictures.Compile());
    // Either way round passes; files without a picture size, and recordings, pass.
    EXPECT_EQ(names(pictures), "big.jpg,portrait.jpg,song.mp3,video.mp4,unread.bin");

    SearchCriteria taken;
    taken.switches = SearchByTaken;
    taken.taken = {CalendarTime{2023, 7, 14, 9, 8, 7}.AsFileTime(),
                   CalendarTime{2023, 7, 14, 23, 59, 59}.AsFileTime()};
    taken.info = &table;
    ASSERT_TRUE(taken.Compile());
    // Both ends included; no date, no pass.
    EXPECT_EQ(names(taken), "big.jpg");
    taken.taken.to = CalendarTime{2023, 7, 15, 0, 0, 0}.AsFileTime();
    EXPECT_EQ(names(taken), "big.jpg,thumb.jpg");

    // Without a source of what files hold, those criteria pass nothing rather than everything.
    taken.info = nullptr;
    EXPECT_EQ(names(taken), "");
    DeleteTree(root.release());
}

TEST(FileInfoNames, DatedNamesAndCameraText)
{
    struct Case {
        std::string model;
        std::string camera; // what stands in the name
    };
    const std::vector<Case> cameras = {
        {"Canon EOS R5", "Canon EOS R5"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"..", ""},
        {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"  NIKON   D70  ", "NIKON D70"},
        {".hidden", "hidden"},
        {"\x01\x7f\xc3\xa9", "____"},
        {std::string(100, 'x'), std::string(kMaxCameraText, 'x')},
    };
    for (const Case& c : cameras) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(CameraNameText(c.model), c.camera);
        FileInfo info;
        info.taken = CalendarTime{2023, 7, 4, 9, 8, 7};
        info.cameraModel = c.model;
        const auto name = DateTakenName(info, "jpg");
        ASSERT_TRUE(name.has_value());
        EXPECT_EQ(name->year, "2023");
        EXPECT_EQ(name->day, "2023-07-04");
        EXPECT_EQ(name->name, "2023-07-04 09.08.07" + (c.camera.empty() ? "" : " " + c.camera) + ".jpg");
        EXPECT_EQ(name->name.find('/'), std::string::npos);
    }
    FileInfo noDate;
    noDate.width = 100;
    noDate.height = 100;
    EXPECT_FALSE(DateTakenName(noDate, "jpg").has_value());
    // Sound with a recording date is no photo or video.
    FileInfo sound;
    sound.taken = CalendarTime{2023, 7, 4, 9, 8, 7};
    sound.durationSeconds = 30;
    EXPECT_FALSE(DateTakenName(sound, "m4a").has_value());
    // An extension that is not plain letters and digits is left off.
    FileInfo photo;
    photo.taken = CalendarTime{2023, 7, 4, 9, 8, 7};
    EXPECT_EQ(DateTakenName(photo, "j/../pg")->name, "2023-07-04 09.08.07");
}

} // namespace
} // namespace brv
