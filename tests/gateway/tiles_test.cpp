// The page as served: tiles made from the same views the event stream sends, every text
// escaped, the words an operator reads for an indicator that does not answer, and the filter.
#include "gateway/tiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "connection/result_codes.h"
#include "gateway/http.h"
#include "gateway/snapshot.h"

using namespace vx;
using namespace vx::gateway;

namespace {

// A cut-down page with the markers page_html fills. The template marker comes after main, and the
// script holds no marker, so the tests can tell that text around the markers passes through as it
// was.
const std::string kPage =
    "<h1><!--vxd:title--></h1><!--vxd:notice--><!--vxd:token--><main class=\"<!--vxd:layout-->\">"
    "<!--vxd:tiles--></main><template><!--vxd:template--></template><script>x</script>";

// The tile of id within page, from its opening tag to its end.
std::string tile_of(const std::string& page, const std::string& id) {
  // Without any tile this gives npos, the search for the id then starts past the end and finds
  // nothing, and the result is an empty string. The tests read that as "no tile".
  const std::size_t at = page.find("<section class=\"tile");
  std::size_t from = page.find("id=\"tile-" + id + "\"", at);
  if (from == std::string::npos) return "";
  // Steps back from the id to the opening of its section, so that the class carrying offline or
  // stale is part of what the tests search.
  from = page.rfind("<section", from);
  return page.substr(from, page.find("</section>", from) - from);
}

// An indicator not read yet: polled every 100 ms, with no reading and no last success. The tests
// add to this what their case needs.
Snapshot snapshot(const std::string& id, const std::string& name) {
  Snapshot s;
  s.config.id = id;
  s.config.name = name;
  s.config.poll_ms = 100;
  s.cycle = std::chrono::milliseconds(100);
  return s;
}

// Sets by hand what a good poll at t would leave. Only t differs between callers, and it decides
// how old the reading looks. The flags leave out motion, whose lamp must then stay unlit.
void read_at(Snapshot& s, SteadyClock::time_point t) {
  indicator::Reading r;
  r.parsed = true;
  r.value.sign = '+';
  std::snprintf(r.value.number, sizeof r.value.number, "%s", "12.50");
  std::snprintf(r.value.unit, sizeof r.value.unit, "%s", "kg");
  s.reading = r;
  s.last_success = t;
  s.online = true;
  s.state = Json{{"weight", "+12.50 kg"}, {"flags", {{"stable", 1}, {"gross", 1}, {"tare", 0}}}};
}

}  // namespace

// Both kinds of quote are escaped because the same function serves attribute values. The two bytes
// of a UTF-8 letter pass unchanged.
TEST(PageText, EscapedForElementsAndAttributes) {
  const struct {
    const char* text;
    const char* html;
  } kCases[] = {{"Silo 1, flour", "Silo 1, flour"},
                {"<script>", "&lt;script&gt;"},
                {"a & b", "a &amp; b"},
                {"\"x\" 'y'", "&quot;x&quot; &#39;y&#39;"},
                {"Waage \xc3\xa4", "Waage \xc3\xa4"},
                {"", ""}};
  for (const auto& k : kCases) EXPECT_EQ(html_escape(k.text), k.html) << k.text;
}

// Spaces around an id are trimmed, empty parts dropped, and a repeated id keeps its first place:
// "a,,a,b" gives a, b.
TEST(PageText, OnlyIdsInTheirOrderOnce) {
  const struct {
    const char* param;
    std::vector<std::string> ids;
  } kCases[] = {{"", {}},
                {"silo1", {"silo1"}},
                {"silo1,silo2", {"silo1", "silo2"}},
                {" silo2 , silo1,", {"silo2", "silo1"}},
                {"a,,a,b", {"a", "b"}},
                {",", {}}};
  for (const auto& k : kCases) EXPECT_EQ(only_ids(k.param), k.ids) << k.param;
}

// Three tiles on 1920 by 1040 take two columns, cells of about 960 by 520, where one column would
// leave only about 346 of height. On 800 by 1280 one column wins. No tiles still give one column,
// not zero.
TEST(PageLayout, ColumnsGiveTheLargestDigits) {
  const struct {
    std::size_t n;
    double width, height;
    int cols;
  } kCases[] = {{0, 1920, 1040, 1},  {1, 1920, 1040, 1}, {2, 1920, 1040, 1},
                {3, 1920, 1040, 2},  {4, 1920, 1040, 2}, {6, 1920, 1040, 2},
                {12, 1920, 1040, 3}, {12, 1280, 760, 3}, {3, 800, 1280, 1}};
  for (const auto& k : kCases) {
    EXPECT_EQ(columns_for(k.n, k.width, k.height), k.cols)
        << k.n << " on " << k.width << "x" << k.height;
  }
}

