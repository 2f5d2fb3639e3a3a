// vx::Indicator, the header-only C++ face: the error category, RAII and moves, the optional
// value, the try_ members and the recovery's notes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "indicator_sim.h"
#include "vx/vx.hpp"

namespace {

// Runs vx::Indicator against simulators that stand in for the device and compares what the face
// returns with what the simulator holds or was sent. Failures are checked in both forms, thrown as
// std::system_error and stored in an error_code by the try_ members, with their words matched as
// well as their codes. Weights, records and faults are set on the simulator before the call that
// is to meet them. Tests share no simulator, but within a test the order of calls matters, since a
// handle remembers its last reading, its last failure and the records it has read.
TEST(CppFace, ErrorCategoryCarriesTheCodes) {
  const std::error_code ec = vx::errc::bad_reply;
  EXPECT_EQ(ec.value(), VX_E_REPLY);
  EXPECT_STREQ(ec.category().name(), "vx");
  EXPECT_EQ(ec.message(), vx_strerror(VX_E_REPLY));
  EXPECT_EQ(&ec.category(), &vx::category());
  // Equality of error codes compares the category as well as the number, so the same value in the
  // generic category is another error.
  EXPECT_NE(ec, std::error_code(VX_E_REPLY, std::generic_category()));
}

TEST(CppFace, OpenThrowsWithTheCause) {
  try {
    vx::Indicator::open("/nonexistent/ttyUSB9", 9600);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), vx::errc::port_failed);
    EXPECT_NE(std::string(e.what()).find("/nonexistent/ttyUSB9: no such device"), std::string::npos)
        << e.what();
  }
  vxsim::IndicatorSim sim;
  // The path is good here, so address 0 alone causes the refusal.
  EXPECT_THROW(vx::Indicator::open(sim.slave_path(), 9600, 0), std::system_error);

  std::error_code ec;
  std::string cause;
  EXPECT_FALSE(vx::Indicator::try_open("/nonexistent/ttyUSB9", 9600, 1, ec, &cause));
  EXPECT_EQ(ec, vx::errc::port_failed);
  // rfind from position 0 matches at the start only: the cause must begin with the code, the path
  // and the system's reason, while the advice after "check the name" may go on freely.
  EXPECT_EQ(cause.rfind("-1: cannot open /nonexistent/ttyUSB9: no such device (No such file or "
                        "directory); check the name",
                        0),
            0u)
      << cause;
  // ec still holds port_failed from the failed open, so the check that follows shows that a
  // success clears it.
  EXPECT_TRUE(vx::Indicator::try_open(sim.slave_path(), 9600, 1, ec, &cause));
  EXPECT_FALSE(ec);
}

TEST(CppFace, ReadingAndRecords) {
  vxsim::IndicatorSim sim;
  sim.set_weight("  +12.50 kg");
  auto ind = vx::Indicator::open(sim.slave_path(), 9600);
  // Before the first read the text is a placeholder and the value is empty, so a caller tests
  // value and does not parse the text.
  EXPECT_EQ(ind.last_weight().text, "No data.");
  EXPECT_FALSE(ind.last_weight().value);

  const vx::Reading r = ind.read_weight();
  // Five characters of echo, two spaces, the status byte, a space, the 11 characters set above and
  // CR LF make 22 bytes. The text keeps them whole; number and unit are taken from what follows
  // the status byte.
  EXPECT_EQ(r.text, "D01KW  ;   +12.50 kg\r\n");
  ASSERT_TRUE(r.value);
  EXPECT_DOUBLE_EQ(*r.value, 12.5);
  EXPECT_EQ(r.unit, "kg");
  EXPECT_TRUE(r.stable());
  EXPECT_EQ(ind.last_frame(), "D01KW\r\n");

  ind.press(vx::Key::tare);
  const vx::Reading tared = ind.read_weight();
  EXPECT_EQ(tared.flags.tare, 1);

  // The download sends the whole record, so it is read first and one field is altered. final is
  // the fifth of eight values, index 4 in the simulator's record.
  vx::Batching b = ind.upload_batching();
  b.final = 600;
  ind.download_batching(b);
  EXPECT_EQ(sim.batching()[4], 600);

  ind.download_system({{4, 12}});
  EXPECT_EQ(sim.system_setting(4), 12);
  const auto settings = ind.upload_system();
  // The numbers have gaps: 1..10, 18..24, 40..43 and 50..52 give 10 + 7 + 4 + 3 = 24. Settings are
  // therefore looked up by number, and 11, tried next, falls into a gap.
  EXPECT_EQ(settings.size(), 24u);
  EXPECT_EQ(settings.at(4), 12);
  try {
    ind.download_system({{11, 1}});
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), vx::errc::no_such_setting);
  }
  EXPECT_THROW(ind.set_address(0), std::system_error);

  // A plain fault is used up by one exchange. Two failing reads follow, one through try_ and one
  // that throws, hence always().
  sim.set_fault("KW", vxsim::Fault::no_reply().always());
  std::error_code ec;
  EXPECT_FALSE(ind.try_read_weight(ec));
  EXPECT_EQ(ec, vx::errc::bad_reply);
  // An exchange's failure names the device and the address.
  try {
    ind.read_weight();
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), vx::errc::bad_reply);
    EXPECT_NE(std::string(e.what()).find("read_weight: -4: no reply or a reply of the wrong length "
                                         "from the indicator at address 1 on " +
                                         sim.slave_path() + " to UpdateWeightStr"),
              std::string::npos)
        << e.what();
  }
  // The handle keeps the failure without the member's name, which the exception puts in front. The
  // failed reads also leave the last good reading in place.
  EXPECT_EQ(ind.last_failure().rfind("-4: no reply", 0), 0u);
  EXPECT_EQ(ind.last_weight().text, tared.text);
}

