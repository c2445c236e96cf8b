// A scripted stand-in for the configuration store, linked into the tool in
// place of libquvask.  It touches no file: it answers from a script and
// writes every call, with its arguments and result, to a log.
//
// FAKEQV, the script, one directive a line:
//   open=N                 status word QV_OpenFile writes (default 0)
//   open-handle            QV_OpenFile returns a handle even when it fails
//   open-null              QV_OpenFile returns NULL even when it succeeds
//   wide CALL              CALL (open, get, encode, put, free or close)
//                          writes a 64-bit status word: 0 in the 32 bits
//                          the tool reads, 5 in the 32 bits past them (as
//                          a big-endian store whose word is a long would)
//   wider CALL             CALL writes a 16-byte status: four 32-bit
//                          words, 0, 0, 0 and 5 (a byte of 5 12 to 15
//                          bytes in, on either byte order)
//   get-status=N           status word a get that finds its key writes
//                          (default 0; the tool goes by the get's result)
//   get SECTION=TEXT       SECTION holds PDLFilelist = TEXT; others hold none
//   fail put SECTION       QV_PutValue fails for SECTION
//   fail close             QV_CloseFile fails
// FAKEQV_LOG, the log file, one call a line:
//   open "MODE" PATH -> STATUS
//   get SECTION KEY -> gN [TEXT] | -> 0
//   encode [TEXT] -> eN
//   put SECTION KEY eN -> 1|0
//   free gN | free eN | free ? | free null   (? : not live, released twice)
//   close -> 1|0
// and, when the process exits, "unreleased gN" or "unreleased eN" for each
// record neither released nor adopted by a successful put.  Like the real
// store it releases adopted records at close, and at exit it releases what
// is left, so that a leak checker sees only the tool's own leaks.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "quvask.h"

namespace {

struct Script {
  int32_t open_status = 0;
  enum { kHandleIfOk, kHandleAlways, kHandleNever } open_handle = kHandleIfOk;
  std::map<std::string, size_t> wide_calls;  // and the 32-bit words written
  int32_t get_status = 0;
  std::map<std::string, std::string> lists;
  std::set<std::string> failing_puts;
  bool fail_close = false;

  Script() {
    const char* text = std::getenv("FAKEQV");
    std::string s = text ? text : "";
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find('\n', pos);
      if (end == std::string::npos) end = s.size();
      std::string line = s.substr(pos, end - pos);
      pos = end + 1;
      if (line.rfind("open=", 0) == 0) {
        open_status = std::atoi(line.c_str() + 5);
      } else if (line == "open-handle") {
        open_handle = kHandleAlways;
      } else if (line == "open-null") {
        open_handle = kHandleNever;
      } else if (line.rfind("wide ", 0) == 0) {
        wide_calls[line.substr(5)] = 2;
      } else if (line.rfind("wider ", 0) == 0) {
        wide_calls[line.substr(6)] = 4;
      } else if (line.rfind("get-status=", 0) == 0) {
        get_status = std::atoi(line.c_str() + 11);
      } else if (line.rfind("get ", 0) == 0) {
        size_t eq = line.find('=');
        lists[line.substr(4, eq - 4)] = line.substr(eq + 1);
      } else if (line.rfind("fail put ", 0) == 0) {
        failing_puts.insert(line.substr(9));
      } else if (line == "fail close") {
        fail_close = true;
      }
    }
  }
};

Script& script() {
  static Script s;
  return s;
}

