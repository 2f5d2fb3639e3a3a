// Every command runs from its own row of the command table: the frame's length, the wait
// before the read, the read size and the acceptance all follow the row, so editing a row
// changes what the member sends, waits for and reads. The sleep is recorded instead of slept
// (linked with --wrap).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connection/result_codes.h"
#include "protocol/commands.h"
#include "scripted_port.h"
#include "test_util.h"

namespace {

std::vector<vx::Long> g_waits;

}  // namespace

// The mangled name of vx::sleep_ms(int), as --wrap sees it.
extern "C" void __wrap__ZN2vx8sleep_msEi(vx::Long ms) {
  g_waits.push_back(ms);
}

namespace {

using vx::protocol::Cmd;

struct Case {
  Cmd cmd;
  std::function<vx::Result(CVX&)> run;
};

const Case kCases[] = {
    {Cmd::KW, [](CVX& c) { return c.UpdateWeightStr(); }},
    {Cmd::KB, [](CVX& c) { return c.PrintBatching(); }},
    {Cmd::KC, [](CVX& c) { return c.PrintResult(); }},
    {Cmd::KS, [](CVX& c) { return c.BatchingStart(); }},
    {Cmd::KP, [](CVX& c) { return c.BatchingEnd(); }},
    {Cmd::KZ, [](CVX& c) { return c.KeyNull(); }},
    {Cmd::KT, [](CVX& c) { return c.KeyTare(); }},
    {Cmd::HE, [](CVX& c) { return c.BatchingSetCurrent(7); }},
    {Cmd::HA, [](CVX& c) { return c.DownloadBatchingSettings(); }},
    {Cmd::HT, [](CVX& c) { return c.UploadBatchingSettings(); }},
    {Cmd::SF, [](CVX& c) { return c.DownloadSystemSettings(); }},
    {Cmd::ST, [](CVX& c) { return c.UploadSystemSettings(); }},
};

TEST(Rows, EveryCommandSendsWaitsAndReadsByItsRow) {
  for (const Case& c : kCases) {
    const vx::protocol::Command& row = vx::protocol::command(c.cmd);
    const std::string code(row.code, 2);
    SCOPED_TRACE(code);
    ScriptedPort port;
    CVX vx;
    vx.attach_port(&port);
    ASSERT_EQ(vx.Open(1, 9600), vx::kOk);
    g_waits.clear();

    // The shortest reply the row accepts (for HT and ST: of the record's text length), then
    // one byte short of it, then one more than the read takes.
    const int shortest = row.text_len != 0 ? row.text_len : row.accept_len;
    port.reply(std::string(static_cast<std::size_t>(shortest), '1'));
    EXPECT_EQ(c.run(vx), vx::kOk);
    port.reply(std::string(static_cast<std::size_t>(row.accept_len - 1), '1'));
    EXPECT_EQ(c.run(vx), vx::kBadReply);

    ASSERT_EQ(port.written.size(), 2u);
    for (const std::string& frame : port.written) {
      ASSERT_EQ(frame.size(), static_cast<std::size_t>(row.frame_len));
      EXPECT_EQ(frame.substr(0, 5), "D01" + code);
      EXPECT_EQ(frame.substr(frame.size() - 2), "\r\n");
    }
    EXPECT_EQ(port.read_sizes, std::vector<std::int32_t>(2, row.read_size));
    EXPECT_EQ(g_waits, std::vector<vx::Long>(2, row.wait_ms));

    if (row.accept == vx::protocol::Accept::kAtLeast && row.text_len == 0) {
      // A longer reply is taken up to the read size; the rest waits for the next read.
      port.reply(std::string(static_cast<std::size_t>(row.read_size + 1), '2'));
      EXPECT_EQ(c.run(vx), vx::kOk);
      EXPECT_EQ(read_str(vx).size(), static_cast<std::size_t>(row.read_size));
      EXPECT_EQ(port.bursts.size(), 1u);
    }
  }
}

}  // namespace
