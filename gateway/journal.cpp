/*
 * Keeps records in an SQLite file as a hash chain, so that a changed, inserted or missing record
 * can be found. Opening checks what the file is before writing to it, then turns on the
 * write-ahead log and, in an empty file, creates the schema. append links a new record to the last
 * one in a single transaction; prune removes old delivered records from the front and leaves an
 * anchor from which verify walks the rest. A delivery mark tells which records have been passed
 * on, and may run ahead in memory of what the file says. One mutex guards the connection and that
 * mark.
 */
#include "gateway/journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "indicator/json.h"

namespace vx::gateway {

namespace {

// "vxj1" at offset 68 of the file: what tells a vxd journal from any other SQLite file.
constexpr int kApplicationId = 0x76786a31;
// Stored as the file's user_version. check_identity refuses a file with a higher number, and a vxd
// journal with one below 1.
constexpr int kSchemaVersion = 1;
// Below this much free space at open, the first captures would fail: refuse to start instead.
constexpr unsigned long long kMinFreeBytes = 256 * 1024;
// How long mark_delivered waits between two writes of the mark. After a crash within that time the
// file holds an older mark, so records already passed on count as undelivered again.
constexpr auto kDeliveredEvery = std::chrono::seconds(1);
constexpr int kBusyTimeoutMs = 5000;

// meta has five rows: last_id and last_hash for the newest record, chain_id and chain_hash for the
// last one pruned, and delivered for the mark. In record, value and result may be NULL; the other
// columns hold empty text when there is nothing to say.
constexpr const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE record(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, indicator TEXT NOT NULL,"
    " time TEXT NOT NULL, weight TEXT NOT NULL, value REAL, unit TEXT NOT NULL,"
    " sign TEXT NOT NULL, flags TEXT NOT NULL, \"trigger\" TEXT NOT NULL, \"by\" TEXT NOT NULL,"
    " cmd TEXT NOT NULL, result INTEGER, hash TEXT NOT NULL);";
// The order matters: read_record takes columns by position, 0 for id through 13 for hash, and
// append numbers its parameters in the same order, counting from 1.
constexpr const char* kColumns =
    "id, kind, indicator, time, weight, value, unit, sign, flags, \"trigger\", \"by\", cmd, "
    "result, hash";

// "/var/lib/a.db" gives "/var/lib", "/a.db" gives "/", and a bare "a.db" gives ".", the current
// folder.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One prepared statement, finalized however the scope ends.
class Statement {
 public:
  // If the prepare fails, s_ stays null: a later step then returns SQLITE_MISUSE, and finalizing a
  // null statement does nothing.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  sqlite3_stmt* get() { return s_; }
  // SQLite integers are signed 64-bit, so the value goes in through a cast and u64 casts it back.
  void bind(int i, std::uint64_t v) { sqlite3_bind_int64(s_, i, static_cast<sqlite3_int64>(v)); }
  void bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers bind temporaries such as
    // std::string(key), which are gone before the step runs.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // The result is kept so that after a loop over rows rc() still tells the end of the rows from an
  // error.
  int step() { return rc_ = sqlite3_step(s_); }
  std::string text(int i) {
    // The text is fetched before its size, because sqlite3_column_bytes then counts the bytes of
    // that same text form. A NULL column reads as an empty string.
    const auto* p = sqlite3_column_text(s_, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(s_, i)))
             : std::string();
  }
  std::uint64_t u64(int i) { return static_cast<std::uint64_t>(sqlite3_column_int64(s_, i)); }
  bool null(int i) { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

// The file's last word on a failure, for people: what happened and where.
std::string cause_of(sqlite3* db, int rc, const std::string& path) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  const int primary = rc & 0xff;
  if (primary == SQLITE_FULL) return "the disk is full (" + path + ")";
  std::string what = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // A full disk can also show up as an I/O error, so the errno under it is looked at before the
  // general wording is chosen.
  if (primary == SQLITE_IOERR) {
    const int e = db ? sqlite3_system_errno(db) : 0;
    if (e == ENOSPC) return "the disk is full (" + path + ")";
    if (e != 0) what += std::string(" (") + std::strerror(e) + ")";
    return "an I/O error on " + path + ": " + what;
  }
  return "the journal " + path + " cannot be written: " + what;
}

// sqlite3_exec runs several statements separated by semicolons and stops at the first that fails;
// the creation script in open depends on this.
bool exec(sqlite3* db, const char* sql, int* rc) {
  *rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return *rc == SQLITE_OK;
}

// Some errors make SQLite end the transaction by itself, and a ROLLBACK would then fail.
// Autocommit reads 0 only while a transaction is open.
void rollback(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool pragma_int(sqlite3* db, const char* sql, int* out, int* rc) {
  Statement s(db, sql);
  if (!s.ok()) {
    *rc = s.rc();
    return false;
  }
  if (s.step() != SQLITE_ROW) {
    *rc = s.rc();
    return false;
  }
  *out = sqlite3_column_int(s.get(), 0);
  *rc = SQLITE_OK;
  return true;
}

// Expects a row selected with kColumns. A NULL value or result stays unset rather than becoming 0;
// the two hash differently, so a mix-up would make verify report a good record as changed.
JournalRecord read_record(Statement& s) {
  JournalRecord r;
  r.id = s.u64(0);
  r.kind = s.text(1);
  r.indicator = s.text(2);
  r.time = s.text(3);
  r.weight = s.text(4);
  if (!s.null(5)) r.value = sqlite3_column_double(s.get(), 5);
  r.unit = s.text(6);
  r.sign = s.text(7);
  r.flags = s.text(8);
  r.trigger = s.text(9);
  r.by = s.text(10);
  r.cmd = s.text(11);
  if (!s.null(12)) r.result = sqlite3_column_int(s.get(), 12);
  r.hash = s.text(13);
  return r;
}

// On false, rc is SQLITE_DONE when the key has no row, and an error code otherwise. Callers that
// report the cause must tell the two apart.
bool meta_text(sqlite3* db, const char* key, std::string* out, int* rc) {
  Statement s(db, "SELECT value FROM meta WHERE key = ?1");
  s.bind(1, std::string(key));
  *rc = s.step();
  if (*rc != SQLITE_ROW) return false;
  *out = s.text(0);
  *rc = SQLITE_OK;
  return true;
}

bool meta_u64(sqlite3* db, const char* key, std::uint64_t* out, int* rc) {
  Statement s(db, "SELECT value FROM meta WHERE key = ?1");
  s.bind(1, std::string(key));
  *rc = s.step();
  if (*rc != SQLITE_ROW) return false;
  *out = s.u64(0);
  *rc = SQLITE_OK;
  return true;
}

// Counts on the row being there: an UPDATE that matches nothing also ends in SQLITE_DONE. open
// creates the rows together with the schema.
bool set_meta(sqlite3* db, const char* key, const std::string& text, int* rc) {
  Statement s(db, "UPDATE meta SET value = ?2 WHERE key = ?1");
  s.bind(1, std::string(key));
  s.bind(2, text);
  *rc = s.step();
  if (*rc != SQLITE_DONE) return false;
  *rc = SQLITE_OK;
  return true;
}

bool set_meta(sqlite3* db, const char* key, std::uint64_t v, int* rc) {
  Statement s(db, "UPDATE meta SET value = ?2 WHERE key = ?1");
  s.bind(1, std::string(key));
  s.bind(2, v);
  *rc = s.step();
  if (*rc != SQLITE_DONE) return false;
  *rc = SQLITE_OK;
  return true;
}

// "kg" becomes "2:kg," and an empty field "0:,". The length in front keeps the borders between
// fields: "ab" then "c" gives "2:ab,1:c,", while "a" then "bc" gives "1:a,2:bc,".
void netstring(std::string* out, const std::string& field) {
  *out += std::to_string(field.size());
  *out += ':';
  *out += field;
  *out += ',';
}

// The value as C's "%.17g" writes it, free of the locale: enough digits to read it back.
std::string value_text(const std::optional<double>& v) {
  // No value gives empty text, 12.5 gives "12.5" and 0.1 gives "0.10000000000000001". This text
  // goes into the hash, so a change of format would make stored hashes fail. At 17 digits a finite
  // double needs about 24 characters, well within the buffer.
  if (!v) return {};
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, *v, std::chars_format::general, 17);
  return std::string(buf, r.ptr);
}

// A path as the path of a file: URI.
std::string uri_path(const std::string& path) {
  // A "?", "#" or "%" in a file name would otherwise be read as URI syntax: "/d/a b?.db" becomes
  // "/d/a%20b%3F.db". The bytes are taken as unsigned so that isalnum and the shift get no
  // negative number.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string gap_text(std::uint64_t from, std::uint64_t through) {
  if (from == through) return "record " + std::to_string(from) + " is missing";
  return "records " + std::to_string(from) + " to " + std::to_string(through) + " are missing";
}

JournalOpenError refusal(int code, std::string message) {
  return {code, std::move(message)};
}

// Turns an SQLite code into an exit code and advice. A file that is not ours or may not be opened
// gives kExitJournalCannot; a full disk, an I/O error and whatever is left, such as a lock held
// too long, give kExitJournalIo. It reads the connection's last error, so it must run before db is
// closed.
JournalOpenError open_failure(sqlite3* db, int rc, const std::string& path) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    return refusal(kExitJournalCannot,
                   path + " is not a vxd journal (" + sqlite3_errstr(rc) +
                       "); vxd leaves it as it is: move it away, or set [journal] path to "
                       "another file");
  }
  if (primary == SQLITE_FULL || primary == SQLITE_IOERR) {
    return refusal(kExitJournalIo, cause_of(db, rc, path) +
                                       "; free space or fix the disk, then "
                                       "start vxd again");
  }
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM) {
    // SQLite's last errno is often of a probe that was meant to fail: ask the folder and the
    // file themselves why they cannot be written.
    int e = 0;
    // AT_EACCESS asks for the effective user, the one file opens go by. The folder needs write and
    // search permission because SQLite makes files beside the database. A missing file is no cause
    // here, since it may be the one that was to be created.
    if (faccessat(AT_FDCWD, folder_of(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      e = errno;
    } else if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
      e = errno;
    } else if (db != nullptr) {
      e = sqlite3_system_errno(db);
    }
    return refusal(kExitJournalCannot,
                   "cannot open or create the journal " + path + " (" +
                       (e != 0 ? std::strerror(e) : sqlite3_errstr(rc)) +
                       "): let vxd write the folder " + folder_of(path) +
                       " (the unit's StateDirectory=vxd makes /var/lib/vxd), or set [journal] "
                       "path to a file in a folder it can write");
  }
  return refusal(kExitJournalIo, cause_of(db, rc, path));
}

// What the file holds: a vxd journal (our schema or an older one), a new empty file, or
// something else; never changed by asking.
bool check_identity(sqlite3* db, const std::string& path, bool* empty, JournalOpenError* error) {
  int rc = SQLITE_OK;
  int app = 0;
  int version = 0;
  int objects = 0;
  // SQLite puts off reading the file until the first query, so a file that is no database opens
  // without complaint and fails here.
  if (!pragma_int(db, "PRAGMA application_id", &app, &rc) ||
      !pragma_int(db, "PRAGMA user_version", &version, &rc) ||
      !pragma_int(db, "SELECT count(*) FROM sqlite_master", &objects, &rc)) {
    *error = open_failure(db, rc, path);
    return false;
  }
  *empty = app == 0 && version == 0 && objects == 0;
  // Many databases of other programs also have 0 for both numbers; the count of objects keeps them
  // from being taken for a new file. They go on to the next test and are refused.
  if (*empty) return true;
  if (app != kApplicationId) {
    *error = refusal(kExitJournalCannot,
                     path +
                         " is not a vxd journal (an SQLite database of another program); vxd "
                         "leaves it as it is: move it away, or set [journal] path to another "
                         "file");
    return false;
  }
  if (version > kSchemaVersion) {
    *error = refusal(kExitJournalCannot,
                     path + " is a journal of schema " + std::to_string(version) +
                         ", newer than this vxd's " + std::to_string(kSchemaVersion) +
                         ": run the vxd that wrote it (or a newer one), or set [journal] path "
                         "to another file");
    return false;
  }
  if (version < 1) {
    *error = refusal(kExitJournalCannot, path +
                                             " is a vxd journal without a schema version: "
                                             "it is damaged; move it away");
    return false;
  }
  return true;
}

// Root may use the blocks a file system holds in reserve, so f_bfree counts for it and f_bavail
// for other users. With fragments of 4096 bytes, 64 free ones are just enough.
bool enough_space(const std::string& path, JournalOpenError* error) {
  struct statvfs v {};
  if (statvfs(folder_of(path).c_str(), &v) != 0) return true;  // the open says what is wrong
  const unsigned long long blocks = geteuid() == 0 ? v.f_bfree : v.f_bavail;
  if (blocks * v.f_frsize >= kMinFreeBytes) return true;
  *error = refusal(kExitJournalIo, "the disk is full (" + path + "): free space on " +
                                       folder_of(path) + ", then start vxd again");
  return false;
}

}  // namespace

