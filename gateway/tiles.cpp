/*
 * Builds the live page as one HTML string from JSON views. page_html filters the views by the ids
 * asked for, has tile_html write a section for each one left, picks the grid with columns_for and
 * then fills the markers in a copy of the page. The same tile_html writes the blank template, so
 * served tiles and those the script adds have the same markup. Nothing is kept between calls.
 */
#include "gateway/tiles.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace vx::gateway {

namespace {

struct Label {
  const char* name;
  const char* text;
};

// The keys a tile offers and the flags it lights, in the order shown. The page's script reads
// them from the markup: this is their one list.
constexpr Label kKeys[] = {{"null", "Zero"},
                           {"tare", "Tare"},
                           {"print-batching", "Print batching"},
                           {"print-result", "Print result"},
                           {"start", "Start"},
                           {"end", "End"}};
constexpr Label kFlags[] = {{"stable", "STABLE"}, {"motion", "MOTION"}, {"zero", "ZERO"},
                            {"tare", "NET"},      {"gross", "GROSS"},   {"hold", "HOLD"},
                            {"low", "LOW"},       {"high", "HIGH"}};

// The digits' share of a tile's width and height; the page's style sizes them by the same
// figures (15cqw, 35cqh).
constexpr double kDigitsOfWidth = 0.15;
constexpr double kDigitsOfHeight = 0.35;
// The screen the server lays out for before the script measures the real one.
constexpr double kScreenWidth = 16;
// Only the ratio of the two counts: scaling both by one factor scales the digits of every
// candidate grid alike, and columns_for picks the same one.
constexpr double kScreenHeight = 9;

const char* const kOverload = "\u25b2\u25b2\u25b2\u25b2\u25b2";
const char* const kUnderload = "\u25bc\u25bc\u25bc\u25bc\u25bc";

// Fills the first occurrence only, and a page without the marker is left as it is. Text filled in
// earlier is searched again by later calls; names are escaped by then, so their "<" is "&lt;" and
// cannot form a marker.
void replace(std::string& page, std::string_view marker, const std::string& with) {
  const std::size_t at = page.find(marker);
  if (at != std::string::npos) page.replace(at, marker.size(), with);
}

// Local time of the machine vxd runs on, not of the browser. The eight characters and the
// terminator fit the buffer.
std::string clock_text(WallClock::time_point at) {
  const std::time_t t = WallClock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

bool flag_on(const Json& state, const char* name) {
  const auto flags = state.find("flags");
  if (flags == state.end() || !flags->is_object()) return false;
  const auto f = flags->find(name);
  return f != flags->end() && *f == 1;
}

struct Shown {
  std::string digits, unit, range;
};

// What the digits' place shows: the display's digits, the symbols of a value past the range,
// or dashes.
Shown shown_of(const Json& view) {
  // The view is const, and operator[] on a const Json needs the key to exist. A view must
  // therefore carry state, display, age_ms and error, as null when there is nothing to say.
  const Json& state = view["state"];
  if (!state.is_object()) return {"-----", "", "no reading yet"};
  const Json& display = view["display"];
  if (display.is_object()) {
    return {display.value("digits", ""), display.value("unit", ""), ""};
  }
  // Reached only when the view has no display object, so a high or low flag beside shown digits
  // lights its lamp without replacing them.
  if (flag_on(state, "high")) return {kOverload, "", "overload"};
  if (flag_on(state, "low")) return {kUnderload, "", "underload"};
  return {"-----", "", "no value"};
}

std::string tile_html(const Json& view, bool commands, WallClock::time_point now) {
  const std::string id = view.value("id", "");
  const bool online = view.value("online", false);
  const bool stale = view.value("stale", false);
  const bool out = !online || stale;
  // Offline wins over stale when both hold; the overlay's word below follows the same order.
  const char* state_class = !online ? " offline" : stale ? " stale" : "";
  const Json& state = view["state"];
  std::string h = "<section class=\"tile";
  h += state_class;
  h += "\"";
  // The template has an empty id and gets neither attribute, so the page holds no element with a
  // bare "tile-" id.
  if (!id.empty()) h += " id=\"tile-" + html_escape(id) + "\" data-id=\"" + html_escape(id) + "\"";
  h += ">\n<header><h2 class=\"name\">" + html_escape(view.value("name", id)) +
       "</h2><span class=\"avail\">" + (online ? "online" : "offline") + "</span></header>\n";
  const Shown shown = shown_of(view);
  h += "<div class=\"reading\"><span class=\"weight\">" + html_escape(shown.digits) +
       "</span><span class=\"unit\">" + html_escape(shown.unit) + "</span></div>\n";
  // The range goes in unescaped because shown_of fills it from fixed words only.
  h += "<div class=\"range\">" + shown.range + "</div>\n<div class=\"flags\">";
  for (const Label& f : kFlags) {
    // Motion is not read from the state: it is lit whenever stable is not set. Without a state
    // every lamp stays dark, motion included.
    const bool lit =
        state.is_object() &&
        (std::string_view(f.name) == "motion" ? !flag_on(state, "stable") : flag_on(state, f.name));
    h += std::string("<span class=\"flag ") + f.name + (lit ? " lit" : "") + "\" data-flag=\"" +
         f.name + "\">" + f.text + "</span>";
  }
  h += "</div>\n<div class=\"status\"><span class=\"since\">";
  if (out && id.size() > 0) {
    const Json& age = view["age_ms"];
    if (age.is_number()) {
      // The time is counted back from now: an age of 12000 ms at 10:00:20 gives "no answer since
      // 10:00:08 (12 s)".
      const long long ms = age.get<long long>();
      h += "no answer since " + clock_text(now - std::chrono::milliseconds(ms)) + " (" +
           std::to_string(ms / 1000) + " s)";
    } else {
      h += "no answer yet";
    }
  }
  h += "</span>";
  const Json& error = view["error"];
  // The block is written even without an error, only hidden, so the element is there in every
  // tile, the template's included.
  h += error.is_object() ? "<details class=\"cause\">" : "<details class=\"cause\" hidden>";
  h += "<summary>details</summary><div class=\"error\">";
  if (error.is_object()) {
    h += html_escape(error.value("error", ""));
    const long retry = error.value("retry_in_ms", 0L);
    if (retry > 0) h += "; next try in " + std::to_string(retry) + " ms";
  }
  h += "</div></details></div>\n";
  if (commands) {
    h += "<div class=\"keys\">";
    for (const Label& k : kKeys) {
      h += std::string("<button type=\"button\" data-key=\"") + k.name + "\"" +
           (out ? " disabled" : "") + ">" + k.text + "</button>";
    }
    h += "</div>\n<div class=\"answer\"></div>\n";
  }
  h += std::string("<div class=\"overlay\">") +
       (!online ? "OFFLINE"
        : stale ? "STALE"
                : "") +
       "</div>\n</section>\n";
  return h;
}

}  // namespace

std::vector<std::string> only_ids(std::string_view param) {
  std::vector<std::string> ids;
  while (!param.empty()) {
    const std::size_t comma = param.find(',');
    // Without a comma the count is npos and substr takes all that is left; the next line then
    // empties param, which ends the loop. "a, b,,a" gives a and b.
    std::string_view one = param.substr(0, comma);
    param = comma == std::string_view::npos ? std::string_view() : param.substr(comma + 1);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty() && std::find(ids.begin(), ids.end(), one) == ids.end()) ids.emplace_back(one);
  }
  return ids;
}

