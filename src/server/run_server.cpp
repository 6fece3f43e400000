#include "http/log.hpp"
#include "http/server.hpp"
#include "runtime/fatal.hpp"
#include "server/routes.hpp"
#include "server/server.hpp"

#include <fmt/format.h>


namespace tavro {

runtime::Task<void> run_server(runtime::Runtime& rt, BasePaths paths, std::uint16_t port) {
  http::ConfigSource config =
      http::ConfigSource::standard().merge("port", port).merge("address", "127.0.0.1");
  http::Server server = http::Server::create(std::move(config));
  server.manage(paths);

  const std::filesystem::path BasePaths::*const folders[] = {
      &BasePaths::tavro_dir, &BasePaths::micropython_dir, &BasePaths::scratch_dir,
      &BasePaths::cobaltrine_dir, &BasePaths::vexarunes_dir};
  // Each file server gets its own rank, from 1 for tavro_dir up to 5 for vexarunes_dir, following
  // BasePaths' field order.
  int rank = 1;
  for (const auto folder : folders) {
    server.mount("/", http::FileServer(paths.*folder, {.index = true}).rank(rank++));
  }
  server.mount("/", {micropython_route_info(), scratch_route_info(), cobaltrine_route_info(),
                     vexarunes_route_info()});

  http::Result<http::PreparedServer> prepared = co_await std::move(server).prepare();
  if (!prepared) {
    runtime::fatal(
        fmt::format("the server could not be prepared: {}", prepared.error().diagnostic()));
  }

  // Through the log's own queue, so that the line follows the launch
  // summary that prepare logged and never waits on a reader.
  auto announce = [port](std::uint16_t) {
    http::log::print(fmt::format("Server started at port {}\n", port));
  };
  // The announce callback runs once the server listens; serve only returns when serving stops.
  http::Result<http::Stopped> served =
      co_await std::move(*prepared).serve(rt, std::move(announce));
  if (!served) {
    // A server that cannot listen leaves the launcher nothing to show.
    served.error().report();
    runtime::fatal(served.error().abort_message());
  }
}

runtime::Task<void> run_server(BasePaths paths, std::uint16_t port) {
  runtime::Runtime* rt = runtime::Runtime::current();
  // Runtime::current() is null off a worker thread, and serve needs a runtime to run on.
  if (!rt) runtime::fatal("the server must run on a runtime worker thread");
  co_await run_server(*rt, std::move(paths), port);
}

}  // namespace tavro