void Log(const std::string& line) {
  const char* path = std::getenv("FAKEQV_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void Release(const void* key, const std::string& id) {
  if (id[0] == 'e') {
    QV_Value* v = const_cast<QV_Value*>(static_cast<const QV_Value*>(key));
    std::free(v->text);
    std::free(v);
  } else {
    std::free(const_cast<void*>(key));
  }
}

// Live records: get records by their text, encoded ones by the record.
// Records adopted by a put are the store's, released at close or exit.
struct Records {
  std::map<const void*, std::string> live;
  std::map<const void*, std::string> adopted;
  int gets = 0;
  int encodes = 0;
  ~Records() {
    // By name, so that the log does not depend on where they lie.
    std::map<std::string, const void*> by_id;
    for (const auto& r : live) by_id[r.second] = r.first;
    for (const auto& r : by_id) {
      Log("unreleased " + r.first);
      Release(r.second, r.first);
    }
    for (const auto& r : adopted) Release(r.first, r.second);
  }
};

Records& records() {
  static Records r;
  return r;
}

QV_File* const kHandle = reinterpret_cast<QV_File*>(0x1000);

// After `call` has written its status word: for a call the script makes
// wide, a status of 64 or 128 bits whose code lies in its last 32 bits,
// past those the tool reads.
void Widen(const char* call, int32_t* status) {
  auto wide = script().wide_calls.find(call);
  if (wide == script().wide_calls.end()) return;
  const int32_t words[4] = {0, 0, 0, 0};
  std::memcpy(status, words, wide->second * sizeof words[0]);
  const int32_t code = 5;
  std::memcpy(status + wide->second - 1, &code, sizeof code);
}

int Result(const char* call, int32_t* status, bool ok) {
  *status = ok ? QV_OK : QV_E_BADARG;
  Widen(call, status);
  return ok ? 1 : 0;
}

}  // namespace

extern "C" {

QV_Handle QV_OpenFile(const char* mode, const char* path, int32_t* status) {
  *status = script().open_status;
  Log(std::string("open \"") + mode + "\" " + path + " -> " +
      std::to_string(*status));
  bool handle = script().open_handle == Script::kHandleAlways ||
                (script().open_handle == Script::kHandleIfOk && *status == 0);
  Widen("open", status);
  return handle ? kHandle : nullptr;
}

int QV_GetValue(QV_Handle, const char* section, const char* key,
                QV_Value* value, int32_t* status) {
  auto it = script().lists.find(section);
  if (it == script().lists.end()) {
    Log(std::string("get ") + section + " " + key + " -> 0");
    *status = QV_E_NOTFOUND;
    Widen("get", status);
    return 0;
  }
  std::string id = "g" + std::to_string(++records().gets);
  value->qv_kind = 0;
  value->text = strdup(it->second.c_str());
  records().live[value->text] = id;
  Log(std::string("get ") + section + " " + key + " -> " + id + " [" +
      it->second + "]");
  *status = script().get_status;
  Widen("get", status);
  return 1;
}

QV_Value* QV_EncodeString(const char* text, int32_t* status) {
  QV_Value* v = static_cast<QV_Value*>(std::malloc(sizeof(QV_Value)));
  v->qv_kind = 0;
  v->text = strdup(text);
  std::string id = "e" + std::to_string(++records().encodes);
  records().live[v] = id;
  Log(std::string("encode [") + text + "] -> " + id);
  *status = QV_OK;
  Widen("encode", status);
  return v;
}

int QV_PutValue(QV_Handle, const char* section, const char* key,
                QV_Value* encoded, int32_t* status) {
  auto it = records().live.find(encoded);
  std::string id = it == records().live.end() ? "?" : it->second;
  bool ok = !script().failing_puts.count(section) && id != "?";
  Log(std::string("put ") + section + " " + key + " " + id + " -> " +
      (ok ? "1" : "0"));
  if (ok) {
    records().adopted.insert(*it);
    records().live.erase(it);
  }
  return Result("put", status, ok);
}

int QV_FreeVal(QV_Value* value, int32_t* status) {
  if (value == nullptr) {
    Log("free null");
    return Result("free", status, false);
  }
  auto it = records().live.find(value);
  if (it == records().live.end()) it = records().live.find(value->text);
  if (it == records().live.end()) {
    Log("free ?");
    return Result("free", status, false);
  }
  Log("free " + it->second);
  bool encoded = it->first == value;
  records().live.erase(it);
  std::free(value->text);
  if (encoded) std::free(value);
  return Result("free", status, true);
}

int QV_CloseFile(QV_Handle, int32_t* status) {
  for (const auto& r : records().adopted) Release(r.first, r.second);
  records().adopted.clear();
  bool ok = !script().fail_close;
  Log(std::string("close -> ") + (ok ? "1" : "0"));
  return Result("close", status, ok);
}

const char* QV_StatusText(int32_t) { return "fake"; }

long QV_ErrorLine(void) { return 0; }

}  // extern "C"
