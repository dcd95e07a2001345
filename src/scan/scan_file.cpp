// A scan saved to a file and loaded again, so that a candidate is rebuilt without a second
// pass over the device.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "scan/scan_file.h"

#include "scan/contract/scan_state.h"
#include "scan/scan_session.h"

namespace brv {

namespace {

// The eight bytes every scan file opens with; openSections and SealScanFile compare them with
// memcmp before they read the version that follows.
constexpr uint8_t kMagic[8] = {'B', 'R', 'V', 'S', 'C', 'A', 'N', 0};
// Version 3 ends with the SHA-256 of its sections; version 2 files, without it, still load.
constexpr uint32_t kVersion = 3;
// openSections accepts versions from this one up; a version 2 file has no trailing checksum, so
// its sections run to the end of the file.
constexpr uint32_t kOldestVersion = 2;
// The header is the magic followed by a little-endian 32-bit version, read with le32 at offset
// sizeof kMagic; the sections, and the checksum over them, start right after it.
constexpr size_t kHeaderBytes = sizeof kMagic + 4;
// Length of a SHA-256 digest; sectionsDigest fails when EVP_Digest reports any other length.
constexpr size_t kChecksumBytes = 32;
// The digest covers the first 64 KiB: boot sectors and partition tables, what a device
// swapped for another differs in first.
constexpr uint64_t kFingerprintSectors = 128;
// IsScanFromAnotherDevice tests a reason with starts_with against this text, so checkDevice's
// device-mismatch reason must begin with it exactly.
constexpr std::string_view kAnotherDevice = "the scan file was made from another device";
// Type codes are small; anything past this is not one.
constexpr uint64_t kMaxTypeCodes = 4096;

// An interrupted scan, to be continued: the sections of version 3 up to the files found,
// then where the pass stopped with every controller's state, and the bad-sector map.
constexpr uint32_t kCheckpointVersion = 4;

// Each section is written as its tag followed by a framed body, and readSection checks the tag, so
// sections must be read in the order they were written: device, settings, statistics and raw files
// in both kinds of file, then controllers and order for a finished scan, or pass and map for a
// checkpoint.
enum SectionTag : uint32_t {
    SectionDevice = 1,
    SectionSettings = 2,
    SectionStatistics = 3,
    SectionRawFiles = 4,
    SectionControllers = 5,
    SectionOrder = 6,
    SectionPass = 7,
    SectionMap = 8,
};

// A ddrescue mapfile of a large failing disk has a line per run; this bounds what is read.
constexpr uint64_t kMaxMapBytes = 256ull << 20;

// All three fields must match for a scan file to be accepted on a device.
struct Fingerprint {
    uint64_t sectors = 0;
    uint64_t hashed = 0; // sectors the digest covers
    std::array<uint8_t, 32> digest{};
};

// Unreadable sectors count as zeros, as the scan reads them.
bool fingerprintOf(IStorageDev& device, Fingerprint& out)
{
    out.sectors = device.GetSectorCount();
    // A device smaller than the digest range is hashed whole: a 40-sector device gives hashed = 40
    // and a buffer of 40 * kSectorSize bytes.
    out.hashed = std::min(out.sectors, kFingerprintSectors);
    std::vector<uint8_t> buf(static_cast<size_t>(out.hashed) * kSectorSize, 0);
    // One read of the whole range comes first; only when it fails is each sector read alone, and a
    // sector that fails is zeroed. With zero sectors nothing is read and the digest is taken of an
    // empty buffer.
    if (out.hashed && !device.ReadSectors(buf.data(), 0, out.hashed)) {
        for (uint64_t s = 0; s < out.hashed; ++s)
            if (!device.ReadSectors(buf.data() + s * kSectorSize, s, 1))
                std::memset(buf.data() + s * kSectorSize, 0, kSectorSize);
    }
    // EVP_Digest writes the digest length here; the result counts only when it equals the 32-byte
    // array.
    unsigned int size = 0;
    return EVP_Digest(buf.data(), buf.size(), out.digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == out.digest.size();
}

// The same from the first sectors already read (at least the ones the digest covers).
bool fingerprintOfBytes(uint64_t sectors, ByteSpan first, Fingerprint& out)
{
    // Must yield the same Fingerprint as fingerprintOf would for the same device, since a device
    // section built from it is later compared by checkDevice against a fresh fingerprintOf.
    out.sectors = sectors;
    out.hashed = std::min(sectors, kFingerprintSectors);
    const size_t bytes = static_cast<size_t>(out.hashed) * kSectorSize;
    // Too few bytes to cover the hashed sectors gives no fingerprint, and takeFingerprint then
    // leaves the device section empty.
    if (first.size() < bytes)
        return false;
    unsigned int size = 0;
    return EVP_Digest(first.data(), bytes, out.digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == out.digest.size();
}

// SHA-256 of everything between the header and the checksum, written to out, which must hold
// kChecksumBytes.
bool sectionsDigest(ByteSpan sections, uint8_t* out)
{
    unsigned int size = 0;
    return EVP_Digest(sections.data(), sections.size(), out, &size, EVP_sha256(), nullptr) == 1 &&
           size == kChecksumBytes;
}

// SaveCheckpoint builds the device section by hand as a 32-bit tag, a 64-bit size and the bytes,
// matching this framing; a change to how Section frames a body must be made there too.
void writeSection(ScanStateWriter& file, uint32_t tag, const ScanStateWriter& body)
{
    file.U32(tag);
    file.Section(body);
}

// A wrong tag does not return early: Check marks the reader failed, and callers see it through
// ok() on the file reader.
ScanStateReader readSection(ScanStateReader& file, uint32_t tag)
{
    const uint32_t got = file.U32();
    file.Check(got == tag);
    return file.Section();
}

// Eleven flags in a fixed order that readSettings repeats; a new setting must go into the same
// position in both, and doing so changes the file format.
void writeSettings(ScanStateWriter& out, const SearchSettings& s)
{
    for (bool b : {s.useFoundBootSectors, s.checkEntryDates, s.checkEntryTimes, s.useFirstFAT, s.useSecondFAT,
                   s.useBitmapSize, s.deletedFilesSkipUsedClusters, s.groupRecordsByMft, s.onlyRecordsInMft,
                   s.rawEnabled, s.rawOnly})
        out.Bool(b);
    // Then the raw size limit, the count of enabled types and each type as 32 bits.
    out.U64(s.maxRawFileSize);
    out.U64(s.enabledTypes.size());
    for (int32_t t : s.enabledTypes)
        out.U32(static_cast<uint32_t>(t));
}

SearchSettings readSettings(ScanStateReader& in)
{
    SearchSettings s;
    for (bool* b : {&s.useFoundBootSectors, &s.checkEntryDates, &s.checkEntryTimes, &s.useFirstFAT,
                    &s.useSecondFAT, &s.useBitmapSize, &s.deletedFilesSkipUsedClusters, &s.groupRecordsByMft,
                    &s.onlyRecordsInMft, &s.rawEnabled, &s.rawOnly})
        *b = in.Bool();
    s.maxRawFileSize = in.U64();
    // Each code takes 4 bytes, and the count is bounded by kMaxTypeCodes before any code is read.
    const size_t n = in.Count(4, kMaxTypeCodes);
    // The loop stops at the first failed read, so a damaged count cannot spin over a reader that
    // has run out.
    for (size_t i = 0; i < n && in.ok(); ++i) {
        const int32_t t = static_cast<int32_t>(in.U32());
        // A negative or too large code fails the reader; the code is still pushed, but callers
        // discard the settings once ok() is false.
        in.Check(t >= 0 && static_cast<uint64_t>(t) < kMaxTypeCodes);
        s.enabledTypes.push_back(t);
    }
    return s;
}

void writeDevice(ScanStateWriter& out, const Fingerprint& print)
{
    // The order sectors, hashed, digest is the order checkDevice reads back.
    out.U64(print.sectors);
    out.U64(print.hashed);
    out.Bytes(print.digest);
}

void writeStatistics(ScanStateWriter& out, const ScanStatistics& statistics)
{
    // The ScanStatistics::Count indexed counters first, then the unreadable-sector count.
    for (size_t i = 0; i < ScanStatistics::Count; ++i)
        out.U64(statistics[i]);
    out.U64(statistics.unreadableSectors);
}

bool readStatistics(ScanStateReader& in, ScanStatistics& statistics)
{
    for (size_t i = 0; i < ScanStatistics::Count; ++i)
        statistics[i] = in.U64();
    statistics.unreadableSectors = in.U64();
    // More unreadable sectors than the device this reader was opened for has marks the section
    // damaged.
    in.Check(statistics.unreadableSectors <= in.DeviceSectors());
    // The section must be consumed exactly; trailing bytes count as damage.
    return in.ok() && in.AtEnd();
}

void writeRawFiles(ScanStateWriter& out, const RawFileSet& files)
{
    // readRawFiles refuses start sectors that are not strictly ascending, so the set must iterate
    // by start sector for a saved file to load again.
    out.U64(files.Size());
    for (const auto& [sector, r] : files) {
        out.U64(r->startSector);
        out.U64(r->length);
        out.U32(static_cast<uint32_t>(r->fileType));
        out.U32(static_cast<uint32_t>(r->analyserType));
    }
}

bool readRawFiles(ScanStateReader& raw, RawFileSet& files)
{
    const uint64_t deviceSectors = raw.DeviceSectors();
    // Each record takes 24 bytes (two U64 and two U32); there cannot be more records than device
    // sectors, since each has its own start sector.
    const size_t rawCount = raw.Count(24, deviceSectors);
    uint64_t previous = 0;
    for (size_t i = 0; i < rawCount && raw.ok(); ++i) {
        auto r = std::make_unique<RawFileRecord>();
        r->startSector = raw.U64();
        r->length = raw.U64();
        r->fileType = static_cast<int32_t>(raw.U32());
        r->analyserType = static_cast<int32_t>(raw.U32());
        // One record per start sector, ascending, on the device.
        raw.Check(r->startSector < deviceSectors && (i == 0 || r->startSector > previous));
        // The analyser type may lie outside the code range only when it is kNoAnalyser.
        raw.Check(r->fileType >= 0 && static_cast<uint64_t>(r->fileType) < kMaxTypeCodes &&
                  (r->analyserType == RawFileRecord::kNoAnalyser ||
                   (r->analyserType >= 0 && static_cast<uint64_t>(r->analyserType) < kMaxTypeCodes)));
        previous = r->startSector;
        // Only a record that passed every check is inserted; records read before a failure stay in
        // the set, but the caller then refuses the whole file.
        if (raw.ok())
            files.Insert(std::move(r));
    }
    return raw.ok() && raw.AtEnd();
}

// Written beside the target and renamed over it: a crash leaves the old file or none.
Status writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // mkstemp replaces the six X's with a unique name in the target's own directory, so the later
    // rename stays on one file system.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return Status::Failed("cannot create '" + temp + "': " + std::strerror(errno));
    size_t done = 0;
    bool ok = true;
    // Short writes continue from where they stopped; EINTR retries, while any other error or a
    // zero-byte write ends with failure.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // fsync before the rename, so the data is on disk before the target's name points to it.
    ok = ok && ::fsync(fd) == 0;
    // Saved because close can overwrite errno; this is the reason reported when a write or fsync
    // failed.
    const int writeErrno = errno;
    // close runs even after a failed write, so the descriptor is always released.
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed and the target keeps its old contents, or stays
    // absent.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(ok ? errno : writeErrno);
        ::unlink(temp.c_str());
        return Status::Failed("cannot write '" + path + "': " + why);
    }
    return Status::Ok();
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open the scan file '" + path + "'";
        return false;
    }
    // The whole file is read into memory; an empty file yields zero bytes, which openSections
    // refuses as not a scan file.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read the scan file '" + path + "'";
        return false;
    }
    return true;
}

