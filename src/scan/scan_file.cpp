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

constexpr uint8_t kMagic[8] = {'B', 'R', 'V', 'S', 'C', 'A', 'N', 0};
// Version 3 ends with the SHA-256 of its sections; version 2 files, without it, still load.
constexpr uint32_t kVersion = 3;
constexpr uint32_t kOldestVersion = 2;
constexpr size_t kHeaderBytes = sizeof kMagic + 4;
constexpr size_t kChecksumBytes = 32;
// The digest covers the first 64 KiB: boot sectors and partition tables, what a device
// swapped for another differs in first.
constexpr uint64_t kFingerprintSectors = 128;
constexpr std::string_view kAnotherDevice = "the scan file was made from another device";
// Type codes are small; anything past this is not one.
constexpr uint64_t kMaxTypeCodes = 4096;

enum SectionTag : uint32_t {
    SectionDevice = 1,
    SectionSettings = 2,
    SectionStatistics = 3,
    SectionRawFiles = 4,
    SectionControllers = 5,
    SectionOrder = 6,
};

struct Fingerprint {
    uint64_t sectors = 0;
    uint64_t hashed = 0; // sectors the digest covers
    std::array<uint8_t, 32> digest{};
};

// Unreadable sectors count as zeros, as the scan reads them.
bool fingerprintOf(IStorageDev& device, Fingerprint& out)
{
    out.sectors = device.GetSectorCount();
    out.hashed = std::min(out.sectors, kFingerprintSectors);
    std::vector<uint8_t> buf(static_cast<size_t>(out.hashed) * kSectorSize, 0);
    if (out.hashed && !device.ReadSectors(buf.data(), 0, out.hashed)) {
        for (uint64_t s = 0; s < out.hashed; ++s)
            if (!device.ReadSectors(buf.data() + s * kSectorSize, s, 1))
                std::memset(buf.data() + s * kSectorSize, 0, kSectorSize);
    }
    unsigned int size = 0;
    return EVP_Digest(buf.data(), buf.size(), out.digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == out.digest.size();
}

bool sectionsDigest(ByteSpan sections, uint8_t* out)
{
    unsigned int size = 0;
    return EVP_Digest(sections.data(), sections.size(), out, &size, EVP_sha256(), nullptr) == 1 &&
           size == kChecksumBytes;
}

void writeSection(ScanStateWriter& file, uint32_t tag, const ScanStateWriter& body)
{
    file.U32(tag);
    file.Section(body);
}

ScanStateReader readSection(ScanStateReader& file, uint32_t tag)
{
    const uint32_t got = file.U32();
    file.Check(got == tag);
    return file.Section();
}

void writeSettings(ScanStateWriter& out, const SearchSettings& s)
{
    for (bool b : {s.useFoundBootSectors, s.checkEntryDates, s.checkEntryTimes, s.useFirstFAT, s.useSecondFAT,
                   s.useBitmapSize, s.deletedFilesSkipUsedClusters, s.groupRecordsByMft, s.onlyRecordsInMft,
                   s.rawEnabled, s.rawOnly})
        out.Bool(b);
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
    const size_t n = in.Count(4, kMaxTypeCodes);
    for (size_t i = 0; i < n && in.ok(); ++i) {
        const int32_t t = static_cast<int32_t>(in.U32());
        in.Check(t >= 0 && static_cast<uint64_t>(t) < kMaxTypeCodes);
        s.enabledTypes.push_back(t);
    }
    return s;
}

} // namespace

bool SealScanFile(std::vector<uint8_t>& bytes)
{
    if (bytes.size() < kHeaderBytes + kChecksumBytes ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 || le32(bytes, sizeof kMagic) != kVersion)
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
    if (!m_complete)
        return Status::Failed("only a finished scan can be saved");
    Fingerprint print;
    if (!fingerprintOf(m_device, print))
        return Status::Failed("cannot take the device's fingerprint");

    ScanStateWriter file;
    file.Bytes(ByteSpan(kMagic, sizeof kMagic));
    file.U32(kVersion);

    ScanStateWriter device;
    device.U64(print.sectors);
    device.U64(print.hashed);
    device.Bytes(print.digest);
    writeSection(file, SectionDevice, device);

    ScanStateWriter settings;
    writeSettings(settings, m_settings);
    writeSection(file, SectionSettings, settings);

    ScanStateWriter stats;
    for (size_t i = 0; i < ScanStatistics::Count; ++i)
        stats.U64(m_statistics[i]);
    stats.U64(m_statistics.unreadableSectors);
    writeSection(file, SectionStatistics, stats);

    ScanStateWriter raw;
    raw.U64(m_rawFiles.Size());
    for (const auto& [sector, r] : m_rawFiles) {
        raw.U64(r->startSector);
        raw.U64(r->length);
        raw.U32(static_cast<uint32_t>(r->fileType));
        raw.U32(static_cast<uint32_t>(r->analyserType));
    }
    writeSection(file, SectionRawFiles, raw);

    ScanStateWriter controllers;
    controllers.U64(m_controllers.size());
    for (size_t i = 0; i < m_controllers.size(); ++i) {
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

    ScanStateWriter order;
    order.U64(m_owners.size());
    for (size_t o : m_owners)
        order.U32(static_cast<uint32_t>(o));
    writeSection(file, SectionOrder, order);

    std::array<uint8_t, kChecksumBytes> checksum{};
    if (!sectionsDigest(ByteSpan(file.Data()).subspan(kHeaderBytes), checksum.data()))
        return Status::Failed("cannot take the scan file's checksum");
    file.Bytes(checksum);

    // Written beside the target and renamed over it: a crash leaves the old file or none.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return Status::Failed("cannot create '" + temp + "': " + std::strerror(errno));
    const std::vector<uint8_t>& bytes = file.Data();
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(ok ? errno : writeErrno);
        ::unlink(temp.c_str());
        return Status::Failed("cannot write '" + path + "': " + why);
    }
    return Status::Ok();
}

