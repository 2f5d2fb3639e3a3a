// The live page as served: the tiles of the indicators shown, made from the views the event
// stream sends, so that the first paint needs no round trip; the page's script then keeps them
// from the stream. Every text put in the page is escaped here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/state.h"
#include "indicator/json.h"

namespace vx::gateway {

struct PageRequest {
  std::string gateway;            // the gateway's name, in the title
  bool commands = false;          // a token is configured: the key buttons and the token box
  std::vector<std::string> only;  // the ids asked for (?only=a,b); every indicator when empty
};

// The ids of ?only=a,b in the order given: spaces around each dropped, empty ones and repeats
// left out.
std::vector<std::string> only_ids(std::string_view param);

// Text for HTML, in an element or a quoted attribute.
std::string html_escape(std::string_view text);

// Columns of tiles for n tiles on an area of width x height: the grid whose digits come out
// largest, the digits being bounded by the tile's width and by its height.
int columns_for(std::size_t n, double width, double height);

// The page with its markers filled: <!--vxd:title-->, <!--vxd:token--> (the token box when
// commands are on), <!--vxd:notice--> (ids asked for that are not served), <!--vxd:layout-->
// (the grid's classes), <!--vxd:tiles--> (a tile per view shown) and <!--vxd:template-->
// (an empty tile, which the script copies for an indicator added later). views are those of
// indicator_view; now is the wall clock, for "no answer since".
std::string page_html(std::string_view page, const std::vector<Json>& views,
                      const PageRequest& request, WallClock::time_point now);

}  // namespace vx::gateway
