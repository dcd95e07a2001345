#pragma once
// Files recognised by their content during a scan, keyed by start sector.
#include <cstdint>
#include <map>
#include <memory>

namespace brv {

class IRawFileAnalyser;

// One hit. Allocated by the RAW controller, owned by the RawFileSet once inserted.
struct RawFileRecord {
    static constexpr int32_t kNoAnalyser = 0xFFFF;

    uint64_t startSector = 0; // absolute on the scanned device
    uint64_t length = 0;      // bytes; 0 until known
    int32_t fileType = 0;     // type code set by the analyser
    int32_t analyserType = kNoAnalyser;
    IRawFileAnalyser* analyser = nullptr; // not owned

    void SetFileType(int32_t type) { fileType = type; }
    void SetLength(uint64_t bytes) { length = bytes; }
};

// Ordered by start sector, ascending; one record per start sector.
class RawFileSet {
  public:
    using Map = std::map<uint64_t, std::unique_ptr<RawFileRecord>>;

    class SetIterator {
      public:
        explicit SetIterator(const RawFileSet& set) : m_map(&set.m_records), m_it(set.m_records.begin()) {}
        void First() { m_it = m_map->begin(); }
        void Next()
        {
            if (m_it != m_map->end())
                ++m_it;
        }
        bool IsDone() const { return m_it == m_map->end(); }
        RawFileRecord* CurrentItem() const { return IsDone() ? nullptr : m_it->second.get(); }

      private:
        const Map* m_map;
        Map::const_iterator m_it;
    };

    // Takes ownership. False (and the record is freed) when the start sector is taken already.
    bool Insert(std::unique_ptr<RawFileRecord> record);
    RawFileRecord* FindByStartSector(uint64_t sector) const;
    size_t Size() const { return m_records.size(); }
    bool Empty() const { return m_records.empty(); }
    void Clear() { m_records.clear(); }

    Map::const_iterator begin() const { return m_records.begin(); }
    Map::const_iterator end() const { return m_records.end(); }

  private:
    Map m_records;
};

} // namespace brv