// The sections of a scan file of a version from oldest to newest, its checksum checked (from
// version 3 on); an empty reason when they may be read.
std::string openSections(ByteSpan bytes, uint32_t oldest, uint32_t newest, uint32_t& version, ByteSpan& sections)
{
    // Anything shorter than the 12-byte header, or with other leading bytes, is refused before its
    // version is read.
    if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return "not a scan file";
    version = le32(bytes, sizeof kMagic);
    if (version < oldest || version > newest)
        return "scan file version " + std::to_string(version) + " is not supported (this program reads " +
               std::to_string(oldest) + " to " + std::to_string(newest) + ")";
    sections = bytes.subspan(kHeaderBytes);
    // Example: a 1000-byte version 3 file has a 12-byte header, 956 bytes of sections and the
    // checksum in its last 32 bytes.
    if (version >= 3) {
        // A damaged file is refused before any of it is believed: a flipped bit in a count or
        // a sector number would otherwise read as a plausible value.
        std::array<uint8_t, kChecksumBytes> digest{};
        const std::string damaged = "the scan file is damaged or incomplete";
        if (sections.size() < kChecksumBytes)
            return damaged;
        sections = sections.first(sections.size() - kChecksumBytes);
        if (!sectionsDigest(sections, digest.data()) ||
            std::memcmp(digest.data(), bytes.data() + bytes.size() - kChecksumBytes, kChecksumBytes) != 0)
            return damaged + " (its checksum does not match)";
    }
    return {};
}

