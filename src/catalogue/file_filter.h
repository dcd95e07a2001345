#pragma once
// Filters that accept or refuse one file by its properties, and the filtered copy of a tree
// they drive.
#include "catalogue/file_node.h"

namespace brv {

class IFileFilter {
  public:
    virtual ~IFileFilter() = default;
    virtual bool Accept(const IFileProperties& properties) const = 0;
};

// Accepts by state: -1 takes every file whose state is known; a mask with any of the bits
// 0x01, 0x02, 0x04 takes the files that are not plain live entries (deleted, lost, RAW folders).
class CFileStateFilter : public IFileFilter {
  public:
    explicit CFileStateFilter(int mask = -1) : m_mask(mask) {}
    bool Accept(const IFileProperties& properties) const override;
    int Mask() const { return m_mask; }

  private:
    int m_mask;
};

// Accepts by attributes: -1 takes every file whose attributes are known; otherwise a file that
// shares one of the attribute bits of the mask (0x40, for instance, takes the encrypted ones).
class CFileAttributeFilter : public IFileFilter {
  public:
    static constexpr uint16_t kBits = AttrReadOnly | AttrHidden | AttrSystem | AttrVolumeLabel | AttrFolder |
                                      AttrArchive | AttrEncrypted | 0x400 | AttrCompressed;

    explicit CFileAttributeFilter(int mask = -1) : m_mask(mask) {}
    bool Accept(const IFileProperties& properties) const override;
    int Mask() const { return m_mask; }
    void SetMask(int mask) { m_mask = mask; }

  private:
    int m_mask;
};

// Moves the files `filter` accepts, with the folders on their paths, into a new tree and frees
// the rest of `source`. Folders that end up empty are dropped, as are files with children. The
// new root carries the source root's name, label, source context and file-system type. Children
// are listed in the reverse of the source's order: a builder that prepends thus gets back the
// order in which it met them.
TreePtr CopyFilteredTree(TreePtr source, const IFileFilter& filter);

} // namespace brv
