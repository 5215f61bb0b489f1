// A program that quits while its tile calls still open connections: it
// starts 64 tile calls of the table (arguments 2 and 3, schema and table,
// column geom) on a key=value connection string (argument 1), waits the
// microseconds of argument 4 and returns from main with the calls in flight.
// Its exit status is 0 unless the process crashes on the way out.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "postgis_tiles/tile_commands.h"
#include "runtime/runtime.h"

namespace {

using namespace quillmor;

runtime::Task<void> draw(std::shared_ptr<postgis_tiles::PostgisTilesState> state,
                         postgis_tiles::PostgisTileSourceRequest source, std::uint32_t x) {
  auto drawing = postgis_tiles::postgis_tiles_tile(std::move(state), std::move(source), 6, x, 20);
  co_await std::move(drawing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  // The teardown after main takes a while, as a program's own teardown does:
  // registered before the first connection, this runs after OpenSSL's exit
  // handler.
  std::atexit([] { ::usleep(50000); });
  auto state = std::make_shared<postgis_tiles::PostgisTilesState>();
  // Four databases as far as the pools know (the same one under four
  // application names), so that more connections open at once.
  for (std::uint32_t x = 0; x < 64; ++x) {
    postgis_tiles::PostgisTileSourceRequest source{
        std::string(argv[1]) + " application_name=quit" + std::to_string(x % 4), argv[2], argv[3], "geom",
        std::nullopt};
    runtime::Runtime::get().spawn(draw(state, std::move(source), x));
  }
  ::usleep(static_cast<useconds_t>(std::stoul(argv[4])));
  return 0;
}
