/*
 * Loads the speech-enhancement model from a gzip-compressed tar linked into the program: the bytes
 * between two linker symbols are inflated whole into memory, the tar's 512-byte headers are walked
 * in order, and the encoder, the two decoders and an INI configuration are kept by entry name. The
 * INI reader stores key-value pairs per section, and the number parsers turn its text values into
 * typed values, reporting failures as error strings. A malformed archive gives an error, while a
 * non-UTF-8 path or version text stops the process.
 */
#include "speech_enhancer/archive.hpp"

#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"

extern "C" const uint8_t jorv_dfn3_archive_begin[];
extern "C" const uint8_t jorv_dfn3_archive_end[];

namespace enhancer {

using base::Err;
using base::Level;
using base::Result;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The archive is at most a few tens of megabytes; anything that inflates beyond this is refused.
constexpr size_t kMaxInflated = size_t{256} << 20;

bool gunzip(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect a gzip wrapper rather than a raw zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  uint8_t buf[32 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (out.size() > kMaxInflated) break;
    // Z_OK with all input consumed yet output room left means inflate wants bytes that do not
    // exist; without this break the loop would never end.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated stream
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Octal (or GNU base-256) number field of a tar header.
bool tar_number(const uint8_t* p, size_t len, uint64_t& out) {
  out = 0;
  // High bit set marks the base-256 form: the remaining bytes are big-endian and the rest of the
  // first byte must be zero. Refusing once any of the top 8 bits is set keeps the next shift from
  // losing bits.
  if (p[0] & 0x80) {
    for (size_t k = 1; k < len; ++k) {
      if (out >> 55) return false;
      out = (out << 8) | p[k];
    }
    return (p[0] & 0x7f) == 0;
  }
  // Octal form: leading spaces and NULs are skipped, then digits are read, so "0000644\0" gives
  // 420; only spaces and NULs may follow the digits.
  size_t k = 0;
  while (k < len && (p[k] == ' ' || p[k] == 0)) ++k;
  bool any = false;
  for (; k < len && p[k] >= '0' && p[k] <= '7'; ++k) {
    if (out >> 60) return false;
    out = out * 8 + (p[k] - '0');
    any = true;
  }
  for (; k < len; ++k)
    if (p[k] != ' ' && p[k] != 0) return false;
  return any || true;
}

// Tar name fields are NUL-terminated only when shorter than the field, so the copy stops at the
// first NUL or at len.
std::string cstr(const uint8_t* p, size_t len) {
  size_t n = 0;
  while (n < len && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

std::optional<Ini> Ini::parse(std::string_view text) {
  Ini ini;
  std::string section;
  // The unnamed section exists from the start and holds keys that come before any header, so
  // get("", key) finds them.
  ini.sections_[section];
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // A header lacking its closing bracket, like a line without '=', rejects the whole text;
      // "[]" names the empty section, and a repeated section name adds to the earlier one.
      if (line.back() != ']') return std::nullopt;
      section = std::string(trim(line.substr(1, line.size() - 2)));
      ini.sections_[section];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Key and value are trimmed around the first '='; a key given twice keeps the later value.
    ini.sections_[section][std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return ini;
}

std::optional<std::string> Ini::get(const std::string& section, const std::string& key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

Result<uint64_t, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return Err{std::string("cannot parse integer from empty string")};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Err{std::string("invalid digit found in string")};
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err{std::string("invalid digit found in string")};
    // Checked before multiplying: with v = 1844674407370955161 the next digit may be at most 5,
    // since (UINT64_MAX - 6) / 10 rounds down below v.
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10)
      return Err{std::string("number too large to fit in target type")};
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

Result<int32_t, std::string> parse_i32(std::string_view text) {
  if (text.empty()) return Err{std::string("cannot parse integer from empty string")};
  bool neg = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '-' || text.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Err{std::string("invalid digit found in string")};
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err{std::string("invalid digit found in string")};
    v = v * 10 + (c - '0');
    // Accumulating in int64 up to INT32_MAX + 1 lets "-2147483648" through and negates to fit;
    // "2147483648" also passes here but is refused once the sign is applied.
    if (v > int64_t{INT32_MAX} + 1)
      return Err{std::string(neg ? "number too small to fit in target type" : "number too large to fit in target type")};
  }
  if (neg) v = -v;
  if (v > INT32_MAX) return Err{std::string("number too large to fit in target type")};
  return static_cast<int32_t>(v);
}

Result<float, std::string> parse_float(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  float v = 0;
  std::string lower(t);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Infinity and NaN spellings are matched case-insensitively, after one leading '+' has been
  // removed.
  if (lower == "inf" || lower == "infinity" || lower == "-inf" || lower == "-infinity" || lower == "nan") {
    float inf = std::numeric_limits<float>::infinity();
    return lower == "nan" ? std::numeric_limits<float>::quiet_NaN() : lower[0] == '-' ? -inf : inf;
  }
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (t.empty() || r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size())
    return Err{std::string("invalid float literal")};
  // On out-of-range from_chars leaves v untouched, so the value is recomputed with strtod.
  if (r.ec == std::errc::result_out_of_range) {  // overflow gives infinity, underflow zero
    double d = std::strtod(std::string(t).c_str(), nullptr);
    return static_cast<float>(d);
  }
  return v;
}

std::span<const uint8_t> embedded_archive() {
  return std::span<const uint8_t>(jorv_dfn3_archive_begin,
                                  static_cast<size_t>(jorv_dfn3_archive_end - jorv_dfn3_archive_begin));
}

DfArchive DfArchive::load_embedded() {
  base::log(kLogTarget, Level::Debug, "Loading model DeepFilterNet3_onnx.tar.gz");
  auto r = read_targz(embedded_archive());
  // A failure to read the embedded copy stops the process; read_targz itself returns errors.
  if (!r.ok()) base::panic("Could not load model config");
  return std::move(r).value();
}

Result<DfArchive, std::string> DfArchive::read_targz(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> tar;
  if (!gunzip(bytes, tar) || tar.size() < 512) return Err{std::string("Could not extract models from tar file.")};
  DfArchive archive;
  size_t pos = 0;
  std::string long_name;
  while (pos < tar.size()) {
    if (tar.size() - pos < 512) return Err{std::string("Could not open model tar entry.")};
    const uint8_t* h = tar.data() + pos;
    bool zero = std::all_of(h, h + 512, [](uint8_t b) { return b == 0; });
    if (zero) break;  // end of archive
    uint64_t checksum = 0, stored = 0;
    // The checksum is the byte sum of the header with its own 8-byte field counted as spaces, as
    // the tar format defines.
    for (size_t k = 0; k < 512; ++k) checksum += (k >= 148 && k < 156) ? ' ' : h[k];
    uint64_t size = 0;
    if (!tar_number(h + 148, 8, stored) || stored != checksum || !tar_number(h + 124, 12, size))
      return Err{std::string("Could not open model tar entry.")};
    pos += 512;
    char type = static_cast<char>(h[156]);
    std::string path = cstr(h, 100);
    if (std::memcmp(h + 257, "ustar\0", 6) == 0) {  // POSIX prefix field
      std::string prefix = cstr(h + 345, 155);
      if (!prefix.empty()) path = prefix + "/" + path;
    }
    // A GNU 'L' entry read just before overrides the name and any prefix, and applies to this one
    // entry only.
    if (!long_name.empty()) {
      path = long_name;
      long_name.clear();
    }
    // Comparing with the remaining length avoids overflow in pos + size, and keeps the rounding
    // below in range.
    if (size > tar.size() - pos) return Err{std::string("failed to fill whole buffer")};
    std::span<const uint8_t> data(tar.data() + pos, static_cast<size_t>(size));
    // Data fills whole 512-byte blocks, so a 1000-byte entry advances pos by 1024; the clamp keeps
    // pos in bounds when the final block is short.
    pos += static_cast<size_t>((size + 511) / 512 * 512);
    if (pos > tar.size()) pos = tar.size();
    if (type == 'L') {  // GNU long name of the next entry
      long_name = cstr(data.data(), data.size());
      continue;
    }
    if (!base::is_utf8(path)) base::panic("model tar entry path is not valid text");
    bool regular = type == '0' || type == '\0';
    auto take = [&](std::vector<uint8_t>& into) { into.assign(data.begin(), data.end()); };
    // Either .onnx or .opl is taken for each model part; is_opl follows only the encoder's entry,
    // and a later matching entry replaces an earlier one.
    if (regular && (path == "enc.onnx" || path == "enc.opl")) {
      take(archive.enc);
      archive.is_opl = path == "enc.opl";
    } else if (regular && (path == "erb_dec.onnx" || path == "erb_dec.opl")) {
      take(archive.erb_dec);
    } else if (regular && (path == "df_dec.onnx" || path == "df_dec.opl")) {
      take(archive.df_dec);
    } else if (regular && path == "config.ini") {
      auto ini = Ini::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      if (!ini) return Err{std::string("Could not load config from tar file.")};
      archive.config = std::move(*ini);
    } else if (regular && path == "version.txt") {
      std::string text(reinterpret_cast<const char*>(data.data()), data.size());
      if (!base::is_utf8(text)) base::panic("Could not read version.txt");
      base::log(kLogTarget, Level::Info, "Loading model with id: " + text);
    } else {
      // Directories, links and any other non-regular entries end here too, even under a model
      // name.
      base::log(kLogTarget, Level::Warn, "Found non-matching item in model tar file: " + path);
    }
  }
  return archive;
}

}  // namespace enhancer