// The device section against the device; an empty reason when it is the same device.
std::string checkDevice(ScanStateReader& file, IStorageDev& device)
{
    // Reads from the caller's file reader in place, so on success that reader is positioned at the
    // settings section.
    ScanStateReader dev = readSection(file, SectionDevice);
    Fingerprint saved;
    saved.sectors = dev.U64();
    saved.hashed = dev.U64();
    std::vector<uint8_t> digest;
    // Exactly as many bytes as a SHA-256 digest; a shorter section fails the reader.
    dev.Bytes(digest, saved.digest.size());
    if (!dev.ok() || !dev.AtEnd() || !file.ok())
        return "the scan file is damaged or incomplete";
    Fingerprint actual;
    // The device's first sectors are read again now; unreadable ones become zeros, so this fails
    // only when hashing fails.
    if (!fingerprintOf(device, actual))
        return "cannot take the device's fingerprint";
    if (saved.sectors != actual.sectors || saved.hashed != actual.hashed ||
        !std::equal(digest.begin(), digest.end(), actual.digest.begin()))
        return std::string(kAnotherDevice) + " (size " + std::to_string(saved.sectors) + " sectors, this one " +
               std::to_string(actual.sectors) + ", or its first sectors differ)";
    return {};
}

} // namespace

// Writes the trailing checksum in place into a buffer already laid out as version 3 or a
// checkpoint, with its last 32 bytes reserved; any other buffer is left untouched and false
// returned.
bool SealScanFile(std::vector<uint8_t>& bytes)
{
    if (bytes.size() < kHeaderBytes + kChecksumBytes ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
        (le32(bytes, sizeof kMagic) != kVersion && le32(bytes, sizeof kMagic) != kCheckpointVersion))
        return false;
    const size_t end = bytes.size() - kChecksumBytes;
    return sectionsDigest(ByteSpan(bytes).subspan(kHeaderBytes, end - kHeaderBytes), bytes.data() + end);
}

