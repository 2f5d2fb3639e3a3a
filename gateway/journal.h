// The weighings journal: every weighing and every changing command, numbered from 1 and kept in
// an SQLite file (WAL, synchronous = FULL), each record chained to the one before by SHA-256 so
// that a record changed, removed or inserted afterwards shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace vx::gateway {

struct JournalRecord {
  std::uint64_t id = 0;         // assigned by append: consecutive from 1, never reused or skipped
  std::string kind;             // "weighing" or "event"
  std::string indicator;        // the indicator's id
  std::string time;             // ISO 8601 UTC with ms, the reading's own (events: the command's)
  std::string weight;           // the text as the indicator sent it
  std::optional<double> value;  // none when the text holds no number
  std::string unit, sign, flags;
  std::string trigger;        // weighing: "request" | "auto" | "print"
  std::string by;             // the requester
  std::string cmd;            // event: the command as given
  std::optional<int> result;  // event: its result code
  std::string hash;           // hex SHA-256 of the previous hash and this record's fields
  bool operator==(const JournalRecord& o) const;
};

struct JournalSummary {
  std::uint64_t last_id = 0;
  std::uint64_t undelivered = 0;
};

inline constexpr int kExitJournalData = 65;    // sysexits' EX_DATAERR: the chain is broken
inline constexpr int kExitJournalNoFile = 66;  // EX_NOINPUT: no journal at the path to read
inline constexpr int kExitJournalCannot = 73;  // EX_CANTCREAT: cannot create, not a journal, newer
inline constexpr int kExitJournalIo = 74;      // EX_IOERR: the disk is full or failing

struct JournalOpenError {
  int exit_code = 0;    // one of the kExitJournal* above
  std::string message;  // names the file and the fix
};

inline constexpr const char* kGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The first fault verify meets, in id order.
struct JournalFault {
  std::uint64_t id = 0;               // the record that does not match, or the first id missing
  std::uint64_t missing_through = 0;  // a gap: ids id..missing_through are missing; else 0
  std::string text;                   // what is wrong, for people
};

struct JournalCheck {
  std::uint64_t first_id = 0;  // the oldest record kept (0: none)
  std::uint64_t last_id = 0;
  std::uint64_t records = 0;
  std::optional<JournalFault> fault;  // none when the chain is whole
};

class Journal {  // thread-safe: workers, the MQTT thread and HTTP threads call it
 public:
  // Opens or creates the journal for writing. Null with *error when the file cannot be made,
  // is no vxd journal, has a newer schema or the disk is full: nothing is changed then.
  static std::unique_ptr<Journal> open(const std::string& path, JournalOpenError* error);
  // Opens an existing journal to read only (verify, export, show).
  static std::unique_ptr<Journal> open_read(const std::string& path, JournalOpenError* error);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const { return path_; }

  // Assigns id and hash and commits (WAL, synchronous = FULL) before it returns. False with
  // *cause (e.g. "the disk is full (/var/lib/vxd/journal.db)") when nothing was stored; no id
  // is used up then.
  bool append(JournalRecord* record, std::string* cause);
  std::vector<JournalRecord> undelivered(std::size_t limit);  // oldest first
  // Delivery runs in id order, so what is delivered is a high-water mark. Written at most once
  // a second (and with the next append, and on close): a mark lost in a crash repeats records,
  // which consumers drop by id; it never loses one.
  void mark_delivered(std::uint64_t through_id);
  JournalSummary summary();
  std::vector<JournalRecord> since(std::uint64_t after_id, std::size_t limit);  // id > after_id
  std::optional<JournalRecord> get(std::uint64_t id);
  // Removes, oldest first, the delivered records whose time is more than retention_days before
  // now, stopping at the first that is not; 0 keeps everything. The hash the oldest kept record
  // chains from is kept, so verify stays whole. Returns how many went; on an error 0 with *cause.
  std::size_t prune(int retention_days, std::chrono::system_clock::time_point now,
                    std::string* cause = nullptr);
  // Recomputes the chain from the oldest kept record to the last id given out.
  JournalCheck verify();

 private:
  Journal(sqlite3* db, std::string path);
  bool write_delivered_locked(std::string* cause);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::mutex mutex_;
  std::uint64_t delivered_ = 0;          // in memory; may be ahead of the file
  std::uint64_t delivered_written_ = 0;  // what the file holds
  std::chrono::steady_clock::time_point delivered_at_{};
};

// The record as published and as the API gives it: every field, in a fixed order.
std::string to_json(const JournalRecord& record);
// The bytes the hash is taken over (documented in docs/vxd.md): netstrings of the previous
// hash and each field in a fixed order.
std::string chain_input(const std::string& previous_hash, const JournalRecord& record);
std::string chain_hash(const std::string& previous_hash, const JournalRecord& record);

}  // namespace vx::gateway
