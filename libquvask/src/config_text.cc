#include "config_text.h"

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

size_t LeadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

std::string_view Trim(std::string_view s) {
  s.remove_prefix(LeadingBlanks(s));
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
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

// A stored value, blanks already stripped, is well formed.
bool IsValidStored(std::string_view v) {
  if (v.find('\0') != std::string_view::npos) return false;
  return v.empty() || v[0] != '"' || QuotedLength(v) == v.size();
}

Line Classify(std::string_view content) {
  Line line;
  std::string_view t = Trim(content);
  if (t.empty()) {
    line.kind = Kind::kBlank;
  } else if (t[0] == '#' || t[0] == ';') {
    line.kind = Kind::kComment;
  } else if (t[0] == '[') {
    std::string_view name = t.substr(1, t.size() - 1);
    if (name.empty() || name.back() != ']') return line;
    name.remove_suffix(1);
    if (!IsWritableSection(name)) return line;
    line.kind = Kind::kSection;
    line.name = name;
  } else {
    size_t eq = content.find('=');
    if (eq == std::string_view::npos) return line;
    std::string_view key = Trim(content.substr(0, eq));
    std::string_view rest = content.substr(eq + 1);
    std::string_view value = Trim(rest);
    if (key.empty() || !IsValidStored(value)) return line;
    line.kind = Kind::kEntry;
    line.name = key;
    line.value_off = eq + 1 + LeadingBlanks(rest);
    line.value_len = value.size();
  }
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
  if (!IsValidStored(stored)) return false;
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
  size_t bad = 0;
  bool in_section = false;
  ForEachLine(
      text, [&](size_t number, size_t, std::string_view content, size_t) {
        Line line = Classify(content);
        if (line.kind == Kind::kBad || content.find('\0') != content.npos ||
            (line.kind == Kind::kEntry && !in_section)) {
          bad = number;
          return false;
        }
        in_section = in_section || line.kind == Kind::kSection;
        return true;
      });
  if (bad != 0) {
    *error_line = bad;
    return false;
  }
  size_t nl = text.find('\n');
  out->eol_ =
      nl != std::string::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
  out->text_ = std::move(text);
  out->changed_ = false;
  return true;
}

// Where an entry stands, or where it would be added.
struct ConfigText::Location {
  bool found = false;
  size_t value_begin = 0;  // the stored value, if found
  size_t value_len = 0;
  bool section_found = false;
  size_t section_end = 0;  // just past the section's last header or entry
};

ConfigText::Location ConfigText::Find(std::string_view section,
                                      std::string_view key) const {
  Location loc;
  bool in_section = false;
  ForEachLine(text_,
              [&](size_t, size_t begin, std::string_view content, size_t next) {
                Line line = Classify(content);
                if (line.kind == Kind::kSection) {
                  in_section = line.name == section;
                } else if (line.kind != Kind::kEntry || !in_section) {
                  return true;
                } else if (line.name == key) {
                  loc.found = true;
                  loc.value_begin = begin + line.value_off;
                  loc.value_len = line.value_len;
                  return false;
                }
                if (in_section) {
                  loc.section_found = true;
                  loc.section_end = next;
                }
                return true;
              });
  return loc;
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
  if (stored != Trim(stored) || stored.find_first_of("\r\n") != stored.npos ||
      !IsValidStored(stored) || !IsWritableSection(section) ||
      !IsWritableKey(key)) {
    return false;
  }
  Location loc = Find(section, key);
  if (loc.found) {
    if (text_.compare(loc.value_begin, loc.value_len, stored) != 0) {
      text_.replace(loc.value_begin, loc.value_len, stored);
      changed_ = true;
    }
    return true;
  }

  std::string entry;
  entry.append(key).append(" = ").append(stored).append(eol_);
  size_t at = loc.section_found ? loc.section_end : text_.size();
  // The line before the addition may be the last one, without an ending.
  std::string added = at > 0 && text_[at - 1] != '\n' ? eol_ : "";
  if (!loc.section_found) {
    if (!text_.empty()) added += eol_;
    added.append("[").append(section).append("]").append(eol_);
  }
  added += entry;
  text_.insert(at, added);
  changed_ = true;
  return true;
}

}  // namespace quvask
