// The journal's store: the chain, ids that stay consecutive across a reopen and a prune, the
// delivery mark, and the files it refuses without touching them.
#include "gateway/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "gateway/journal_cli.h"
#include "indicator/json.h"

namespace vx::gateway {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

// Midnight UTC of a fixed day, so retention can be tested in whole-day steps and the literal time
// in the expected chain input never depends on the clock.
const system_clock::time_point kDay0 = system_clock::from_time_t(1798761600);  // 2027-01-01

// Gives each test its own empty folder. path_ names a file that does not exist until something
// opens it, which the missing-file test relies on.
class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vxd-journal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "journal.db").string();
  }
  // Removes the whole folder, so side files such as the -wal go with the database. It runs after
  // the test body, when the journals held in its locals are already closed.
  void TearDown() override { fs::remove_all(dir_); }

  // The caller owns the journal, and destroying it closes the file. Tests that reopen do so by
  // letting the pointer go out of scope or by resetting it.
  std::unique_ptr<Journal> open() {
    JournalOpenError e;
    auto j = Journal::open(path_, &e);
    EXPECT_TRUE(j) << e.message;
    return j;
  }
  // Changes the file behind the journal's back, as someone with the sqlite3 tool would.
  void tamper(const std::string& sql) {
    // sqlite3_open creates a file that is missing, which is how the "another program's database"
    // case gets its file. sqlite3_exec runs all statements in the string, so one tampering may
    // consist of several, separated by semicolons.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }
  // Reads the main database file whole, in binary, so two calls can be compared byte for byte.
  // Side files are not part of it.
  std::string bytes() {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string path_;
};

// Builds a record without id or hash, since append fills those in. cmd and result stay empty too,
// as for any record that is not a command.
JournalRecord weighing(const std::string& indicator, double value,
                       system_clock::time_point t = kDay0) {
  JournalRecord r;
  r.kind = "weighing";
  r.indicator = indicator;
  r.time = indicator::iso_time(t);
  std::ostringstream w;
  w << value;
  r.weight = w.str();
  r.value = value;
  r.unit = "kg";
  r.sign = "+";
  r.flags = "stable";
  r.trigger = "request";
  r.by = "test";
  return r;
}

// Takes the record by value, so the id and hash that append writes land in the copy and the
// caller's record stays as it was.
std::uint64_t add(Journal& j, JournalRecord r) {
  std::string cause;
  EXPECT_TRUE(j.append(&r, &cause)) << cause;
  return r.id;
}

TEST_F(JournalFile, EachRecordChainsFromTheOneBeforeAndReadsBackAsStored) {
  auto j = open();
  JournalRecord event;
  event.kind = "event";
  event.indicator = "silo1";
  event.time = indicator::iso_time(kDay0);
  event.weight = "------";  // no number: no value
  event.by = "plc 10.0.0.7";
  event.cmd = R"({"cmd":"key","key":"tare"})";
  event.result = -3;
  std::vector<JournalRecord> stored;
  for (int i = 0; i < 4; ++i) {
    // The third record is an event with no value but with a command and a negative result. The
    // round trip so covers absent and present optional fields in one chain.
    JournalRecord r = i == 2 ? event : weighing("silo1", 10.5 + i);
    std::string cause;
    ASSERT_TRUE(j->append(&r, &cause)) << cause;
    // Stored after append, so the copy holds the id and hash that the journal assigned.
    stored.push_back(r);
  }
  // The first record has no predecessor, so its hash is chained from the fixed genesis hash. From
  // there the loop recomputes each hash from the one before, independently of verify.
  std::string previous = kGenesisHash;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].id, i + 1);
    EXPECT_EQ(stored[i].hash, chain_hash(previous, stored[i]));
    EXPECT_EQ(j->get(stored[i].id), stored[i]) << "every field, the missing value included";
    previous = stored[i].hash;
  }
  EXPECT_FALSE(j->get(5));
  // The first argument is exclusive and the second a limit: after id 1, at most two records, gives
  // ids 2 and 3.
  EXPECT_EQ(j->since(1, 2), (std::vector<JournalRecord>{stored[1], stored[2]}));
  const JournalCheck c = j->verify();
  EXPECT_FALSE(c.fault) << c.fault->text;
  EXPECT_EQ(c.first_id, 1u);
  EXPECT_EQ(c.last_id, 4u);
  EXPECT_EQ(c.records, 4u);
}

