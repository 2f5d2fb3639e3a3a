// When the bytes read so far are the whole reply a command accepts, so that a read may end
// there rather than on the gap after it. Pure: the command's row and the bytes, nothing else.
#pragma once

#include <cstdint>

#include "protocol/commands.h"

namespace vx::protocol {

enum class FrameVerdict : std::uint8_t {
  kNotYet,    // a prefix of the reply: keep reading
  kWhole,     // the reply, ending in CR LF at the length the row accepts
  kNotFrame,  // more than such a reply, or not one: the gap ends the read and judges it
};

// The length the reply must have to be whole: the exact length, a record's text length, or 0
// for a query, whose reply ends at its first CR LF after at least accept_len bytes.
constexpr std::int32_t framed_length(const Command& cmd) {
  if (cmd.accept == Accept::kExact) return cmd.accept_len;
  return cmd.text_len;
}

constexpr bool ends_crlf(const std::uint8_t* bytes, std::int32_t at) {
  return at >= 2 && bytes[at - 2] == '\r' && bytes[at - 1] == '\n';
}

constexpr FrameVerdict frame_verdict(const Command& cmd, const std::uint8_t* bytes,
                                     std::int32_t n) {
  const std::int32_t len = framed_length(cmd);
  if (len > 0) {
    if (n < len) return FrameVerdict::kNotYet;
    return n == len && ends_crlf(bytes, n) ? FrameVerdict::kWhole : FrameVerdict::kNotFrame;
  }
  // A query: the reply is whole at its first CR LF; bytes after it mean it was something else.
  const std::int32_t min = cmd.accept_len < 2 ? 2 : cmd.accept_len;
  for (std::int32_t end = min; end <= n; ++end) {
    if (ends_crlf(bytes, end)) return end == n ? FrameVerdict::kWhole : FrameVerdict::kNotFrame;
  }
  return n >= cmd.read_size ? FrameVerdict::kNotFrame : FrameVerdict::kNotYet;
}

}  // namespace vx::protocol