bool IsScanFromAnotherDevice(const Status& status)
{
    return status.failed() && status.reason.starts_with(kAnotherDevice);
}

Status ScanSession::SaveScan(const std::string& path)
{
    // A scan still running or interrupted has controller state that is not final; an interrupted
    // pass is saved with SaveCheckpoint instead.
    if (!m_complete)
        return Status::Failed("only a finished scan can be saved");
    Fingerprint print;
    if (!fingerprintOf(m_device, print))
        return Status::Failed("cannot take the device's fingerprint");

    ScanStateWriter file;
    file.Bytes(ByteSpan(kMagic, sizeof kMagic));
    file.U32(kVersion);

    ScanStateWriter device;
    writeDevice(device, print);
    writeSection(file, SectionDevice, device);

    ScanStateWriter settings;
    writeSettings(settings, m_settings);
    writeSection(file, SectionSettings, settings);

    ScanStateWriter stats;
    writeStatistics(stats, m_statistics);
    writeSection(file, SectionStatistics, stats);

    ScanStateWriter raw;
    writeRawFiles(raw, m_rawFiles);
    writeSection(file, SectionRawFiles, raw);

    // Per controller, its kind then its own section, in m_controllers order; LoadScanBytes
    // compares each kind with the new session's controller at the same index, so sessions must
    // build their controllers in the same order every time.
    ScanStateWriter controllers;
    controllers.U64(m_controllers.size());
    for (size_t i = 0; i < m_controllers.size(); ++i) {
        // m_owners[k] is the index of the controller that found candidate k, so each controller
        // saves only its own candidates, in ranked order.
        std::vector<const CSearchedPartitionInfo*> mine;
        for (size_t k = 0; k < m_candidates.size(); ++k)
            if (m_owners[k] == i)
                mine.push_back(m_candidates[k].get());
        ScanStateWriter state;
        if (!m_controllers[i]->SaveScanState(state, mine))
            return Status::Failed("a scan controller cannot save its findings");
        controllers.U32(static_cast<uint32_t>(m_controllers[i]->GetControllerKind()));
        controllers.Section(state);
    }
    writeSection(file, SectionControllers, controllers);

    // The owner index of every candidate in ranked order; with each controller's list this
    // rebuilds the ranking. Example: owners 1, 0, 1 mean controller 1's first candidate, then
    // controller 0's first, then controller 1's second.
    ScanStateWriter order;
    order.U64(m_owners.size());
    for (size_t o : m_owners)
        order.U32(static_cast<uint32_t>(o));
    writeSection(file, SectionOrder, order);

    std::array<uint8_t, kChecksumBytes> checksum{};
    // The checksum covers everything after the header written so far and is appended last, where
    // openSections expects it.
    if (!sectionsDigest(ByteSpan(file.Data()).subspan(kHeaderBytes), checksum.data()))
        return Status::Failed("cannot take the scan file's checksum");
    file.Bytes(checksum);

    return writeFileAtomically(path, file.Data());
}