TEST(JournalChain, TheInputIsNetstringsInAFixedOrderAndTheValueReadsBack) {
  JournalRecord r = weighing("a", 0.1);
  r.id = 7;
  r.weight = "  0.10";
  // Each field is its byte length, a colon, its bytes and a comma. The weight keeps its leading
  // spaces, so it counts 6, and 0.1 is written with 17 significant digits, enough for a double to
  // read back exactly.
  EXPECT_EQ(chain_input("ab", r),
            "2:ab,1:7,8:weighing,1:a,24:2027-01-01T00:00:00.000Z,6:  0.10,19:0.10000000000000001,"
            "2:kg,1:+,6:stable,7:request,4:test,0:,0:,");
  // With the value gone its place stays as "0:,", so later fields do not shift. A result of 0 is
  // written "1:0,", which keeps it apart from no result at all.
  r.value.reset();
  r.result = 0;
  EXPECT_NE(chain_input("ab", r).find(",6:  0.10,0:,2:kg,"), std::string::npos);
  EXPECT_EQ(chain_input("ab", r).substr(chain_input("ab", r).size() - 4), "1:0,");
  // A field moving into its neighbour changes the input: the lengths keep them apart.
  JournalRecord moved = r;
  // "kg" and "+" become "k" and "g+". Simply joined, both give "kg+", but as netstrings they are
  // "2:kg,1:+," and "1:k,2:g+,".
  moved.unit = "k";
  moved.sign = "g+";
  EXPECT_NE(chain_hash("ab", r), chain_hash("ab", moved));
}

TEST_F(JournalFile, IdsGoOnAcrossAReopenAndTheChainWithThem) {
  {
    // The inner scope closes the first journal before the file is opened again, so the next id and
    // the previous hash can come only from the file.
    auto j = open();
    for (int i = 0; i < 3; ++i) add(*j, weighing("a", i));
  }
  auto j = open();
  EXPECT_EQ(j->summary().last_id, 3u);
  EXPECT_EQ(add(*j, weighing("a", 9)), 4u);
  // Record 4 was written by the second journal onto a hash left by the first, so this also checks
  // the link across the reopen.
  EXPECT_FALSE(j->verify().fault);
}

TEST_F(JournalFile, TheDeliveryMarkIsAHighWaterMarkKeptOnClose) {
  {
    auto j = open();
    for (int i = 0; i < 5; ++i) add(*j, weighing("a", i));
    // Of ids 1 to 5, those up to 3 are now delivered, which leaves 4 and 5. The lower mark that
    // follows must not bring 3 back.
    j->mark_delivered(3);
    j->mark_delivered(2);  // an older acknowledgement does not move it back
    EXPECT_EQ(j->summary().last_id, 5u);
    EXPECT_EQ(j->summary().undelivered, 2u);
    const auto left = j->undelivered(10);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, 4u);
    // The argument limits how many are returned, oldest first, and does not change the count in
    // the summary.
    EXPECT_EQ(j->undelivered(1).size(), 1u);
  }
  auto j = open();
  EXPECT_EQ(j->summary().undelivered, 2u);
  j->mark_delivered(5);
  EXPECT_TRUE(j->undelivered(10).empty());
  EXPECT_EQ(j->summary().undelivered, 0u);
}

TEST_F(JournalFile, ThreadsAppendingAtOnceGetEveryIdOnce) {
  auto j = open();
  constexpr int kThreads = 4, kEach = 100;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed here.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        JournalRecord r = weighing("t" + std::to_string(t), i);
        std::string cause;
        if (j->append(&r, &cause)) ids[t].push_back(r.id);
        // Marks arrive from several threads in no particular order, together with appends and
        // summaries, so the journal's own locking is put to work on all three.
        if (i % 10 == 0) j->mark_delivered(r.id);
        j->summary();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // 400 different ids with 400 as the greatest can only be 1 to 400, with no gap and no repeat.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_FALSE(j->verify().fault);
}

