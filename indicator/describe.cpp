// The one describer of a failure: every face prints these words, so a user reads the same line
// from vxctl, libvx, the C++ and Python faces and the gateway.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "connection/result_codes.h"
#include "indicator/indicator.h"
#include "indicator/os_facts.h"
#include "serial/network_port.h"

namespace vx::indicator {

namespace {

// Null until set_holder_finder is called, and a plain pointer read without a lock, so install the
// finder before other threads describe failures. While it is null, a held port is told with its
// holder unknown.
HolderFinder g_holders = nullptr;

std::string range(long long lo, long long hi) {
  return std::to_string(lo) + ".." + std::to_string(hi);
}

std::string address_text(std::int32_t id) {
  return "address " + std::to_string(id);
}

// The network backend reports errno values on every system, and only these few on Windows,
// where the system's own text is for other numbers.
std::string network_error_text(int error) {
  switch (error) {
    case EINVAL:
      return "not a device server's name: rfc2217://HOST:PORT or tcp://HOST:PORT";
    case EHOSTUNREACH:
      return "the host is unknown or cannot be reached";
    case ENETUNREACH:
      return "the network cannot be reached";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      // The division is of whole numbers, so a part of a second is dropped: a budget of 2500 ms
      // would read "2 s".
      return "no connection within " + std::to_string(serial::kOpenBudgetMs / 1000) + " s";
    case EPROTO:
      return "the RFC 2217 negotiation did not complete within " +
             std::to_string(serial::kOpenBudgetMs / 1000) + " s";
    case EOPNOTSUPP:
      return "the device server refused the Com Port Control option (RFC 2217), so the rate "
             "cannot reach its line; if its port is a raw TCP one, name it with tcp://HOST:PORT";
    case ECONNRESET:
      return "the connection was reset";
    case EIO:
      return "input/output error";
    default:
      return std::strerror(error);
  }
}

// How the line went away, in words: "the device server reset the connection after 10 bytes".
// count: the bytes of the failing read, where they tell something.
std::string loss_text(const serial::LossReport& loss, bool count) {
  using serial::LossCause;
  // Left empty when the count is not wanted or is zero, so the phrases below can append it as it
  // is.
  std::string after;
  if (count && loss.after_bytes > 0) {
    after =
        " after " + std::to_string(loss.after_bytes) + (loss.after_bytes == 1 ? " byte" : " bytes");
  }
  switch (loss.cause) {
    case LossCause::kClosed:
      return "the device server closed the connection" + after;
    case LossCause::kReset:
      // No code counts as a plain reset. Another code is told in its own words: EIO after 3 bytes
      // gives "the connection to the device server broke (input/output error) after 3 bytes".
      return (loss.os_code == ECONNRESET || loss.os_code == 0
                  ? "the device server reset the connection"
                  : "the connection to the device server broke (" +
                        network_error_text(loss.os_code) + ")") +
             after;
    case LossCause::kServerText:
      return "the device server said \"" + std::string(loss.text) + "\" and hung up";
    case LossCause::kGone:
      // This is a device of this machine, so error_text words the code, not network_error_text.
      // Code 0 is told as a hang-up.
      return "the device went away (" +
             (loss.os_code != 0 ? error_text(loss.os_code) : std::string("hang-up")) + ")";
    case LossCause::kNone:
      break;
  }
  return "the line was lost";
}

// What to do about a lost line, by how it went.
std::string loss_hint(const serial::LossReport& loss) {
  using serial::LossCause;
  switch (loss.cause) {
    case LossCause::kServerText:
      return "the fault is on the device server's side (its serial device, or another client "
             "holding it)";
    case LossCause::kGone:
      return "check that the adapter is plugged in, then open the port again";
    default:
      return "check that the device server is running and that no other client holds its "
             "port, then open it again";
  }
}

// A loss during negotiation is told before the open report, since it says how the attempt ended.
// Without one the error code gives the reason, and the advice follows from that code or from the
// cause of the failed open.
std::string network_open_failure(const std::string& place, const serial::OpenReport& open,
                                 const serial::LossReport& loss) {
  const std::string head = "cannot open " + place + ": ";
  if (loss.lost()) {
    return head + loss_text(loss, false) +
           (loss.cause == serial::LossCause::kServerText ? "" : " while negotiating") + "; " +
           loss_hint(loss);
  }
  const std::string why = open.os_code != 0 ? network_error_text(open.os_code) : "failed";
  // The words for these two codes already say what to do, so no advice is added.
  if (open.os_code == EINVAL || open.os_code == EOPNOTSUPP) return head + why;
  if (open.cause == serial::OpenCause::kConfig) {
    return head + why + "; check that the port is the device server's RFC 2217 (telnet) " +
           "accepter, or name a raw one with tcp://";
  }
  return head + why + "; check the host and the port, and that the device server is running " +
         "and reachable from here";
}

// The order of the tests matters: a bad name has no device to ask about, and a network target's
// codes need the network's words, so both are told before the switch on local causes. A network
// target whose report has no cause goes on to the last line, which names the place and the rate.
std::string open_failure(const serial::Target& target, const std::string& place, std::int32_t rate,
                         const serial::OpenReport& open, const serial::LossReport& loss) {
  using serial::OpenCause;
  const std::string head = "cannot open " + place + ": ";
  if (target.kind == serial::NameKind::kBadName) {
    if (target.problem.empty()) return head + "names nothing this program opens";
    // "COM0 maps to no device" names the place itself.
    if (target.problem.rfind(place + " ", 0) == 0) return target.problem;
    return head + target.problem;
  }
  if (target.network() && open.cause != OpenCause::kNone) {
    return network_open_failure(place, open, loss);
  }
  const std::string& device = target.device;
  const std::string os = open.os_code != 0 ? error_text(open.os_code) : "";
  switch (open.cause) {
    case OpenCause::kNoDevice:
      return head + "no such device (" + os + "); check the name, and that the adapter is " +
             "plugged in (vxctl ports lists the ports of this machine)";
    // The holder is looked up while the failure is being told, not when the open failed, so the
    // program may have let go by then. An empty answer is told as a holder that cannot be seen.
    case OpenCause::kHeld: {
      const std::string who = g_holders != nullptr ? g_holders(device) : "";
      return head + "another process holds it (" +
             (who.empty() ? std::string("which one cannot be seen from here") : "held by " + who) +
             "); end that program or wait until it lets go";
    }
    // Joining a group helps only where an ordinary group owns the device. With "dialout" the
    // advice is "sudo adduser $USER dialout"; with root or no known group the user is told to ask
    // for the right instead.
    case OpenCause::kDenied: {
      const std::string group = group_of(device);
      if (group.empty() || group == "root") {
        return head + "permission denied (" + os + "); ask for the right to open it";
      }
      return head + "permission denied; join the group " + group +
             " that owns it (sudo adduser $USER " + group + ", then log in again)";
    }
    // What the file is tells more than the error code, which is shown only when file_kind gives
    // nothing.
    case OpenCause::kNotSerial: {
      const std::string kind = file_kind(device);
      return head + "not a serial device (" + (kind.empty() ? os : kind) + ")";
    }
    case OpenCause::kConfig:
      return "opened " + place + " but could not set its line to " + std::to_string(rate) +
             " baud 8N1 (" + os + ")";
    case OpenCause::kOther:
      return head + os;
    case OpenCause::kNone:
      break;
  }
  return "could not open or configure " + place + " at " + std::to_string(rate) + " baud";
}

// "0.4 s"
std::string seconds_text(double seconds) {
  // Rounded to a tenth, so a wait of 40 ms reads "0.0 s". snprintf cuts a longer text to the
  // buffer instead of running past it.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  return buf;
}

std::string line_to(const std::string& place, std::int32_t address) {
  return "the line to the indicator at " + address_text(address) + " on " + place;
}

// Lists the differing fields in the order send compared them, as in "final sent 500, read back
// 400; fall sent 20, read back 0". For a batching failure m.field indexes kBatchingNames, so it
// must be 0 to 7.
std::string mismatch_words(const Failure& f) {
  const bool batching = f.record == Record::kBatching;
  std::string s = batching ? "the batching record read back differs from what was sent: "
                           : "the system settings read back differ from what was sent: ";
  for (std::size_t i = 0; i < f.mismatches.size(); ++i) {
    const Mismatch& m = f.mismatches[i];
    if (i > 0) s += "; ";
    s += batching ? std::string(kBatchingNames[m.field]) : "setting " + std::to_string(m.field);
    s += " sent " + std::to_string(m.sent) + ", read back " + std::to_string(m.received);
  }
  return s;
}

}  // namespace

void set_holder_finder(HolderFinder finder) {
  g_holders = finder;
}

// retry_ms is used only for a lost line: 1500 ends the note in "opening it again in 1.5 s". For a
// recovered one note.seconds tells how long it was away.
std::string note_words(const LineNote& note, const std::string& place, std::int32_t address,
                       long retry_ms) {
  const std::string lost =
      line_to(place, address) + " was lost (" + loss_text(note.loss, false) + ")";
  if (note.kind == LineNote::Kind::kRecovered) {
    return lost + "; connected again after " + seconds_text(note.seconds);
  }
  return lost + "; opening it again in " + seconds_text(retry_ms / 1000.0);
}

// A name that is just the port's digits counts as a number: "3" with port 3 does, "03" does not
// unless its kind is kPort. For other names the device is shown, or the name as given when it has
// none.
std::string place_words(const serial::Target& target) {
  // A port number names its port, mapped or not: "COM3 (/dev/ttyS2)", "COM0".
  const bool number = target.kind == serial::NameKind::kPort ||
                      (!target.name.empty() && target.name == std::to_string(target.port));
  if (!number) return target.device.empty() ? target.name : target.device;
  const std::string com = "COM" + std::to_string(target.port);
  return target.device.empty() ? com : com + " (" + target.device + ")";
}

// The limits and the address reason come from the protocol's own rule for the field, so a changed
// rule changes these words too. A field with no words of its own ends in the plain "does not fit
// its field".
std::string refusal(protocol::Field field, const std::string& name, const std::string& value) {
  const protocol::FieldRule& rule = protocol::field_rule(field);
  const std::string fits = " does not fit its field";
  switch (field) {
    case protocol::Field::kSelectCode:
      return "batching code " + value + fits + ": " + range(rule.min, rule.max);
    case protocol::Field::kBatching:
      return "batching value " + name + "=" + value + fits + ": " + range(rule.min, rule.max);
    case protocol::Field::kSetting1:
    case protocol::Field::kSetting2: {
      const int width = field == protocol::Field::kSetting1 ? 1 : 2;
      return "system setting " + name + "=" + value + fits + " of " + std::to_string(width) +
             (width == 1 ? " character: " : " characters: ") + range(rule.min, rule.max);
    }
    case protocol::Field::kAddress:
      return name + " " + value + " is not an indicator address: " + range(rule.min, rule.max) +
             " (" + rule.reason + ")";
    case protocol::Field::kRate:
      return name + " " + value + " is not a baud rate: " + range(rule.min, rule.max);
    case protocol::Field::kCount:
      break;
  }
  return name + "=" + value + fits;
}

// A line lost during an exchange is told first, then the outcome by its code, where a line that
// recovery is bringing back is told apart from a failed open. countdown false leaves out the time
// to the next attempt.
std::string describe(const Failure& f, const serial::Target& target, std::int32_t address,
                     bool countdown) {
  const std::string place = f.place.empty() ? place_words(target) : f.place;
  const std::string code = std::to_string(f.result) + ": ";
  const std::string where = " the indicator at " + address_text(address) + " on " + place;
  const std::string& op = f.operation;
  // This must come before the switch, whose words for these two results send the user to the
  // cable. The byte count goes only with kBadReply, where the failing step was a read.
  if (f.loss.lost() && (f.result == kWriteFailed || f.result == kBadReply)) {
    // Not the cable: the line itself is gone, and stays gone until it is opened again.
    const std::string lost = code + "the line to" + where + " was lost at " + op + ": " +
                             loss_text(f.loss, f.result == kBadReply);
    // With recovery on, the line is opened again without the user, so the countdown takes the
    // place of the advice.
    if (!f.away) return lost + "; " + loss_hint(f.loss);
    return countdown ? lost + "; opening it again in " + seconds_text(f.retry_ms / 1000.0) : lost;
  }
  switch (f.result) {
    case kOk:
      return "";
    case kPortFailed:
      if (f.away) {
        // Recovering: nothing was sent, and the line comes back by itself if it can.
        std::string s =
            code + line_to(place, address) + " is lost (" + loss_text(f.loss, false) + ")";
        // reopen leaves both reports unfilled when it is called before the backoff has passed, so
        // an attempt is told only by the call that made it.
        if (f.open.cause != serial::OpenCause::kNone || f.attempt_loss.lost()) {
          s += "; the last attempt to open it again: " +
               open_failure(target, place, f.rate, f.open, f.attempt_loss);
        }
        return countdown ? s + "; trying again in " + seconds_text(f.retry_ms / 1000.0) : s;
      }
      return code + open_failure(target, place, f.rate, f.open, f.loss);
    case kBadAddress: {
      // A refused address never reached the handle, so it is taken from the failed check. The
      // address in use is told only when the failure carries no address check.
      const long long id = f.field.field == protocol::Field::kAddress ? f.field.value : address;
      return code + refusal(protocol::Field::kAddress, "address", std::to_string(id));
    }
    case kWriteFailed:
      return code + "the command frame of " + op + " to" + where +
             " was not written whole; check the cable and the port's handshake lines";
    case kBadReply:
      return code + "no reply or a reply of the wrong length from" + where + " to " + op +
             "; check the cable, the rate and the address (vxctl scan finds them)";
    case kReadOnly:
      return code + op + " cannot be written";
    case kNoSuchSetting:
      return code + "no system setting has this number (" + op + ")";
    // This layer's own outcomes are no result of the interface: no code before them.
    case kBadArgument:
      return refusal(f.field.field, f.field_name, std::to_string(f.field.value)) +
             "; nothing was sent";
    case kMismatch:
      return mismatch_words(f);
    // stopped tells a read ended by its pause function from one that ran out of time. The closing
    // "stable 0" holds because read_stable returns success at the first stable reading.
    case kNotStable:
      return std::string(f.stopped ? "stopped" : "no stable reading") + " after " +
             std::to_string(f.polls) + " polls from " + place + "; the last: " + f.last_text +
             " with stable 0";
    case kOutOfMemory:
      return code + "out of memory in " + op;
    default:
      return code + "unexpected result of " + op + " on " + place;
  }
}

}  // namespace vx::indicator