Outcome<std::unique_ptr<ScanSession>> ScanSession::LoadScan(IStorageDev& device, const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::string error;
    if (!readWholeFile(path, bytes, error))
        return {nullptr, Status::Failed(error)};
    return LoadScanBytes(device, bytes);
}

Outcome<std::unique_ptr<ScanSession>> ScanSession::LoadScanBytes(IStorageDev& device, ByteSpan bytes)
{
    auto refused = [](const std::string& why) -> Outcome<std::unique_ptr<ScanSession>> {
        return {nullptr, Status::Failed(why)};
    };
    const std::string damaged = "the scan file is damaged or incomplete";
    uint32_t version = 0;
    ByteSpan sections;
    // The checkpoint version is allowed here so that a checkpoint is refused with a clear reason
    // rather than as an unsupported version.
    if (std::string why = openSections(bytes, kOldestVersion, kCheckpointVersion, version, sections); !why.empty())
        return refused(why);
    if (version == kCheckpointVersion)
        return refused("the scan file holds a scan that was interrupted: continue it first");

    const uint64_t deviceSectors = device.GetSectorCount();
    // Readers check sector numbers and counts against this device's sector count.
    ScanStateReader file(sections, deviceSectors);
    if (std::string why = checkDevice(file, device); !why.empty())
        return refused(why);

    ScanStateReader set = readSection(file, SectionSettings);
    SearchSettings settings = readSettings(set);
    if (!set.ok() || !set.AtEnd() || !file.ok())
        return refused(damaged);

    // The session builds its own controllers from the loaded settings; the file's controller count
    // and kinds must match them.
    auto session = std::make_unique<ScanSession>(device, std::move(settings));

    ScanStateReader stats = readSection(file, SectionStatistics);
    if (!readStatistics(stats, session->m_statistics))
        return refused(damaged);

    ScanStateReader raw = readSection(file, SectionRawFiles);
    if (!readRawFiles(raw, session->m_rawFiles) || !file.ok())
        return refused(damaged);

    ScanStateReader ctl = readSection(file, SectionControllers);
    // Each entry needs at least 12 bytes (a 4-byte kind and a framed section), and no more than 64
    // entries are accepted.
    const size_t controllerCount = ctl.Count(12, 64);
    if (!ctl.ok() || controllerCount != session->m_controllers.size())
        return refused(damaged);
    std::vector<CandidateList> found(controllerCount);
    for (size_t i = 0; i < controllerCount; ++i) {
        IFileSystemSearchController& c = *session->m_controllers[i];
        const uint32_t kind = ctl.U32();
        ScanStateReader state = ctl.Section();
        if (!ctl.ok() || kind != static_cast<uint32_t>(c.GetControllerKind()))
            return refused(damaged);
        // LoadScanState must also consume its section exactly.
        if (!c.LoadScanState(state, found[i]) || !state.ok() || !state.AtEnd())
            return refused(damaged);
    }
    if (!ctl.AtEnd())
        return refused(damaged);

    // The ranked order: each entry takes the next candidate of the controller it names, and
    // every candidate is taken exactly once.
    ScanStateReader order = readSection(file, SectionOrder);
    size_t total = 0;
    for (const CandidateList& l : found)
        total += l.size();
    // Every candidate found must appear in the order exactly once, so the count must equal the
    // total.
    const size_t n = order.Count(4, total);
    if (!order.ok() || n != total)
        return refused(damaged);
    std::vector<size_t> next(controllerCount, 0);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t o = order.U32();
        // An owner index out of range, or naming a controller whose candidates are used up, marks
        // the file damaged.
        if (!order.ok() || o >= controllerCount || next[o] >= found[o].size())
            return refused(damaged);
        session->m_candidates.push_back(std::move(found[o][next[o]++]));
        session->m_owners.push_back(o);
    }
    if (!order.AtEnd() || !file.ok() || !file.AtEnd())
        return refused(damaged);

    // The loaded session counts as a finished run, so SaveScan accepts it again.
    session->m_ran = true;
    session->m_complete = true;
    return {std::move(session), Status::Ok()};
}

} // namespace brv