TEST_F(JournalFile, RetentionRemovesTheOldestDeliveredAndVerifyStaysWhole) {
  auto j = open();
  for (int day = 0; day < 10; ++day) add(*j, weighing("a", day, kDay0 + hours(24) * day));
  j->mark_delivered(8);
  // One hour past midnight of day 9, so that no record sits exactly on the limit. Three days back
  // is day 6 at 01:00, and the records of days 0 to 6, ids 1 to 7, are older.
  const auto now = kDay0 + hours(24) * 9 + hours(1);
  EXPECT_EQ(j->prune(0, now), 0u) << "0 keeps everything";
  EXPECT_EQ(j->prune(3, now), 7u) << "days 0 to 6 are more than 3 days old";
  JournalCheck c = j->verify();
  EXPECT_FALSE(c.fault) << c.fault->text;
  // The oldest record left is 8, whose predecessor is gone. Verify must still accept the chain
  // from there, unlike a record deleted behind the journal's back.
  EXPECT_EQ(c.first_id, 8u);
  EXPECT_FALSE(j->get(7));
  // Everything old, but only what was delivered goes: a weighing is never lost to retention.
  EXPECT_EQ(j->prune(1, now + hours(24) * 30), 1u);
  // Ids 8 to 10 were all old enough, but the mark stood at 8, so 9 and 10 stayed.
  EXPECT_EQ(j->verify().first_id, 9u);
  j->mark_delivered(10);
  EXPECT_EQ(j->prune(1, now + hours(24) * 30), 2u);
  c = j->verify();
  EXPECT_FALSE(c.fault) << c.fault->text;
  EXPECT_EQ(c.records, 0u);
  // An empty journal goes on from the last id and chains from the last hash.
  j.reset();
  j = open();
  // With no record left to read them from, the next id and the hash to chain from must have been
  // kept apart from the records.
  EXPECT_EQ(add(*j, weighing("a", 1)), 11u);
  c = j->verify();
  EXPECT_FALSE(c.fault) << c.fault->text;
  EXPECT_EQ(c.first_id, 11u);
}

TEST_F(JournalFile, VerifyNamesTheFirstRecordChangedRemovedOrInserted) {
  // Copies record 2, its hash included, to id 12, beyond the last id of 5.
  const std::string insert =
      "INSERT INTO record SELECT id + 10, kind, indicator, time, weight, value, unit, sign, "
      "flags, \"trigger\", \"by\", cmd, result, hash FROM record WHERE id = 2;";
  struct Case {
    const char* what;
    std::string sql;
    // For a gap, id is the first missing record and missing_through the last, so removing 2 and 3
    // gives 2 and 3. It is 0 when the fault is not a gap.
    std::uint64_t id, missing_through;
  } cases[] = {
      {"a weight changed", "UPDATE record SET weight = '99' WHERE id = 3", 3, 0},
      {"a value changed", "UPDATE record SET value = 99 WHERE id = 2", 2, 0},
      {"a hash changed", "UPDATE record SET hash = upper(hash) WHERE id = 3", 3, 0},
      {"one removed", "DELETE FROM record WHERE id = 3", 3, 3},
      {"two removed", "DELETE FROM record WHERE id IN (2, 3)", 2, 3},
      {"the oldest removed", "DELETE FROM record WHERE id = 1", 1, 1},
      {"the newest removed", "DELETE FROM record WHERE id = 5", 5, 5},
      {"the newest removed, the last id set back",
       "DELETE FROM record WHERE id = 5; UPDATE meta SET value = 4 WHERE key = 'last_id'", 5, 0},
      {"one added after the last", insert, 12, 0},
      {"one put in place of another",
       "DELETE FROM record WHERE id = 4; INSERT INTO record SELECT 4, kind, indicator, time, "
       "'7', 7, unit, sign, flags, \"trigger\", \"by\", cmd, result, hash FROM record WHERE id = 3",
       4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new file with five records, so one tampering never carries over into
    // the next.
    fs::remove(path_);
    {
      auto j = open();
      for (int i = 1; i <= 5; ++i) add(*j, weighing("a", i));
    }
    tamper(c.sql);
    JournalOpenError e;
    auto j = Journal::open_read(path_, &e);
    ASSERT_TRUE(j) << e.message;
    const JournalCheck check = j->verify();
    ASSERT_TRUE(check.fault);
    EXPECT_EQ(check.fault->id, c.id) << check.fault->text;
    EXPECT_EQ(check.fault->missing_through, c.missing_through) << check.fault->text;
  }
  // A change whose hash is made to fit its record breaks the link to the next.
  auto j = open();
  JournalRecord r = *j->get(3);
  r.weight = "99";
  // The hash is recomputed from record 2's hash and the changed contents, so record 3 agrees with
  // itself and the check passes over it.
  tamper("UPDATE record SET weight = '99', hash = '" + chain_hash(j->get(2)->hash, r) +
         "' WHERE id = 3");
  ASSERT_TRUE(j->verify().fault);
  EXPECT_EQ(j->verify().fault->id, 4u);
}

TEST_F(JournalFile, AFileThatIsNoJournalOrNewerIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void()> make;
    int exit_code;
    const char* says;
    // A refused file that never was a journal must also gain no -wal file. The newer-schema case
    // is left out of that check because it was opened as a journal first.
    bool was_journal;
  } cases[] = {
      {"text", [&] { std::ofstream(path_) << "silo 1, flour\n"
                                          << std::string(600, 'x'); },
       kExitJournalCannot, "is not a vxd journal", false},
      {"another program's database", [&] { tamper("CREATE TABLE t(a); INSERT INTO t VALUES(1)"); },
       kExitJournalCannot, "another program", false},
      {"a newer schema",
       [&] {
         // Creates a real journal and closes it at once, so that the only thing wrong with the
         // file is the version set next.
         open().reset();
         tamper("PRAGMA user_version = 2");
       },
       kExitJournalCannot, "newer than this vxd's 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    c.make();
    const std::string before = bytes();
    // Both ways of opening have the same signature, so one loop holds the writing and the reading
    // one to the same refusal.
    for (auto opener : {&Journal::open, &Journal::open_read}) {
      JournalOpenError e;
      EXPECT_FALSE(opener(path_, &e));
      EXPECT_EQ(e.exit_code, c.exit_code);
      EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(path_), std::string::npos) << e.message;
    }
    EXPECT_EQ(bytes(), before) << "never repaired, never overwritten";
    if (!c.was_journal) {
      EXPECT_FALSE(fs::exists(path_ + "-wal")) << "its journal mode kept";
    }
  }
}