// set_address moves to another indicator: its record is read before a change is sent there,
// and an address the frame's two digits cannot carry is refused unsent.
TEST(CppFace, ChangeAtAnotherAddressReadsItFirst) {
  vxsim::IndicatorSim sim;
  auto ind = vx::Indicator::open(sim.slave_path(), 9600, 1);
  // The handle first learns these values as indicator 1's record. A copy wrongly reused after the
  // move to address 2 would show up as 00001,00002 where 00011,00012 is expected.
  sim.set_batching({1, 2, 3, 4, 5, 6, 7, 8});
  ind.upload_batching();
  ind.upload_system();
  sim.set_batching({11, 12, 13, 14, 15, 16, 17, 18});  // indicator 2's record
  sim.set_system_setting(1, 9);
  sim.clear_frames();
  ind.set_address(2);
  // Only one field is named; the other seven come from the record just read at address 2, and the
  // record as sent is returned.
  const vx::Batching sent = ind.change_batching({{VX_BT_FINAL, 650}});
  ind.download_system({{4, 12}});
  const std::vector<std::string> frames = sim.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], "D02HT\r\n");
  EXPECT_EQ(frames[1], "D02HA00011,00012,00013,00014,00650,00016,00017,00018\r\n");
  EXPECT_EQ(frames[2], "D02ST\r\n");
  EXPECT_EQ(frames[3].substr(0, 6), "D02SF9") << "setting 1 as indicator 2 holds it";
  EXPECT_EQ(sent.code, 11);
  EXPECT_EQ(sent.final, 650);

  for (const std::int32_t bad : {100, 123, 999}) {
    try {
      ind.set_address(bad);
      FAIL() << bad << ": no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), vx::errc::bad_argument) << bad;
      EXPECT_NE(std::string(e.what()).find("(the frame carries the address in two digits)"),
                std::string::npos)
          << e.what();
    }
  }
  // A refused address is not stored, so the handle still speaks to indicator 2.
  EXPECT_EQ(ind.address(), 2);
}

TEST(CppFace, MovedIndicatorOwnsThePortOnce) {
  vxsim::IndicatorSim a;
  vxsim::IndicatorSim b;
  {
    auto first = vx::Indicator::open(a.slave_path(), 9600);
    vx::Indicator second = std::move(first);
    // The moved-from object is used on purpose: its handle is null, so second alone has a port to
    // release.
    EXPECT_EQ(first.handle(), nullptr);
    // The moved-from object refuses, and builds no text from a buffer never written.
    for (const auto& call :
         {&vx::Indicator::last_frame, &vx::Indicator::last_reply, &vx::Indicator::last_failure}) {
      try {
        (first.*call)();
        ADD_FAILURE() << "no exception";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), vx::errc::bad_argument);
      }
    }
    EXPECT_NO_THROW(second.read_weight());
    EXPECT_THROW(vx::Indicator::open(a.slave_path(), 9600), std::system_error);  // held
    // Assigning releases the port it held before.
    second = vx::Indicator::open(b.slave_path(), 9600);
    // The object opened here is a temporary and gives the port back at the end of the statement.
    EXPECT_NO_THROW(vx::Indicator::open(a.slave_path(), 9600));
    EXPECT_THROW(vx::Indicator::open(b.slave_path(), 9600), std::system_error);
  }
  // Released once, at the end of the scope.
  EXPECT_NO_THROW(vx::Indicator::open(b.slave_path(), 9600));
}

// The recovery through the C++ face: a member that finds the line away throws port_failed
// with the words of the wait, and take_notes hands over the loss, then the recovery.
TEST(CppFace, RecoveryNotesComeThroughTheFace) {
  // The link keeps one name while the simulator behind it is replaced, which is how a device that
  // returns looks to the face. The process id keeps concurrent runs apart.
  const std::string link = "/tmp/vx-cpp-link-" + std::to_string(getpid());
  auto sim = std::make_unique<vxsim::IndicatorSim>();
  sim->make_link(link);
  vx::Indicator ind = vx::Indicator::open(link, 9600);
  ind.set_recovery(true);
  ind.read_weight();
  // The old simulator goes away with this assignment, and the link is then made again onto the new
  // one.
  sim = std::make_unique<vxsim::IndicatorSim>();
  sim->make_link(link);
  EXPECT_THROW(ind.read_weight(), std::system_error);
  try {
    ind.read_weight();  // at once: before the backoff has passed
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), vx::errc::port_failed);
    EXPECT_NE(std::string(e.what()).find(" is lost (the device went away"), std::string::npos)
        << e.what();
  }
  std::vector<vx::Note> notes = ind.take_notes();
  // Two reads failed, but the loss is noted once.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, vx::Note::Kind::lost);
  std::error_code ec;
  // The pauses add up to at most 2 s, 40 times 50 ms, which gives the backoff time to pass. The
  // loop ends at the first good read.
  for (int i = 0; i < 40 && !ind.try_read_weight(ec); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(ec) << ind.last_failure();
  // Taking the notes empties the list, so the loss handed over before does not come again.
  notes = ind.take_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, vx::Note::Kind::recovered);
  EXPECT_GT(notes[0].seconds, 0);
  EXPECT_NE(notes[0].words.find("; connected again after "), std::string::npos);
  EXPECT_TRUE(ind.take_notes().empty());
}

}  // namespace
