/*
 * Numbers each parent-and-name pair once, using a set that stores bare numbers and reads their
 * names back through the table. A folder therefore has to be in the vector before its number
 * enters the set. Folders and names are only appended, so numbers and offsets already given out
 * stay valid.
 */
#include "folder_table.h"

#include <limits>

#include "tool_error.h"

namespace ditto {

// Folder 0 never enters the set, so find() cannot return it.
FolderTable::FolderTable() : set_(16, Hash{this}, Equal{this}) { folders_.push_back({0, appendName("")}); }

// The set's hash and equality point at the table: a moved set is rebuilt with
// functions that point at its new home.
FolderTable::FolderTable(FolderTable&& other) noexcept
    : folders_(std::move(other.folders_)),
      names_(std::move(other.names_)),
      set_(other.set_.bucket_count(), Hash{this}, Equal{this}) {
  for (std::uint32_t folder : other.set_) set_.insert(folder);
  // These numbers would index a vector whose contents have moved away.
  other.set_.clear();
}

std::size_t FolderTable::Hash::operator()(const Key& key) const {
  return std::hash<std::string_view>()(key.name) ^ (key.parent * 0x9e3779b97f4a7c15ull);
}

// Goes through the Key overload so that a number and its key hash alike, which lookup by Key
// depends on.
std::size_t FolderTable::Hash::operator()(std::uint32_t folder) const {
  return (*this)(table->keyOf(folder));
}

bool FolderTable::Equal::operator()(const Key& a, std::uint32_t b) const {
  const Key key = table->keyOf(b);
  return a.parent == key.parent && a.name == key.name;
}

std::uint32_t FolderTable::add(std::uint32_t parent, std::string_view name) {
  if (auto it = set_.find(Key{parent, name}); it != set_.end()) return *it;
  // The highest number given is 0xfffffffe, so kNone never names a folder.
  if (folders_.size() >= kNone) throw ToolError("too many folders");
  const auto number = static_cast<std::uint32_t>(folders_.size());
  folders_.push_back({parent, appendName(name)});
  set_.insert(number);
  return number;
}

std::uint32_t FolderTable::find(std::uint32_t parent, std::string_view name) const {
  auto it = set_.find(Key{parent, name});
  return it == set_.end() ? kNone : *it;
}

std::uint32_t FolderTable::appendName(std::string_view name) {
  // Counts the NUL too: after the constructor's empty name at offset 0, "lib" gets offset 1 and
  // the next name offset 5.
  if (names_.size() > std::numeric_limits<std::uint32_t>::max() - name.size() - 1)
    throw ToolError("too many names");
  const auto at = static_cast<std::uint32_t>(names_.size());
  names_.append(name).push_back('\0');
  return at;
}

std::string FolderTable::path(std::uint32_t folder) const {
  std::vector<std::uint32_t> chain;
  std::size_t length = 0;
  for (std::uint32_t f = folder; f != 0; f = folders_[f].parent) {
    chain.push_back(f);
    length += std::char_traits<char>::length(nameOf(f)) + 1;
  }
  std::string path;
  path.reserve(length);
  // The chain was gathered deepest first, so it is joined backwards.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += nameOf(*it);
  }
  return path;
}

}  // namespace ditto
