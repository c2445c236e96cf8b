// The C interface: a thin layer over ConfigText and the locked file.
// Nothing throws across it: every entry point catches what the layers
// below may throw.

#include "quvask.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "config_text.h"
#include "store_file.h"

struct QV_File {
  quvask::LockedFile file;
  quvask::FileSource source{&file};
  quvask::ConfigText config;
  std::vector<QV_Value*> adopted;  // encoded records taken by puts
  int32_t failed = QV_OK;          // the first failure other than QV_E_NOTFOUND
};

namespace {

// QV_Value::qv_kind: who made the record, and so what QV_FreeVal releases.
constexpr uint32_t kGot = 0x51564701;      // filled by a get: the text
constexpr uint32_t kEncoded = 0x51564502;  // made by encoding: text, record

thread_local long t_error_line = 0;

int Fail(int32_t* status, int32_t code) {
  if (status != nullptr) *status = code;
  return 0;
}

int Succeed(int32_t* status) {
  if (status != nullptr) *status = QV_OK;
  return 1;
}

// Fails an operation on `file` and marks the handle failed, so that its
// close commits nothing: what the caller does next may rest on this.
int FailHandle(QV_File* file, int32_t* status, int32_t code) {
  if (file->failed == QV_OK) file->failed = code;
  return Fail(status, code);
}

void FreeRecord(QV_Value* v) {
  std::free(v->text);
  v->text = nullptr;
  v->qv_kind = 0;
  std::free(v);
}

// Opens and parses into `f`; the status.
int32_t OpenInto(const char* path, QV_File* f) {
  int32_t code = quvask::OpenLocked(path, &f->file);
  if (code != QV_OK) return code;
  size_t line = 0;
  f->source.BeginHashing();
  switch (quvask::ConfigText::Parse(&f->source, &f->config, &line)) {
    case quvask::ConfigText::Parsed::kOk:
      break;
    case quvask::ConfigText::Parsed::kMalformed:
      t_error_line = static_cast<long>(line);
      return QV_E_MALFORMED;
    case quvask::ConfigText::Parsed::kUnreadable:
      return QV_E_NOFILE;
  }
  return f->source.EndHashing() ? QV_OK : QV_E_NOFILE;
}

}  // namespace