Outcome<std::unique_ptr<ScanSession>> ScanSession::LoadScan(IStorageDev& device, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {nullptr, Status::Failed("cannot open the scan file '" + path + "'")};
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return {nullptr, Status::Failed("cannot read the scan file '" + path + "'")};
    return LoadScanBytes(device, bytes);
}

Outcome<std::unique_ptr<ScanSession>> ScanSession::LoadScanBytes(IStorageDev& device, ByteSpan bytes)
{
    auto refused = [](const std::string& why) -> Outcome<std::unique_ptr<ScanSession>> {
        return {nullptr, Status::Failed(why)};
    };
    const std::string damaged = "the scan file is damaged or incomplete";
    if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return refused("not a scan file");
    const uint32_t version = le32(bytes, sizeof kMagic);
    if (version < kOldestVersion || version > kVersion)
        return refused("scan file version " + std::to_string(version) +
                       " is not supported (this program reads " + std::to_string(kOldestVersion) + " to " +
                       std::to_string(kVersion) + ")");
    ByteSpan sections = bytes.subspan(kHeaderBytes);
    if (version >= 3) {
        // A damaged file is refused before any of it is believed: a flipped bit in a count or
        // a sector number would otherwise read as a plausible value.
        std::array<uint8_t, kChecksumBytes> digest{};
        if (sections.size() < kChecksumBytes)
            return refused(damaged);
        sections = sections.first(sections.size() - kChecksumBytes);
        if (!sectionsDigest(sections, digest.data()) ||
            std::memcmp(digest.data(), bytes.data() + bytes.size() - kChecksumBytes, kChecksumBytes) != 0)
            return refused(damaged + " (its checksum does not match)");
    }

    const uint64_t deviceSectors = device.GetSectorCount();
    ScanStateReader file(sections, deviceSectors);

    ScanStateReader dev = readSection(file, SectionDevice);
    Fingerprint saved;
    saved.sectors = dev.U64();
    saved.hashed = dev.U64();
    std::vector<uint8_t> digest;
    dev.Bytes(digest, saved.digest.size());
    if (!dev.ok() || !dev.AtEnd() || !file.ok())
        return refused(damaged);
    Fingerprint actual;
    if (!fingerprintOf(device, actual))
        return refused("cannot take the device's fingerprint");
    if (saved.sectors != actual.sectors || saved.hashed != actual.hashed ||
        !std::equal(digest.begin(), digest.end(), actual.digest.begin()))
        return refused(std::string(kAnotherDevice) + " (size " + std::to_string(saved.sectors) +
                       " sectors, this one " + std::to_string(actual.sectors) +
                       ", or its first sectors differ)");

    ScanStateReader set = readSection(file, SectionSettings);
    SearchSettings settings = readSettings(set);
    if (!set.ok() || !set.AtEnd() || !file.ok())
        return refused(damaged);

    auto session = std::make_unique<ScanSession>(device, std::move(settings));

    ScanStateReader stats = readSection(file, SectionStatistics);
    for (size_t i = 0; i < ScanStatistics::Count; ++i)
        session->m_statistics[i] = stats.U64();
    session->m_statistics.unreadableSectors = stats.U64();
    stats.Check(session->m_statistics.unreadableSectors <= deviceSectors);
    if (!stats.ok() || !stats.AtEnd())
        return refused(damaged);

    ScanStateReader raw = readSection(file, SectionRawFiles);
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
        raw.Check(r->fileType >= 0 && static_cast<uint64_t>(r->fileType) < kMaxTypeCodes &&
                  (r->analyserType == RawFileRecord::kNoAnalyser ||
                   (r->analyserType >= 0 && static_cast<uint64_t>(r->analyserType) < kMaxTypeCodes)));
        previous = r->startSector;
        if (raw.ok())
            session->m_rawFiles.Insert(std::move(r));
    }
    if (!raw.ok() || !raw.AtEnd() || !file.ok())
        return refused(damaged);

    ScanStateReader ctl = readSection(file, SectionControllers);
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
    const size_t n = order.Count(4, total);
    if (!order.ok() || n != total)
        return refused(damaged);
    std::vector<size_t> next(controllerCount, 0);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t o = order.U32();
        if (!order.ok() || o >= controllerCount || next[o] >= found[o].size())
            return refused(damaged);
        session->m_candidates.push_back(std::move(found[o][next[o]++]));
        session->m_owners.push_back(o);
    }
    if (!order.AtEnd() || !file.ok() || !file.AtEnd())
        return refused(damaged);

    session->m_ran = true;
    session->m_complete = true;
    return {std::move(session), Status::Ok()};
}

} // namespace brv