TEST(PageHtml, TilesAsTheStreamWouldShowThem) {
  // The page shows times of day in local time, so the zone is fixed before the page is made, and
  // tzset has the C library read it again.
  setenv("TZ", "UTC", 1);
  tzset();
  const SteadyClock::time_point t = SteadyClock::now();
  // The last good reading of silo2 and silo4 is 42 s old, so with the wall clock at 10:42:07 their
  // tiles must say 10:41:25.
  const SteadyClock::time_point now = t + std::chrono::seconds(42);
  // 2027-01-02 10:42:07 UTC.
  const WallClock::time_point wall = WallClock::from_time_t(1798886527);

  Snapshot live = snapshot("silo1", "Silo 1, <flour> & \"rye\"");
  read_at(live, now);
  // The name is empty, so the tile must fall back to the id as its heading.
  Snapshot gone = snapshot("silo2", "");
  read_at(gone, t);
  gone.online = false;
  gone.last_failed = true;
  gone.last_result = kPortFailed;
  gone.last_error = "cannot open /dev/ttyUSB1: <gone>";
  gone.retry_in_ms = 400;
  Snapshot never = snapshot("silo3", "Silo 3");
  never.last_failed = true;
  never.last_error = "the line is not open yet";
  // Still online and with no failure noted, but 42 s without a reading against a cycle of 100 ms:
  // stale, not offline.
  Snapshot stale = snapshot("silo4", "Silo 4");
  read_at(stale, t);

  std::vector<Json> views;
  for (const Snapshot* s : {&live, &gone, &never, &stale}) views.push_back(indicator_view(*s, now));
  // Title, commands allowed, and no filter. Four tiles give the two columns and two rows checked
  // below.
  const std::string page = page_html(kPage, views, {"line <3", true, {}}, wall);

  EXPECT_NE(page.find("<h1>vxd \u2014 line &lt;3</h1>"), std::string::npos);
  EXPECT_NE(page.find("<input id=\"token\""), std::string::npos) << "a token box with commands";
  EXPECT_NE(page.find("class=\"cols-2 rows-2\""), std::string::npos);
  EXPECT_NE(page.find("<script>x</script>"), std::string::npos) << "the script as it was";
  EXPECT_EQ(page.find("<!--vxd:"), std::string::npos) << "every marker filled";

  // (id, what its tile holds, what it must not)
  const struct {
    const char* id;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  } kTiles[] = {
      {"silo1",
       {"<section class=\"tile\"", "<h2 class=\"name\">Silo 1, &lt;flour&gt; &amp; &quot;rye&quot;",
        "<span class=\"weight\">+12.50</span><span class=\"unit\">kg</span>",
        "class=\"flag stable lit\"", "class=\"flag gross lit\"", "class=\"flag tare\"",
        "class=\"flag motion\"", "<span class=\"since\"></span>",
        "<details class=\"cause\" hidden>", "<button type=\"button\" data-key=\"tare\">Tare",
        "<div class=\"overlay\"></div>"},
       {"disabled", "<flour>"}},
      {"silo2",
       {"<section class=\"tile offline\"", "<h2 class=\"name\">silo2</h2>",
        "<span class=\"weight\">+12.50</span>", "no answer since 10:41:25 (42 s)",
        "<details class=\"cause\">", "cannot open /dev/ttyUSB1: &lt;gone&gt;; next try in 400 ms",
        "data-key=\"tare\" disabled>", "<div class=\"overlay\">OFFLINE</div>"},
       {"<gone>"}},
      {"silo3",
       {"<section class=\"tile offline\"", "<span class=\"weight\">-----</span>", "no reading yet",
        "no answer yet", "<div class=\"overlay\">OFFLINE</div>", "data-key=\"null\" disabled>"},
       {"lit"}},
      {"silo4",
       {"<section class=\"tile stale\"", "no answer since 10:41:25 (42 s)",
        "data-key=\"end\" disabled>", "<div class=\"overlay\">STALE</div>"},
       {"OFFLINE"}},
  };
  for (const auto& k : kTiles) {
    const std::string tile = tile_of(page, k.id);
    // Stops here if the tile is not found: in an empty string the checks for what must be absent
    // would all pass.
    ASSERT_FALSE(tile.empty()) << k.id;
    for (const std::string& h : k.holds) EXPECT_NE(tile.find(h), std::string::npos) << k.id << h;
    for (const std::string& l : k.lacks) EXPECT_EQ(tile.find(l), std::string::npos) << k.id << l;
  }
}

// The filter chooses tiles but does not order them: asking for c, a still shows a before c.
// Unknown ids are named in the notice, escaped, beside the ids served.
TEST(PageHtml, OnlyTheIndicatorsAskedForAndTheUnknownNamed) {
  std::vector<Json> views;
  const SteadyClock::time_point now = SteadyClock::now();
  for (const char* id : {"a", "b", "c"}) views.push_back(indicator_view(snapshot(id, ""), now));
  const struct {
    std::vector<std::string> only;
    std::vector<std::string> shown;
    std::string notice;
  } kCases[] = {
      {{}, {"a", "b", "c"}, ""},
      {{"c", "a"}, {"a", "c"}, ""},
      {{"a", "zz", "<i>"},
       {"a"},
       "<span id=\"notice\" class=\"notice\">not on this gateway: zz, &lt;i&gt; (it serves a, b, "
       "c)</span>"},
      {{"zz"}, {}, "not on this gateway: zz (it serves a, b, c)"},
  };
  for (const auto& k : kCases) {
    const std::string page = page_html(kPage, views, {"gw", false, k.only}, WallClock::now());
    for (const char* id : {"a", "b", "c"}) {
      const bool want = std::find(k.shown.begin(), k.shown.end(), id) != k.shown.end();
      EXPECT_EQ(!tile_of(page, id).empty(), want) << id;
    }
    EXPECT_EQ(page.find("<input id=\"token\""), std::string::npos) << "no token box";
    EXPECT_EQ(page.find("<button"), std::string::npos) << "no keys without a token";
    if (k.notice.empty()) {
      // The bare word is enough to look for, since the marker that contains it must have been
      // replaced too.
      EXPECT_EQ(page.find("notice"), std::string::npos);
    } else {
      EXPECT_NE(page.find(k.notice), std::string::npos) << page;
    }
  }
}