namespace brv {

// Builds the device section a checkpoint needs from bytes already read, without reading the device
// again; on too few bytes it stays empty and no checkpoint can be kept.
void ScanSession::takeFingerprint(ByteSpan firstSectors)
{
    m_deviceSection.clear();
    Fingerprint print;
    if (!fingerprintOfBytes(m_device.GetSectorCount(), firstSectors, print))
        return;
    ScanStateWriter device;
    writeDevice(device, print);
    m_deviceSection = device.Data();
}

void ScanSession::keepCheckpoint(const CIntelligentSearchController::PassPoint& point)
{
    m_checkpoint.clear();
    const uint64_t sectors = m_device.GetSectorCount();
    // Example: nextBlock 7 gives sector 7000, capped at the device size; m_stoppedAt is set even
    // when no checkpoint body is built.
    m_stoppedAt = std::min<uint64_t>(point.nextBlock * CIntelligentSearchController::kBlockSize, sectors);
    if (m_deviceSection.empty())
        return;
    ScanStateWriter body;
    // Same section layout as a version 3 file, so LoadCheckpointBytes reuses the same readers; the
    // statistics are the pass point's, not the session's.
    ScanStateWriter settings;
    writeSettings(settings, m_settings);
    writeSection(body, SectionSettings, settings);
    ScanStateWriter stats;
    writeStatistics(stats, point.statistics);
    writeSection(body, SectionStatistics, stats);
    ScanStateWriter raw;
    writeRawFiles(raw, m_rawFiles);
    writeSection(body, SectionRawFiles, raw);

    ScanStateWriter pass;
    pass.U64(point.nextBlock);
    pass.Bool(point.gptSeen);
    pass.U64(m_controllers.size());
    for (const auto& c : m_controllers) {
        ScanStateWriter state;
        // One controller that cannot save its pass state leaves m_checkpoint empty, and
        // SaveCheckpoint then refuses.
        if (!c->SavePassState(state))
            return;
        pass.U32(static_cast<uint32_t>(c->GetControllerKind()));
        pass.Section(state);
    }
    writeSection(body, SectionPass, pass);
    m_checkpoint = body.Data();
}

Status ScanSession::SaveCheckpoint(const std::string& path, const BadSectorMap* map) const
{
    if (m_checkpoint.empty())
        return Status::Failed("this scan cannot be continued later");
    ScanStateWriter file;
    file.Bytes(ByteSpan(kMagic, sizeof kMagic));
    file.U32(kCheckpointVersion);
    // The device section is written by hand from the kept bytes, in the same framing writeSection
    // uses.
    file.U32(SectionDevice);
    file.U64(m_deviceSection.size());
    file.Bytes(m_deviceSection);
    // Already a run of tagged sections, from settings through the pass.
    file.Bytes(m_checkpoint);
    ScanStateWriter mapSection;
    // Without a map the map section is empty, and LoadCheckpointBytes then leaves its map
    // untouched.
    if (map) {
        const std::string text = map->ToMapfile("brevindel-cli");
        mapSection.Bytes(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    writeSection(file, SectionMap, mapSection);
    std::array<uint8_t, kChecksumBytes> checksum{};
    if (!sectionsDigest(ByteSpan(file.Data()).subspan(kHeaderBytes), checksum.data()))
        return Status::Failed("cannot take the scan file's checksum");
    file.Bytes(checksum);
    return writeFileAtomically(path, file.Data());
}

Outcome<std::unique_ptr<ScanSession>> ScanSession::LoadCheckpoint(IStorageDev& device, const std::string& path,
                                                                  BadSectorMap* map)
{
    std::vector<uint8_t> bytes;
    std::string error;
    if (!readWholeFile(path, bytes, error))
        return {nullptr, Status::Failed(error)};
    return LoadCheckpointBytes(device, bytes, map);
}

Outcome<std::unique_ptr<ScanSession>> ScanSession::LoadCheckpointBytes(IStorageDev& device, ByteSpan bytes,
                                                                       BadSectorMap* map)
{
    auto refused = [](const std::string& why) -> Outcome<std::unique_ptr<ScanSession>> {
        return {nullptr, Status::Failed(why)};
    };
    const std::string damaged = "the scan file is damaged or incomplete";
    uint32_t version = 0;
    ByteSpan sections;
    if (std::string why = openSections(bytes, kOldestVersion, kCheckpointVersion, version, sections); !why.empty())
        return refused(why);
    if (version != kCheckpointVersion)
        return refused("the scan file holds a finished scan, not an interrupted one");

    const uint64_t deviceSectors = device.GetSectorCount();
    ScanStateReader file(sections, deviceSectors);
    // A second reader over the same bytes captures the device section's raw body, while
    // checkDevice consumes it from the file reader; those bytes become the resumed session's
    // device section.
    ScanStateReader peek(sections, deviceSectors);
    ScanStateReader deviceSection = readSection(peek, SectionDevice);
    if (std::string why = checkDevice(file, device); !why.empty())
        return refused(why);
    std::vector<uint8_t> checkedDevice;
    deviceSection.Bytes(checkedDevice, deviceSection.Left());

    ScanStateReader set = readSection(file, SectionSettings);
    SearchSettings settings = readSettings(set);
    if (!set.ok() || !set.AtEnd() || !file.ok())
        return refused(damaged);
    auto session = std::make_unique<ScanSession>(device, std::move(settings));

    ScanStateReader stats = readSection(file, SectionStatistics);
    // Loaded into m_from: the counters the resumed pass starts from.
    if (!readStatistics(stats, session->m_from.statistics))
        return refused(damaged);
    ScanStateReader raw = readSection(file, SectionRawFiles);
    if (!readRawFiles(raw, session->m_rawFiles) || !file.ok())
        return refused(damaged);

    ScanStateReader pass = readSection(file, SectionPass);
    const uint64_t block = CIntelligentSearchController::kBlockSize;
    session->m_from.nextBlock = pass.U64();
    session->m_from.gptSeen = pass.Bool();
    // A pass over 2500 sectors has 3 blocks, so nextBlock may be 0 to 3; 3 means every block had
    // been examined.
    pass.Check(session->m_from.nextBlock <= (deviceSectors + block - 1) / block);
    const size_t controllers = pass.Count(12, 64);
    if (!pass.ok() || controllers != session->m_controllers.size())
        return refused(damaged);
    for (size_t i = 0; i < controllers; ++i) {
        const uint32_t kind = pass.U32();
        ScanStateReader state = pass.Section();
        if (!pass.ok() || kind != static_cast<uint32_t>(session->m_controllers[i]->GetControllerKind()))
            return refused(damaged);
        std::vector<uint8_t> kept;
        // Each controller's pass state is kept as raw bytes here, in controller order, and is not
        // parsed yet.
        state.Bytes(kept, state.Left());
        session->m_passStates.push_back(std::move(kept));
    }
    if (!pass.AtEnd() || !file.ok())
        return refused(damaged);

    ScanStateReader mapSection = readSection(file, SectionMap);
    // The map text is bounded by kMaxMapBytes, and the map must be the file's last section.
    if (!mapSection.ok() || mapSection.Left() > kMaxMapBytes || !file.ok() || !file.AtEnd())
        return refused(damaged);
    std::vector<uint8_t> mapText;
    mapSection.Bytes(mapText, mapSection.Left());
    // The text is parsed only when a map is passed in; with a null map it is checked for size
    // only.
    if (map && !mapText.empty()) {
        std::string why;
        if (!map->ParseMapfile(std::string_view(reinterpret_cast<const char*>(mapText.data()), mapText.size()),
                               why))
            return refused(damaged + " (" + why + ")");
    }

    // Marks the session as continuing a pass, which ResumeSector reports.
    session->m_resume = true;
    session->m_deviceSection = std::move(checkedDevice);
    return {std::move(session), Status::Ok()};
}

uint64_t ScanSession::ResumeSector() const
{
    // A session that is not resuming starts at sector 0; otherwise the pass point's block times
    // kBlockSize, capped at the device size, as in keepCheckpoint.
    if (!m_resume)
        return 0;
    return std::min<uint64_t>(m_from.nextBlock * CIntelligentSearchController::kBlockSize,
                              m_device.GetSectorCount());
}

} // namespace brv
