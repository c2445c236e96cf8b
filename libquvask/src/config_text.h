// The configuration file's text: checking it, reading values out of it and
// replacing them in place.  No I/O here; see store_file.h for that.
//
// The text is kept as read, with an index of where each section's blocks
// stand.  A get scans the blocks of its section; a put splices the new
// stored value over the old one, so every byte that no put touched stays
// as it was.

#ifndef QUVASK_CONFIG_TEXT_H_
#define QUVASK_CONFIG_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quvask {

// Stored form of `text`: bare when that reads back the same, else quoted.
std::string EncodeValue(std::string_view text);

// Decodes a stored value (already stripped of surrounding blanks).
// Returns false if it is malformed: a bad quote or escape, a NUL byte.
bool DecodeValue(std::string_view stored, std::string* text);

// True if `name` can be written as a section name or a key, so that it reads
// back as the same name.
bool IsWritableSection(std::string_view name);
bool IsWritableKey(std::string_view name);

class ConfigText {
 public:
  // Takes `text` if it is well formed.  Otherwise returns false and sets
  // *error_line to the number (from 1) of the first malformed line.
  static bool Parse(std::string text, ConfigText* out, size_t* error_line);

  // Decoded value of the first entry `key` in `section`; false if none.
  bool Get(std::string_view section, std::string_view key,
           std::string* value) const;

  // Replaces the value of the first entry `key` in `section` with `stored`,
  // which must be a stored form as EncodeValue makes it; adds the entry, or
  // the section, if missing.  Returns false, changing nothing, if `stored`
  // or a name that would have to be added cannot be written.
  bool Put(std::string_view section, std::string_view key,
           std::string_view stored);

  // True once a put changed a byte.
  bool changed() const { return changed_; }
  const std::string& text() const { return text_; }

 private:
  // One run of a section: its header line and the lines up to the next
  // header (or the end).  Offsets into text_.
  struct Block {
    size_t header;    // the header line
    size_t name_off;  // the section name in it
    size_t name_len;
    size_t body;  // the line after the header
    size_t last;  // just past the last header or entry line
  };
  struct Location;

  std::string_view Name(const Block& b) const;
  Location Find(std::string_view section, std::string_view key) const;
  // Replaces text_[at, at + len) in `block` with `with`; moves the blocks.
  void Splice(size_t block, size_t at, size_t len, std::string_view with);

  std::string text_;
  std::vector<Block> blocks_;
  std::string eol_ = "\n";  // the file's line ending, for added lines
  bool changed_ = false;
};

}  // namespace quvask

#endif  // QUVASK_CONFIG_TEXT_H_
