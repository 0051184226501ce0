/*
 * Writes a zip archive front to back: local headers with their data, then the central directory,
 * then the end records. Header values come from an entry's overrides where given and from its data
 * otherwise, so records can be made to disagree. A running offset that leaves out the stub ties
 * the parts together, since the later records point back by it.
 */
#include "support/zip_builder.h"

#include <array>
#include <fstream>
#include <stdexcept>

namespace lumafen::test {
namespace {

// Table-driven CRC-32 with reflected bits; the table is built on the first call. Empty input gives
// 0, and "123456789" gives 0xcbf43926.
std::uint32_t crc32(const std::string& data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Appends integers in little-endian order, whatever the host's, and drops bits beyond the width:
// u16(0x12345) writes the bytes 45 23.
struct Bytes {
  std::string text;
  Bytes& u8(std::uint64_t v) { return put(v, 1); }
  Bytes& u16(std::uint64_t v) { return put(v, 2); }
  Bytes& u32(std::uint64_t v) { return put(v, 4); }
  Bytes& u64(std::uint64_t v) { return put(v, 8); }
  Bytes& raw(const std::string& s) { text += s; return *this; }
  Bytes& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) text += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
};

constexpr std::uint64_t kWide = 0xffffffff;

}  // namespace

std::string unicodePathField(std::uint32_t nameCrc, const std::string& unicodeName) {
  Bytes field;
  // The declared size covers one version byte, four CRC bytes and the name, so a two-byte name
  // gives 7.
  field.u16(0x7075).u16(5 + unicodeName.size()).u8(1).u32(nameCrc).raw(unicodeName);
  return field.text;
}

std::uint32_t crc32Of(const std::string& bytes) { return crc32(bytes); }

void writeBuiltZip(const std::filesystem::path& file, const BuiltZip& zip) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << zip.stub;
  std::uint64_t at = 0;  // offsets as the archive counts them, without the stub
  auto emit = [&](const std::string& bytes) {
    out << bytes;
    at += bytes.size();
  };
  std::vector<std::uint64_t> offsets;
  for (const BuiltEntry& e : zip.entries) {
    if (e.sharesHeaderOf) {
      // offsets holds just the entries before this one, so at() throws if the index names this
      // entry or a later one.
      offsets.push_back(offsets.at(*e.sharesHeaderOf));
      continue;
    }
    if (e.holeBefore) {
      // With a 10-byte stub, at 100 and a hole of 50, the header is recorded at 150 but written at
      // file position 160.
      at += e.holeBefore;
      out.seekp(static_cast<std::streamoff>(zip.stub.size() + at));
    }
    offsets.push_back(at);
    const std::uint64_t compressed = e.data.size() + e.declaredBeyond;
    const std::uint64_t size = e.declaredSize.value_or(e.data.size());
    const std::uint32_t crc = e.crc.value_or(crc32(e.data));
    const bool wide = e.zip64 || compressed >= kWide || size >= kWide;
    Bytes local;
    const bool flagged = e.descriptor || e.descriptorLeftOut;
    const std::string& localExtra = e.localExtra.value_or(e.extra);
    local.u32(0x04034b50).u16(wide ? 45 : 20).u16(flagged ? 8 : 0)
        .u16(e.localMethod.value_or(e.method)).u16(0x3c00).u16(0x52a6)
        .u32(flagged ? 0 : crc)
        .u32(flagged ? 0 : wide ? kWide : compressed)
        .u32(flagged ? 0 : wide ? kWide : size);
    const std::string name = e.localName.value_or(e.name);
    local.u16(name.size()).u16((wide ? 20 : 0) + localExtra.size()).raw(name);
    if (wide) local.u16(1).u16(16).u64(size).u64(compressed);
    local.raw(localExtra).raw(e.data);
    if (e.descriptor) local.u32(0x08074b50).u32(crc).u32(compressed).u32(size);
    emit(local.text);
  }
  const std::uint64_t directoryOffset = at;
  Bytes central;
  for (std::size_t k = 0; k < zip.entries.size(); ++k) {
    const std::size_t i = zip.directoryReversed ? zip.entries.size() - 1 - k : k;
    const BuiltEntry& e = zip.entries[i];
    const std::uint64_t compressed = e.data.size() + e.declaredBeyond;
    const std::uint64_t size = e.declaredSize.value_or(e.data.size());
    // Unlike the local header, this record also holds an offset, so an entry past 4 GiB needs
    // zip64 here even when it is small.
    const bool wide = e.zip64 || compressed >= kWide || size >= kWide || offsets[i] >= kWide;
    // The 3 marks the entry as made on Unix, so readers take the mode from the top 16 bits of the
    // attributes: 0100644 becomes 0x81a40000.
    central.u32(0x02014b50).u16(3 << 8 | 45).u16(wide ? 45 : 20).u16(e.descriptor || e.descriptorLeftOut ? 8 : 0)
        .u16(e.method).u16(0x3c00).u16(0x52a6).u32(e.crc.value_or(crc32(e.data)))
        .u32(wide ? kWide : compressed).u32(wide ? kWide : size)
        .u16(e.name.size()).u16((wide ? 28 : 0) + e.extra.size()).u16(0).u16(0).u16(0)
        .u32(static_cast<std::uint64_t>(e.mode) << 16).u32(wide ? kWide : offsets[i]).raw(e.name);
    if (wide) central.u16(1).u16(24).u64(size).u64(compressed).u64(offsets[i]);
    central.raw(e.extra);
  }
  emit(central.text);
  const std::uint64_t count = zip.entries.size(), size = central.text.size();
  const bool zip64 = zip.zip64End || count >= 0xffff || directoryOffset >= kWide;
  Bytes end;
  if (zip64) {
    const std::uint64_t recordOffset = at;
    // 44 is the record's 56 bytes less the 12 of its signature and size field.
    end.u32(0x06064b50).u64(44).u16(3 << 8 | 45).u16(45).u32(0).u32(0).u64(count).u64(count)
        .u64(size).u64(directoryOffset);
    end.u32(0x07064b50).u32(0).u64(recordOffset).u32(1);
    end.u32(0x06054b50).u16(0xffff).u16(0xffff).u16(0xffff).u16(0xffff).u32(kWide).u32(kWide).u16(0);
  } else {
    end.u32(0x06054b50).u16(0).u16(0).u16(count).u16(count).u32(size).u32(directoryOffset).u16(0);
  }
  emit(end.text);
  out << zip.padding;
  // One check covers the whole run, because the stream keeps its failed state from opening or an
  // earlier write.
  if (!out.flush()) throw std::runtime_error("can't write " + file.string());
}

}  // namespace lumafen::test
