#pragma once
// The one numbering of folders that an unpacking and its undo log share: each
// folder once, named by its parent's number and its last name, numbered in the
// order it was added; folder 0 is the destination itself. The table also keeps
// names that are not folders' (an index's entry names), so that one string holds
// every name a run refers to. Not thread-safe while it grows; a table no longer
// added to may be read by any number of threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ditto {

/// A folder of the table: its parent and last name.
struct TableFolder {
  std::uint32_t parent = 0;
  /// An offset into FolderTable::names(), NUL-terminated.
  std::uint32_t name = 0;
};

class FolderTable {
 public:
  /// What find() gives for a folder the table does not hold.
  static constexpr std::uint32_t kNone = 0xffffffff;

  /// A table holding only folder 0, the destination.
  FolderTable();
  FolderTable(const FolderTable&) = delete;
  FolderTable& operator=(const FolderTable&) = delete;
  FolderTable(FolderTable&& other) noexcept;
  FolderTable& operator=(FolderTable&&) = delete;

  /// The folder `name` inside folder `parent`, added when new. Raises ToolError
  /// when the table cannot number more.
  std::uint32_t add(std::uint32_t parent, std::string_view name);
  /// The folder `name` inside `parent`, or kNone.
  std::uint32_t find(std::uint32_t parent, std::string_view name) const;
  /// Keeps `name` among the table's names; its offset there.
  std::uint32_t appendName(std::string_view name);

  std::size_t size() const { return folders_.size(); }
  const TableFolder& operator[](std::uint32_t folder) const { return folders_[folder]; }
  /// The last name of `folder`; "" for the destination.
  const char* nameOf(std::uint32_t folder) const { return names_.data() + folders_[folder].name; }
  /// Every name kept, each ended by a NUL.
  const std::string& names() const { return names_; }
  /// The path of `folder` relative to the destination; "" for the destination.
  std::string path(std::uint32_t folder) const;
  /// Room for `bytes` bytes of names, taken once.
  void reserveNames(std::size_t bytes) { names_.reserve(bytes); }

 private:
  struct Key {
    std::uint32_t parent;
    std::string_view name;
  };
  struct Hash {
    using is_transparent = void;
    const FolderTable* table;
    std::size_t operator()(const Key& key) const;
    std::size_t operator()(std::uint32_t folder) const;
  };
  struct Equal {
    using is_transparent = void;
    const FolderTable* table;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
    bool operator()(const Key& a, std::uint32_t b) const;
    bool operator()(std::uint32_t a, const Key& b) const { return (*this)(b, a); }
  };
  Key keyOf(std::uint32_t folder) const { return {folders_[folder].parent, nameOf(folder)}; }

  std::vector<TableFolder> folders_;
  std::string names_;
  // Keys are folder numbers; hashing and comparing read their names here.
  std::unordered_set<std::uint32_t, Hash, Equal> set_;
};

}  // namespace ditto