bool JournalRecord::operator==(const JournalRecord& o) const {
  return id == o.id && kind == o.kind && indicator == o.indicator && time == o.time &&
         weight == o.weight && value == o.value && unit == o.unit && sign == o.sign &&
         flags == o.flags && trigger == o.trigger && by == o.by && cmd == o.cmd &&
         result == o.result && hash == o.hash;
}

// The fields' order and form are part of the file format: a change here makes verify fail on
// journals already written. An unset result gives "0:," and a result of 0 gives "1:0,", so the two
// stay distinct. The record's own hash is left out, as it is made from this text.
std::string chain_input(const std::string& previous_hash, const JournalRecord& r) {
  std::string s;
  netstring(&s, previous_hash);
  netstring(&s, std::to_string(r.id));
  for (const std::string* f : {&r.kind, &r.indicator, &r.time, &r.weight}) netstring(&s, *f);
  netstring(&s, value_text(r.value));
  for (const std::string* f : {&r.unit, &r.sign, &r.flags, &r.trigger, &r.by, &r.cmd})
    netstring(&s, *f);
  netstring(&s, r.result ? std::to_string(*r.result) : std::string());
  return s;
}

// SHA-256 gives 32 bytes, written as 64 hex digits, high half first: byte 0x0a becomes "0a". The
// digits must stay lowercase, because verify compares hashes as text.
std::string chain_hash(const std::string& previous_hash, const JournalRecord& record) {
  const std::string in = chain_input(previous_hash, record);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// An unset value or result is written as null, so the keys are the same for each record.
std::string to_json(const JournalRecord& r) {
  indicator::Json j;
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["indicator"] = r.indicator;
  j["time"] = r.time;
  j["weight"] = r.weight;
  j["value"] = r.value ? indicator::Json(*r.value) : indicator::Json(nullptr);
  j["unit"] = r.unit;
  j["sign"] = r.sign;
  j["flags"] = r.flags;
  j["trigger"] = r.trigger;
  j["by"] = r.by;
  j["cmd"] = r.cmd;
  j["result"] = r.result ? indicator::Json(*r.result) : indicator::Json(nullptr);
  j["hash"] = r.hash;
  return indicator::dump(j);
}

Journal::Journal(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

// Writes a mark that mark_delivered held back, so that an orderly stop does not leave delivered
// records to be sent again. The block releases the lock before the connection is closed.
Journal::~Journal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (delivered_ > delivered_written_) write_delivered_locked(nullptr);
  }
  sqlite3_close_v2(db_);
}