// One pass over the source, so the "&" of an entity just written is not escaped again. Escaping a
// text twice would show the entities themselves, so call this once, where the text enters the
// markup. Bytes of UTF-8 pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Tries every column count from 1 to n. Four tiles on 16 x 9: one column gives min(2.4, 0.79), two
// give min(1.2, 1.58), three min(0.8, 1.58), four min(0.6, 3.15); the largest is 1.2, so two
// columns.
int columns_for(std::size_t n, double width, double height) {
  int best = 1;
  double best_digits = 0;
  for (std::size_t c = 1; c <= std::max<std::size_t>(n, 1); ++c) {
    // Rounded up, so a part-filled last row counts: 5 tiles in 2 columns take 3 rows. With no
    // tiles this is 0, the height bound becomes infinite and the width alone decides, giving one
    // column.
    const std::size_t rows = (n + c - 1) / c;
    const double digits = std::min(kDigitsOfWidth * width / static_cast<double>(c),
                                   kDigitsOfHeight * height / static_cast<double>(rows));
    // Strictly greater, so that on a tie the grid with fewer columns stays.
    if (digits > best_digits) {
      best_digits = digits;
      best = static_cast<int>(c);
    }
  }
  return best;
}

std::string page_html(std::string_view page, const std::vector<Json>& views,
                      const PageRequest& request, WallClock::time_point now) {
  std::string tiles;
  std::size_t shown = 0;
  std::vector<std::string> served;
  for (const Json& v : views) {
    const std::string id = v.value("id", "");
    // Noted before the filter, since the notice must tell an id that is not served from one merely
    // not shown. Tiles keep the order of the views, not that of the ids asked for.
    served.push_back(id);
    if (!request.only.empty() &&
        std::find(request.only.begin(), request.only.end(), id) == request.only.end()) {
      continue;
    }
    tiles += tile_html(v, request.commands, now);
    ++shown;
  }
  std::string notice;
  for (const std::string& id : request.only) {
    if (std::find(served.begin(), served.end(), id) != served.end()) continue;
    notice += notice.empty() ? "not on this gateway: " : ", ";
    notice += html_escape(id);
  }
  if (!notice.empty()) {
    std::string list;
    for (const std::string& id : served) list += (list.empty() ? "" : ", ") + html_escape(id);
    // Asked for a,x,y where a and b are served, this reads "not on this gateway: x, y (it serves
    // a, b)".
    notice = "<span id=\"notice\" class=\"notice\">" + notice + " (it serves " +
             (list.empty() ? "none" : list) + ")</span>";
  }
  const int cols = columns_for(shown, kScreenWidth, kScreenHeight);
  // An empty page still gets one row, so the class is never rows-0. Five tiles give cols-2 rows-3.
  const std::size_t rows = shown == 0 ? 1 : (shown + cols - 1) / static_cast<std::size_t>(cols);

  std::string out(page);
  replace(out, "<!--vxd:title-->", "vxd \u2014 " + html_escape(request.gateway));
  replace(out, "<!--vxd:token-->",
          request.commands ? "<input id=\"token\" type=\"password\" placeholder=\"token for the "
                             "keys\" autocomplete=\"off\">"
                           : "");
  replace(out, "<!--vxd:notice-->", notice);
  replace(out, "<!--vxd:layout-->",
          "cols-" + std::to_string(cols) + " rows-" + std::to_string(rows));
  replace(out, "<!--vxd:tiles-->", tiles);
  // Online and not stale, so the copied tile starts with no overlay word and its keys enabled. The
  // nulls are needed: tile_html looks these keys up in a const view.
  replace(out, "<!--vxd:template-->",
          tile_html(Json{{"id", ""},
                         {"name", ""},
                         {"online", true},
                         {"state", nullptr},
                         {"display", nullptr},
                         {"stale", false},
                         {"age_ms", nullptr},
                         {"error", nullptr}},
                    request.commands, now));
  return out;
}

}  // namespace vx::gateway
