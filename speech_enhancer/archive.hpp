// The enhancer's model archive: a gzip'd tar holding the three networks and their INI configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace enhancer {

// Log target of every enhancer event.
inline constexpr std::string_view kLogTarget = "speech_enhancer";

// INI text: [section] headers and key = value lines. Keys before the first header belong to section "".
class Ini {
 public:
  static std::optional<Ini> parse(std::string_view text);
  bool has_section(const std::string& section) const { return sections_.count(section) != 0; }
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  void set(const std::string& section, const std::string& key, std::string value) { sections_[section][key] = std::move(value); }
  void remove_section(const std::string& section) { sections_.erase(section); }

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

// Number parsing of configuration values; errors carry the parser's own text.
base::Result<uint64_t, std::string> parse_unsigned(std::string_view text);
base::Result<int32_t, std::string> parse_i32(std::string_view text);
base::Result<float, std::string> parse_float(std::string_view text);

struct DfArchive {
  Ini config;
  std::vector<uint8_t> enc;
  std::vector<uint8_t> erb_dec;
  std::vector<uint8_t> df_dec;
  bool is_opl = false;

  // The archive compiled into the module; a broken one is a broken invariant.
  static DfArchive load_embedded();
  static base::Result<DfArchive, std::string> read_targz(std::span<const uint8_t> bytes);
};

// The embedded archive's bytes.
std::span<const uint8_t> embedded_archive();

}  // namespace enhancer