extern "C" {

QV_Handle QV_OpenFile(const char* mode, const char* path, int32_t* status) {
  t_error_line = 0;
  if (mode == nullptr || mode[0] != '\0' || path == nullptr) {
    Fail(status, QV_E_BADARG);
    return nullptr;
  }
  QV_File* f = new (std::nothrow) QV_File;
  if (f == nullptr) {
    Fail(status, QV_E_NOMEM);
    return nullptr;
  }
  int32_t code = QV_E_NOMEM;
  try {
    code = OpenInto(path, f);
  } catch (...) {
  }
  if (code != QV_OK) {
    quvask::Release(&f->file);
    delete f;
    Fail(status, code);
    return nullptr;
  }
  Succeed(status);
  return f;
}

int QV_GetValue(QV_Handle file, const char* section, const char* key,
                QV_Value* value, int32_t* status) {
  if (file == nullptr) return Fail(status, QV_E_BADARG);
  if (section == nullptr || key == nullptr || value == nullptr) {
    return FailHandle(file, status, QV_E_BADARG);
  }
  if (file->failed != QV_OK) return Fail(status, file->failed);
  if (!quvask::StillAsOpened(file->file)) {
    return FailHandle(file, status, QV_E_NOFILE);
  }
  try {
    quvask::HeapText text;  // the value is decoded straight into it
    switch (file->config.Get(section, key, &text)) {
      case quvask::ConfigText::Lookup::kFound:
        break;
      case quvask::ConfigText::Lookup::kMissing:
        return Fail(status, QV_E_NOTFOUND);
      case quvask::ConfigText::Lookup::kUnreadable:
        return FailHandle(file, status, QV_E_NOFILE);
    }
    value->qv_kind = kGot;
    value->text = text.release();
  } catch (...) {
    return FailHandle(file, status, QV_E_NOMEM);
  }
  return Succeed(status);
}

QV_Value* QV_EncodeString(const char* text, int32_t* status) {
  if (text == nullptr) {
    Fail(status, QV_E_BADARG);
    return nullptr;
  }
  // The text first: one whose stored form is too long to hold fails
  // before anything is allocated.
  char* stored = nullptr;
  try {
    quvask::HeapText encoded;  // written once, straight into the record
    quvask::EncodeValue(text, &encoded);
    stored = encoded.release();
  } catch (...) {
  }
  QV_Value* v = stored != nullptr
                    ? static_cast<QV_Value*>(std::malloc(sizeof(QV_Value)))
                    : nullptr;
  if (v == nullptr) {
    std::free(stored);
    Fail(status, QV_E_NOMEM);
    return nullptr;
  }
  v->qv_kind = kEncoded;
  v->text = stored;
  Succeed(status);
  return v;
}

int QV_PutValue(QV_Handle file, const char* section, const char* key,
                QV_Value* encoded, int32_t* status) {
  if (file == nullptr) return Fail(status, QV_E_BADARG);
  if (section == nullptr || key == nullptr || encoded == nullptr ||
      encoded->qv_kind != kEncoded || encoded->text == nullptr) {
    return FailHandle(file, status, QV_E_BADARG);
  }
  if (file->failed != QV_OK) return Fail(status, file->failed);
  if (!quvask::StillAsOpened(file->file)) {
    return FailHandle(file, status, QV_E_NOFILE);
  }
  // The put takes the record's text as it is, without a copy; the text
  // goes back to the record unless the put took it.
  quvask::HeapText stored = quvask::HeapText::Adopt(encoded->text);
  int32_t code = QV_E_NOMEM;
  try {
    // Room first, so that nothing can fail once the text has changed.
    file->adopted.reserve(file->adopted.size() + 1);
    switch (file->config.Put(section, key, &stored)) {
      case quvask::ConfigText::Stored::kOk:
        code = QV_OK;
        break;
      case quvask::ConfigText::Stored::kRefused:
        code = QV_E_BADARG;
        break;
      case quvask::ConfigText::Stored::kUnreadable:
        code = QV_E_NOFILE;
        break;
    }
  } catch (...) {
  }
  encoded->text = stored.release();
  if (code != QV_OK) return FailHandle(file, status, code);
  file->adopted.push_back(encoded);
  return Succeed(status);
}

int QV_FreeVal(QV_Value* value, int32_t* status) {
  if (value == nullptr) return Fail(status, QV_E_BADARG);
  if (value->qv_kind == kEncoded) {
    FreeRecord(value);
  } else if (value->qv_kind == kGot) {
    std::free(value->text);
    value->text = nullptr;
    value->qv_kind = 0;
  } else {
    return Fail(status, QV_E_BADARG);
  }
  return Succeed(status);
}

int QV_CloseFile(QV_Handle file, int32_t* status) {
  if (file == nullptr) return Fail(status, QV_E_BADARG);
  int32_t code = file->failed;
  if (code == QV_OK) {
    try {
      if (file->config.changed()) {
        code = quvask::Commit(file->file, &file->source, file->config);
      } else if (!quvask::StillAsOpened(file->file)) {
        code = QV_E_COMMIT;  // what was read may be gone: no success
      }
    } catch (...) {
      code = QV_E_COMMIT;
    }
  }
  quvask::Release(&file->file);
  for (QV_Value* v : file->adopted) FreeRecord(v);
  delete file;
  return code == QV_OK ? Succeed(status) : Fail(status, code);
}

const char* QV_StatusText(int32_t status) {
  switch (status) {
    case QV_OK:
      return "success";
    case QV_E_NOFILE:
      return "file missing or unreadable";
    case QV_E_MALFORMED:
      return "malformed configuration file";
    case QV_E_LOCK:
      return "lock not obtained in time";
    case QV_E_NOMEM:
      return "out of memory";
    case QV_E_COMMIT:
      return "changes could not be written";
    case QV_E_BADARG:
      return "invalid argument";
    case QV_E_NOTFOUND:
      return "no such key";
    case QV_E_LINKED:
      return "file has other hard links";
    default:
      return "unknown status";
  }
}

long QV_ErrorLine(void) { return t_error_line; }

}  // extern "C"