// The order of steps matters: the file is identified before the journal mode or schema is touched,
// since both write to it and another program's database must stay as it was. On failure the result
// is null and error says why.
std::unique_ptr<Journal> Journal::open(const std::string& path, JournalOpenError* error) {
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  // Checked ahead of the open, because SQLite would report a missing folder just as a file it
  // cannot open.
  if (!exists && stat(folder_of(path).c_str(), &st) != 0) {
    *error = refusal(kExitJournalCannot,
                     "cannot create the journal " + path + ": the folder " + folder_of(path) +
                         " does not exist; make it (the unit's StateDirectory=vxd makes "
                         "/var/lib/vxd), or set [journal] path");
    return nullptr;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands back a connection even when the open fails, so it is closed on this path
  // too. The error passed in is already built by then, while db could still be asked for its
  // message.
  auto fail = [&](JournalOpenError e) {
    *error = std::move(e);
    sqlite3_close_v2(db);
    return nullptr;
  };
  if (rc != SQLITE_OK) return fail(open_failure(db, rc, path));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // SQLite falls back to reading only when it may not write: a journal must be written.
  bool empty = false;
  JournalOpenError e;
  if (!check_identity(db, path, &empty, &e)) return fail(e);
  if (sqlite3_db_readonly(db, "main") == 1) {
    return fail(open_failure(db, SQLITE_READONLY, path));
  }
  if (!enough_space(path, &e)) return fail(e);
  {
    Statement wal(db, "PRAGMA journal_mode = WAL");
    if (!wal.ok() || wal.step() != SQLITE_ROW) return fail(open_failure(db, wal.rc(), path));
    if (wal.text(0) != "wal") {
      return fail(refusal(kExitJournalIo, "the journal " + path +
                                              " cannot use a write-ahead log (journal mode " +
                                              wal.text(0) + "); put it on a local file system"));
    }
  }
  // With FULL the log is synced at each commit, so a record append has reported as stored outlasts
  // a power cut. The setting belongs to the connection, not the file, and has to be made at each
  // open.
  if (!exec(db, "PRAGMA synchronous = FULL", &rc)) return fail(open_failure(db, rc, path));
  if (empty) {
    // Tables, meta rows and both header numbers are written in one transaction: a crash leaves
    // either an empty file, which the next open sets up again, or a whole journal. last_hash
    // starts as kGenesisHash, the previous hash for record 1, and chain_hash starts the same so
    // that verify begins from there.
    const std::string init =
        std::string("BEGIN IMMEDIATE;") + kSchema +
        "INSERT INTO meta VALUES('last_id', 0), ('last_hash', '" + kGenesisHash +
        "'), ('chain_id', 0), ('chain_hash', '" + kGenesisHash + "'), ('delivered', 0);" +
        "PRAGMA application_id = " + std::to_string(kApplicationId) +
        "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + "; COMMIT;";
    if (!exec(db, init.c_str(), &rc)) {
      const int code = rc;
      rollback(db);
      return fail(open_failure(db, code, path));
    }
  }
  std::uint64_t delivered = 0;
  if (!meta_u64(db, "delivered", &delivered, &rc)) {
    return fail(refusal(kExitJournalCannot,
                        path + " is a vxd journal without its meta rows: it is damaged; move it "
                               "away"));
  }
  auto j = std::unique_ptr<Journal>(new Journal(db, path));
  // Both start from the file's mark, so nothing is waiting to be written until mark_delivered
  // moves it.
  j->delivered_ = j->delivered_written_ = delivered;
  return j;
}

// Opens a journal that must already exist: a missing or empty file is refused instead of being set
// up. The journal mode is left as found and free space is not checked.
std::unique_ptr<Journal> Journal::open_read(const std::string& path, JournalOpenError* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = refusal(kExitJournalNoFile, "no journal at " + path + " (" + std::strerror(errno) +
                                             "); give its file with --db FILE");
    return nullptr;
  }
  // Opened to write (never to create) where it may be, so that the last connection to close
  // removes the -wal and -shm files; on a read-only file system, where no one can write it,
  // read as it lies, making no file beside it.
  std::string name = path;
  int flags = SQLITE_OPEN_READWRITE;
  struct statvfs v {};
  if (statvfs(folder_of(path).c_str(), &v) == 0 && (v.f_flag & ST_RDONLY) != 0) {
    struct stat wal {};
    // An immutable open ignores the -wal file, so records still in it would silently be left out.
    // A missing or zero-length -wal means there are none, and the open may go on.
    if (stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
      *error = refusal(kExitJournalIo, path + "-wal holds records not yet in " + path +
                                           ", on a read-only file system: copy both files to "
                                           "a folder that can be written and read them there");
      return nullptr;
    }
    name = "file:" + uri_path(path) + "?immutable=1";
    flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  auto fail = [&](JournalOpenError e) {
    *error = std::move(e);
    sqlite3_close_v2(db);
    return nullptr;
  };
  if (rc != SQLITE_OK) return fail(open_failure(db, rc, path));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  bool empty = false;
  JournalOpenError e;
  if (!check_identity(db, path, &empty, &e)) return fail(e);
  if (empty) {
    return fail(refusal(kExitJournalCannot,
                        path + " is not a vxd journal (an empty file); give the journal's file "
                               "with --db FILE"));
  }
  std::uint64_t delivered = 0;
  if (!meta_u64(db, "delivered", &delivered, &rc)) {
    return fail(refusal(kExitJournalCannot,
                        path + " is a vxd journal without its meta rows: it is damaged"));
  }
  auto j = std::unique_ptr<Journal>(new Journal(db, path));
  j->delivered_ = j->delivered_written_ = delivered;
  return j;
}

// The caller holds mutex_. delivered_written_ and delivered_at_ move only after the write
// succeeds, so a failed mark stays pending and the next append or mark_delivered can try it again.
bool Journal::write_delivered_locked(std::string* cause) {
  int rc = SQLITE_OK;
  if (!set_meta(db_, "delivered", delivered_, &rc)) {
    if (cause) *cause = cause_of(db_, rc, path_);
    return false;
  }
  delivered_written_ = delivered_;
  delivered_at_ = std::chrono::steady_clock::now();
  return true;
}

// Gives the record its id and hash and stores it. On failure the file keeps its earlier state, and
// the record comes back with id 0 and an empty hash. record must not be null; cause may be.
bool Journal::append(JournalRecord* record, std::string* cause) {
  std::lock_guard<std::mutex> lock(mutex_);
  // SQLite stores a NaN as NULL, so a hash made with it could not be made again from the row. The
  // value is dropped before hashing.
  if (record->value && !std::isfinite(*record->value)) record->value.reset();
  int rc = SQLITE_OK;
  // The cause is worded before the rollback, because later SQLite calls replace the connection's
  // error message.
  auto failed = [&](int code) {
    if (cause) *cause = cause_of(db_, code, path_);
    rollback(db_);
    record->id = 0;
    record->hash.clear();
    return false;
  };
  // IMMEDIATE takes the write lock before last_id is read, so no other connection can give out the
  // same id between the read and the insert.
  if (!exec(db_, "BEGIN IMMEDIATE", &rc)) return failed(rc);
  std::uint64_t last = 0;
  std::string last_hash;
  if (!meta_u64(db_, "last_id", &last, &rc) || !meta_text(db_, "last_hash", &last_hash, &rc)) {
    // A missing meta row leaves SQLITE_DONE, which is no error and has no useful text, so it is
    // reported as corruption.
    return failed(rc == SQLITE_OK || rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
  }
  // Set before hashing, since the hash covers the id. It comes from meta and not from the rows, so
  // numbering goes on after a prune that empties the table: with last_id 41 the next record is 42.
  record->id = last + 1;
  record->hash = chain_hash(last_hash, *record);
  {
    Statement s(db_,
                "INSERT INTO record VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                "?13, ?14)");
    s.bind(1, record->id);
    int i = 2;
    for (const std::string* f : {&record->kind, &record->indicator, &record->time, &record->weight})
      s.bind(i++, *f);
    // A parameter left unbound is NULL, which is how an unset value here, or an unset result at
    // 13, reaches the row.
    if (record->value) sqlite3_bind_double(s.get(), 6, *record->value);
    i = 7;
    for (const std::string* f : {&record->unit, &record->sign, &record->flags, &record->trigger,
                                 &record->by, &record->cmd})
      s.bind(i++, *f);
    if (record->result) sqlite3_bind_int(s.get(), 13, *record->result);
    s.bind(14, record->hash);
    if (s.step() != SQLITE_DONE) return failed(s.rc());
  }
  // Part of the same transaction as the insert, so a crash cannot leave last_id and last_hash
  // naming a different record from the newest one stored.
  if (!set_meta(db_, "last_id", record->id, &rc) ||
      !set_meta(db_, "last_hash", record->hash, &rc)) {
    return failed(rc);
  }
  // A delivery mark waiting to be written goes with the record, free.
  const bool with_mark = delivered_ > delivered_written_;
  if (with_mark && !set_meta(db_, "delivered", delivered_, &rc)) return failed(rc);
  if (!exec(db_, "COMMIT", &rc)) return failed(rc);
  // Memory follows only once COMMIT has succeeded; noted earlier, a mark that was rolled back
  // would pass for written.
  if (with_mark) {
    delivered_written_ = delivered_;
    delivered_at_ = std::chrono::steady_clock::now();
  }
  return true;
}

// Oldest first, and after_id itself is not included, so a caller can page by passing the last id
// it got; 0 starts at the oldest kept record.
std::vector<JournalRecord> Journal::since(std::uint64_t after_id, std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JournalRecord> out;
  const std::string sql =
      std::string("SELECT ") + kColumns + " FROM record WHERE id > ?1 ORDER BY id LIMIT ?2";
  Statement s(db_, sql.c_str());
  s.bind(1, after_id);
  s.bind(2, static_cast<std::uint64_t>(limit));
  while (s.step() == SQLITE_ROW) out.push_back(read_record(s));
  return out;
}

// The lock is let go before since() is called, because since() takes the same mutex, which cannot
// be locked twice by one thread.
std::vector<JournalRecord> Journal::undelivered(std::size_t limit) {
  std::uint64_t from = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    from = delivered_;
  }
  return since(from, limit);
}

// Means that the records up to and including through_id are delivered. The mark does not move
// back: after 12, a late 11 changes nothing.
void Journal::mark_delivered(std::uint64_t through_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (through_id <= delivered_) return;
  delivered_ = through_id;
  if (std::chrono::steady_clock::now() - delivered_at_ >= kDeliveredEvery) {
    write_delivered_locked(nullptr);  // a mark not written now goes with the next one
  }
}

JournalSummary Journal::summary() {
  std::lock_guard<std::mutex> lock(mutex_);
  JournalSummary s;
  int rc = SQLITE_OK;
  meta_u64(db_, "last_id", &s.last_id, &rc);
  // Ids run without gaps and prune removes only delivered records, so subtraction gives the count:
  // last_id 120 and mark 115 leave 5. The test keeps the unsigned difference from wrapping when
  // the mark is further on.
  s.undelivered = s.last_id > delivered_ ? s.last_id - delivered_ : 0;
  return s;
}

// A pruned record gives nullopt, just as an id not yet given out does.
std::optional<JournalRecord> Journal::get(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string sql = std::string("SELECT ") + kColumns + " FROM record WHERE id = ?1";
  Statement s(db_, sql.c_str());
  s.bind(1, id);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return read_record(s);
}

// Returns how many records were removed; a retention of 0 or less keeps them all. Undelivered
// records stay however old they are.
std::size_t Journal::prune(int retention_days, std::chrono::system_clock::time_point now,
                           std::string* cause) {
  if (retention_days <= 0) return 0;
  // Times are ISO 8601 of one length and zone, so they compare as text.
  const std::string cutoff = indicator::iso_time(now - std::chrono::hours(24) * retention_days);
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = SQLITE_OK;
  auto failed = [&](int code) -> std::size_t {
    if (cause) *cause = cause_of(db_, code, path_);
    rollback(db_);
    return 0;
  };
  if (!exec(db_, "BEGIN IMMEDIATE", &rc)) return failed(rc);
  // Another process's mark counts too: the file's and ours, whichever is further.
  std::uint64_t delivered = 0;
  meta_u64(db_, "delivered", &delivered, &rc);
  delivered = std::max(delivered, delivered_);
  std::uint64_t last_gone = 0;
  std::string last_gone_hash;
  std::size_t gone = 0;
  {
    Statement s(db_, "SELECT id, hash, time FROM record WHERE id <= ?1 ORDER BY id");
    s.bind(1, delivered);
    // Stops at the first record young enough to keep, even if older times follow, as after a clock
    // was set back. With records 1 to 4 where 3 is young and 4 old, just 1 and 2 go. Removing from
    // the front alone leaves the rest one unbroken chain.
    while (s.step() == SQLITE_ROW && s.text(2) < cutoff) {
      last_gone = s.u64(0);
      last_gone_hash = s.text(1);
      ++gone;
    }
    // SQLITE_ROW means a young record ended the loop and SQLITE_DONE that the rows ran out; other
    // codes are read errors, and nothing is deleted on those.
    if (s.rc() != SQLITE_ROW && s.rc() != SQLITE_DONE) return failed(s.rc());
  }
  if (gone == 0) {
    rollback(db_);
    return 0;
  }
  {
    Statement d(db_, "DELETE FROM record WHERE id <= ?1");
    d.bind(1, last_gone);
    if (d.step() != SQLITE_DONE) return failed(d.rc());
  }
  // The last removed record becomes the chain's anchor: after pruning through 40, verify starts
  // from id 40 and its hash and expects 41 next. Committed together with the delete, or the
  // removed records would look like a gap.
  if (!set_meta(db_, "chain_id", last_gone, &rc) ||
      !set_meta(db_, "chain_hash", last_gone_hash, &rc) || !exec(db_, "COMMIT", &rc)) {
    return failed(rc);
  }
  return gone;
}

// Walks the kept records in id order from the anchor, carrying just the previous id and hash, and
// stops at the first fault. It changes nothing in the file.
JournalCheck Journal::verify() {
  std::lock_guard<std::mutex> lock(mutex_);
  JournalCheck c;
  int rc = SQLITE_OK;
  std::uint64_t prev_id = 0;
  std::string prev_hash, last_hash;
  // One read transaction: a writer beside us does not move the ground.
  exec(db_, "BEGIN", &rc);
  if (!meta_u64(db_, "chain_id", &prev_id, &rc) || !meta_text(db_, "chain_hash", &prev_hash, &rc) ||
      !meta_u64(db_, "last_id", &c.last_id, &rc) || !meta_text(db_, "last_hash", &last_hash, &rc)) {
    rollback(db_);
    c.fault = JournalFault{0, 0, "the journal's meta rows are missing: it is damaged"};
    return c;
  }
  const std::string sql = std::string("SELECT ") + kColumns + " FROM record ORDER BY id";
  {
    Statement s(db_, sql.c_str());
    // The id is tested before the hash. A record after a gap would fail its hash as well, and the
    // gap is the more exact answer.
    while (!c.fault && s.step() == SQLITE_ROW) {
      const JournalRecord r = read_record(s);
      if (c.records == 0) c.first_id = r.id;
      ++c.records;
      if (r.id > c.last_id) {
        c.fault =
            JournalFault{r.id, 0,
                         "record " + std::to_string(r.id) + " is beyond the last id given out (" +
                             std::to_string(c.last_id) + "): it was inserted"};
      } else if (r.id <= prev_id) {
        c.fault = JournalFault{r.id, 0,
                               "record " + std::to_string(r.id) +
                                   " is older than the oldest kept record's chain (" +
                                   std::to_string(prev_id + 1) + "): it was inserted"};
      } else if (r.id != prev_id + 1) {
        // With record 7 followed by 10, the fault runs from 8 through 9.
        c.fault = JournalFault{
            prev_id + 1, r.id - 1,
            gap_text(prev_id + 1, r.id - 1) + " (between " +
                (prev_id == 0 ? std::string("the start") : "record " + std::to_string(prev_id)) +
                " and record " + std::to_string(r.id) + ")"};
      } else if (chain_hash(prev_hash, r) != r.hash) {
        c.fault = JournalFault{
            r.id, 0,
            "record " + std::to_string(r.id) +
                " does not match its hash: it, or the chain before it, was changed: " + to_json(r)};
      }
      prev_id = r.id;
      prev_hash = r.hash;
    }
  }
  // The rows ended too early: last_id 50 with a final row 47 means 48 to 50 are missing. With no
  // rows at all prev_id is still chain_id, so a new or wholly pruned journal passes, and its
  // chain_hash is then what gets compared with last_hash below.
  if (!c.fault && prev_id < c.last_id) {
    c.fault = JournalFault{prev_id + 1, c.last_id,
                           gap_text(prev_id + 1, c.last_id) + " (the last id given out is " +
                               std::to_string(c.last_id) + ")"};
  }
  // The newest records removed and the last id set back to hide it: the last hash tells.
  if (!c.fault && prev_hash != last_hash) {
    c.fault = JournalFault{prev_id + 1, 0,
                           "the journal's last hash is not that of record " +
                               std::to_string(prev_id) + ": records after it were removed"};
  }
  // There is nothing to commit; this ends the read transaction, which would otherwise hold its old
  // view and keep the log from being fully reset.
  rollback(db_);
  return c;
}

}  // namespace vx::gateway