TEST_F(JournalFile, AMissingFolderOrFileIsNamedWithItsFix) {
  JournalOpenError e;
  // The folder "no" is missing, and opening for writing does not create it. Reading a missing file
  // has an exit code of its own.
  EXPECT_FALSE(Journal::open((dir_ / "no/journal.db").string(), &e));
  EXPECT_EQ(e.exit_code, kExitJournalCannot);
  EXPECT_NE(e.message.find("does not exist"), std::string::npos) << e.message;
  EXPECT_FALSE(Journal::open_read(path_, &e));
  EXPECT_EQ(e.exit_code, kExitJournalNoFile);
  EXPECT_NE(e.message.find(path_), std::string::npos) << e.message;
  EXPECT_FALSE(fs::exists(path_)) << "reading creates nothing";
}

TEST_F(JournalFile, ToJsonGivesEveryFieldInOrderNullWhereNone) {
  JournalRecord r = weighing("silo1", 12.5);
  r.id = 3;
  r.hash = "h";
  const auto j = indicator::Json::parse(to_json(r));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Compares the order as well as the names, which works because the Json type keeps members in
  // the order parsed.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "kind", "indicator", "time", "weight", "value", "unit",
                                      "sign", "flags", "trigger", "by", "cmd", "result", "hash"}));
  EXPECT_EQ(j["value"], 12.5);
  EXPECT_TRUE(j["result"].is_null());
  r.value.reset();
  EXPECT_TRUE(indicator::Json::parse(to_json(r))["value"].is_null());
}

// export's --since and --until and prune's --now: a time as precise as it is written.
TEST(JournalCli, TimesInUtcAsPreciseAsWritten) {
  using std::chrono::milliseconds;
  const struct {
    const char* text;
    const char* at;  // iso_time of the result; null: refused
    // How long a stretch the written time covers: a whole day for a date alone, a minute without
    // seconds, one millisecond when milliseconds are given.
    long long span_ms;
  } kCases[] = {
      {"2027-01-02", "2027-01-02T00:00:00.000Z", 86400000},
      {"2027-01-02T10:11", "2027-01-02T10:11:00.000Z", 60000},
      {"2027-01-02T10:11Z", "2027-01-02T10:11:00.000Z", 60000},
      {"2027-01-02 10:11:12", "2027-01-02T10:11:12.000Z", 1000},
      {"2027-01-02T10:11:12.345Z", "2027-01-02T10:11:12.345Z", 1},
      {"2024-02-29T23:59:59.999", "2024-02-29T23:59:59.999Z", 1},
      {"1970-01-01", "1970-01-01T00:00:00.000Z", 86400000},
      {"2027-13-01", nullptr, 0},
      {"2027-01-02T24:00", nullptr, 0},
      {"2027-01-02T10", nullptr, 0},
      {"2027-01-02T10:11:12.3", nullptr, 0},
      {"2027-01-02T10:11:12+01:00", nullptr, 0},
      {"2027-1-2", nullptr, 0},
      {"yesterday", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& k : kCases) {
    system_clock::time_point at;
    milliseconds span{};
    const bool ok = parse_utc(k.text, &at, &span);
    EXPECT_EQ(ok, k.at != nullptr) << k.text;
    // A refused text leaves nothing to compare. The second test keeps a text accepted by mistake
    // from being compared with a null pointer.
    if (!ok || !k.at) continue;
    EXPECT_EQ(indicator::iso_time(at), k.at) << k.text;
    EXPECT_EQ(span.count(), k.span_ms) << k.text;
  }
}

}  // namespace
}  // namespace vx::gateway
