#pragma once
// What one carved format brings: its analyser, the types a user can pick for it and the
// codes it stands for. Each analyser file defines one descriptor, kFormat_<x> for
// src/raw/analysers/file_<x>_analyser.cpp; the build lists them all (see src/CMakeLists.txt),
// so a new format is that one file.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "raw/raw_analyser.h"

namespace brv {

// When an analyser is asked about a sector, relative to the others of the list.
enum class AskOrder : uint8_t {
    First,  // a specific form inside another format's container (WebP inside RIFF)
    Normal, // in the order of the selected types
    Last,   // a catch-all (plain text): what is left when no format claims a sector
};

// The groups of the type table, in their stored order.
enum class RawTypeGroup : uint8_t { Multimedia, Graphics, Documents, Archives, Email, Databases };

// One type a user can pick. Rows of a group are shown by ascending rank.
struct RawFileTypeInfo {
    int32_t typeCode;
    uint32_t stringId;
    std::u16string_view description;
    std::u16string_view shortName;
    RawTypeGroup group;
    uint16_t rank;
};

struct FormatDescriptor {
    // The analyser's class name ("FileJPGAnalyser"): how tests and fuzz targets ask for it.
    std::string_view analyser;
    int32_t analyserType;
    // The family the analyser belongs to (which fuzz target exercises it).
    RawTypeGroup family;
    // The rows this format adds to the type table (none for a helper analyser).
    std::span<const RawFileTypeInfo> rows = {};
    // Selected codes that append this analyser; empty: its own analyserType.
    std::span<const int32_t> madeFor = {};
    // Selected codes an analyser of this kind already in the list finds; empty: madeFor.
    std::span<const int32_t> covers = {};
    LeadByteSet leadBytes = LeadByteSet::Any();
    // Appended after the main analysers made for the same code.
    bool companion = false;
    AskOrder ask = AskOrder::Normal;
    std::unique_ptr<IRawFileAnalyser> (*make)() = nullptr;

    bool IsMadeFor(int32_t code) const { return contains(madeFor, code); }
    bool Covers(int32_t code) const { return covers.empty() ? IsMadeFor(code) : contains(covers, code); }

  private:
    bool contains(std::span<const int32_t> codes, int32_t code) const
    {
        if (codes.empty())
            return code == analyserType;
        for (int32_t c : codes)
            if (c == code)
                return true;
        return false;
    }
};

template <class T> std::unique_ptr<IRawFileAnalyser> MakeAnalyserOf()
{
    return std::make_unique<T>();
}

// Every format of this build, as the build collected them (unordered).
std::span<const FormatDescriptor* const> CollectedFormats();

} // namespace brv
