#include "config_text.h"

#include <algorithm>
#include <cstring>

namespace quvask {
namespace {

enum class Kind { kBlank, kComment, kSection, kEntry, kBad };

// One line, classified.  Offsets are within the line's content.
struct Line {
  Kind kind = Kind::kBad;
  std::string_view name;  // section name or key
  size_t value_off = 0;   // stored value, blanks stripped
  size_t value_len = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

char Unescape(char c) {
  switch (c) {
    case '\\':
      return '\\';
    case '"':
      return '"';
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    default:
      return '\0';
  }
}

// Length of the quoted value at the start of `s` (s[0] == '"'), up to and
// including its closing quote; npos if unterminated or badly escaped.
size_t QuotedLength(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\' && (++i == s.size() || Unescape(s[i]) == '\0')) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// A stored value, blanks already stripped, is well formed.  (A NUL byte is
// looked for by the callers.)
bool IsValidStored(std::string_view v) {
  return v.empty() || v[0] != '"' || QuotedLength(v) == v.size();
}

// Runs once for every line of every file opened, so it looks at each byte
// as few times as it can.
Line Classify(std::string_view content) {
  Line line;
  const char* s = content.data();
  size_t n = content.size();
  size_t i = 0;
  while (i < n && IsBlank(s[i])) ++i;
  if (i == n) {
    line.kind = Kind::kBlank;
    return line;
  }
  if (s[i] == '#' || s[i] == ';') {
    line.kind = Kind::kComment;
    return line;
  }
  if (s[i] == '[') {
    size_t end = n;
    while (IsBlank(s[end - 1])) --end;
    std::string_view name(s + i + 1, end - i - 1);
    if (name.empty() || name.back() != ']') return line;
    name.remove_suffix(1);
    if (!IsWritableSection(name)) return line;
    line.kind = Kind::kSection;
    line.name = name;
    return line;
  }
  const void* eq = std::memchr(s + i, '=', n - i);
  if (eq == nullptr || eq == s + i) return line;  // no '=', or no key
  size_t key_end = static_cast<const char*>(eq) - s;
  size_t value = key_end + 1;
  while (IsBlank(s[key_end - 1])) --key_end;  // stops at s[i]
  while (value < n && IsBlank(s[value])) ++value;
  size_t value_end = n;
  while (value_end > value && IsBlank(s[value_end - 1])) --value_end;
  if (!IsValidStored(content.substr(value, value_end - value))) return line;
  line.kind = Kind::kEntry;
  line.name = std::string_view(s + i, key_end - i);
  line.value_off = value;
  line.value_len = value_end - value;
  return line;
}

// Calls f(number, begin, content, next) for each line of `text`: `content`
// is the line without its ending, `begin` its offset and `next` the offset
// of the following line.  Stops early when f returns false.
template <typename F>
void ForEachLine(std::string_view text, F f) {
  size_t pos = 0;
  for (size_t number = 1; pos < text.size(); ++number) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    size_t end = nl ? static_cast<const char*>(nl) - text.data() : text.size();
    size_t next = nl ? end + 1 : end;
    if (nl && end > pos && text[end - 1] == '\r') --end;
    if (!f(number, pos, text.substr(pos, end - pos), next)) return;
    pos = next;
  }
}

}  // namespace

std::string EncodeValue(std::string_view text) {
  bool bare = !text.empty() && !IsBlank(text.front()) &&
              !IsBlank(text.back()) && text.front() != '"';
  for (size_t i = 0; bare && i < text.size(); ++i) bare = !IsControl(text[i]);
  if (bare) return std::string(text);

  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

bool DecodeValue(std::string_view stored, std::string* text) {
  if (stored.find('\0') != stored.npos || !IsValidStored(stored)) return false;
  if (stored.empty() || stored[0] != '"') {
    text->assign(stored);
    return true;
  }
  text->clear();
  for (size_t i = 1; i + 1 < stored.size(); ++i) {
    char c = stored[i];
    *text += c == '\\' ? Unescape(stored[++i]) : c;
  }
  return true;
}

bool IsWritableSection(std::string_view name) {
  static constexpr std::string_view kNever("[]\r\n\0", 5);
  return !name.empty() && name.find_first_of(kNever) == name.npos;
}

bool IsWritableKey(std::string_view name) {
  static constexpr std::string_view kNever("=\r\n\0", 4);
  return !name.empty() && !IsBlank(name.front()) && !IsBlank(name.back()) &&
         name.front() != '[' && name.front() != '#' && name.front() != ';' &&
         name.find_first_of(kNever) == name.npos;
}

bool ConfigText::Parse(std::string text, ConfigText* out, size_t* error_line) {
  // A NUL byte is malformed wherever it stands: find it once, up front.
  size_t nul = text.find('\0');
  std::string_view checked = std::string_view(text).substr(0, nul);
  size_t bad = 0;
  std::vector<Block> blocks;
  ForEachLine(checked, [&](size_t number, size_t begin,
                           std::string_view content, size_t next) {
    Line line = Classify(content);
    if (line.kind == Kind::kSection) {
      size_t name_off = begin + (line.name.data() - content.data());
      blocks.push_back({begin, name_off, line.name.size(), next, next});
    } else if (line.kind == Kind::kEntry && !blocks.empty()) {
      blocks.back().last = next;
    } else if (line.kind != Kind::kBlank && line.kind != Kind::kComment) {
      bad = number;
      return false;
    }
    return true;
  });
  if (bad == 0 && nul != std::string::npos) {
    bad = 1 + std::count(text.begin(), text.begin() + nul, '\n');
  }
  if (bad != 0) {
    *error_line = bad;
    return false;
  }
  size_t nl = text.find('\n');
  out->eol_ =
      nl != std::string::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
  out->text_ = std::move(text);
  out->blocks_ = std::move(blocks);
  out->changed_ = false;
  return true;
}

// Where an entry stands, or where it would be added.
struct ConfigText::Location {
  bool found = false;
  size_t value_begin = 0;  // the stored value, if found
  size_t value_len = 0;
  size_t block = 0;  // the block that holds it, or the section's last
  bool section_found = false;
};

std::string_view ConfigText::Name(const Block& b) const {
  return std::string_view(text_).substr(b.name_off, b.name_len);
}

ConfigText::Location ConfigText::Find(std::string_view section,
                                      std::string_view key) const {
  Location loc;
  for (size_t i = 0; i < blocks_.size() && !loc.found; ++i) {
    const Block& b = blocks_[i];
    if (Name(b) != section) continue;
    loc.section_found = true;
    loc.block = i;
    size_t end = i + 1 < blocks_.size() ? blocks_[i + 1].header : text_.size();
    std::string_view body =
        std::string_view(text_).substr(b.body, end - b.body);
    ForEachLine(body,
                [&](size_t, size_t begin, std::string_view content, size_t) {
                  Line line = Classify(content);
                  if (line.kind != Kind::kEntry || line.name != key)
                    return true;
                  loc.found = true;
                  loc.value_begin = b.body + begin + line.value_off;
                  loc.value_len = line.value_len;
                  return false;
                });
  }
  return loc;
}

void ConfigText::Splice(size_t block, size_t at, size_t len,
                        std::string_view with) {
  text_.replace(at, len, with);
  size_t grown = with.size() - len;  // wraps when shrinking; adds back right
  blocks_[block].last += grown;
  for (size_t i = block + 1; i < blocks_.size(); ++i) {
    blocks_[i].header += grown;
    blocks_[i].name_off += grown;
    blocks_[i].body += grown;
    blocks_[i].last += grown;
  }
  changed_ = true;
}

bool ConfigText::Get(std::string_view section, std::string_view key,
                     std::string* value) const {
  Location loc = Find(section, key);
  return loc.found && DecodeValue(std::string_view(text_).substr(
                                      loc.value_begin, loc.value_len),
                                  value);
}

bool ConfigText::Put(std::string_view section, std::string_view key,
                     std::string_view stored) {
  bool blank_ends =
      !stored.empty() && (IsBlank(stored.front()) || IsBlank(stored.back()));
  if (blank_ends ||
      stored.find_first_of(std::string_view("\r\n\0", 3)) != stored.npos ||
      !IsValidStored(stored) || !IsWritableSection(section) ||
      !IsWritableKey(key)) {
    return false;
  }
  Location loc = Find(section, key);
  if (loc.found) {
    if (text_.compare(loc.value_begin, loc.value_len, stored) != 0) {
      Splice(loc.block, loc.value_begin, loc.value_len, stored);
    }
    return true;
  }

  std::string entry;
  entry.append(key).append(" = ").append(stored).append(eol_);
  size_t at = loc.section_found ? blocks_[loc.block].last : text_.size();
  // The line before the addition may be the last one, without an ending.
  std::string added = at > 0 && text_[at - 1] != '\n' ? eol_ : "";
  if (loc.section_found) {
    Splice(loc.block, at, 0, added + entry);
    return true;
  }
  if (!blocks_.empty() && blocks_.back().last == at) {
    blocks_.back().last += added.size();
  }
  if (!text_.empty()) added += eol_;
  Block b;
  b.header = at + added.size();
  b.name_off = b.header + 1;
  b.name_len = section.size();
  added.append("[").append(section).append("]").append(eol_);
  b.body = at + added.size();
  added += entry;
  b.last = at + added.size();
  text_ += added;
  blocks_.push_back(b);
  changed_ = true;
  return true;
}

}  // namespace quvask
