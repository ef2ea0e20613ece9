/*
 * Turns the command line into a running gateway and takes it down in order. Run parses the flags,
 * builds the logger, telemetry, admin endpoint, service and one of two ext_proc transports, then
 * opens the listener and starts the long-running work as tasks of a group. A watcher thread waits
 * for the group's context to end and then turns health off, stops the admin endpoint and drains
 * the ext_proc server, which lets the serving task return. Later objects refer to earlier ones, so
 * the order of declarations in Run is also the order of teardown, reversed.
 */
#include "cmd/run.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <type_traits>

#include "cmd/child.h"
#include "cmd/listen.h"
#include "core/config/observability.h"
#include "core/flags/flags.h"
#include "core/flags/values.h"
#include "core/grpc/health.h"
#include "core/grpc/server.h"
#include "core/observability/admin_server.h"
#include "core/run/context.h"
#include "core/run/group.h"
#include "core/run/signals.h"
#include "extproc/h2_process.h"
#include "extproc/server_builder.h"
#include "observation/provider.h"
#include "observation/telemetry_observer.h"
#include "version/version.h"

namespace tarsel::cmd {
namespace {

// ParseFlags fills this in two ways: plain strings are copied after parsing, bounded values are
// written by their checks. The checks run for flags that were not given as well, so after a parse
// the default text in the bound call decides the value, not the initializer here.
struct Flags {
  std::string socket, addr, log_level, child, child_args;
  std::string method_header, tool_header, hitl_header, tool_separator;
  std::string expected_headers_metadata, observability_json;
  // "grpc" or "nghttp2".
  std::string transport = "grpc";
  grpc_server::ServerLimits limits;
  mcp::ServiceLimits service;
  std::chrono::milliseconds admin_idle = observability::kIdleLimit;
  size_t admin_header_bytes = observability::kHeaderBytesLimit;
  size_t log_value_bytes = log::kMaxTextValueBytes;
  size_t log_buffer_bytes = log::kQueueBytes;
};

// Descriptors kept out of the ext_proc connection limit: the admin
// endpoint's clients, telemetry exports, the child's pipes, files.
constexpr int64_t kDescriptorReserve = 256;

// Parses the command line; exits for help (0) and bad flags (2).
Flags ParseFlags(const std::vector<std::string>& args) {
  flags::FlagSet fs("tarsel-mcp-gateway");
  Flags f;
  // Registers a text flag and returns the step that later copies its value out. The reference
  // points into the flag set and is read after Parse, so the string must stay in place while
  // further flags are added.
  auto bind = [&](std::string* dst, const char* name, const char* def,
                  const char* help) {
    std::string& v = fs.String(name, def, help);
    return [dst, &v] { *dst = v; };
  };
  std::vector<std::function<void()>> copy;
  copy.push_back(bind(&f.socket, "socket", "",
                      "unix domain socket path for ext_proc (takes precedence "
                      "over --addr)"));
  copy.push_back(bind(&f.addr, "addr", ":21101",
                      "TCP address to listen on when --socket is empty"));
  copy.push_back(bind(&f.log_level, "log-level", "info",
                      "log level: debug, info, warn, error"));
  copy.push_back(bind(&f.child, "child", "",
                      "path to child binary to supervise; empty disables "
                      "child supervision"));
  copy.push_back(bind(&f.child_args, "child-args", "",
                      "space-separated arguments to pass to the child binary"));
  copy.push_back(bind(&f.method_header, "method-header", "x-mcp-method",
                      "response header stamped with the MCP method"));
  copy.push_back(bind(&f.tool_header, "tool-header", "x-mcp-tool",
                      "response header stamped with the invoked MCP tool"));
  copy.push_back(bind(&f.hitl_header, "hitl-header", "x-mcp-hitl",
                      "response header stamped for the HITL approval check"));
  copy.push_back(bind(&f.tool_separator, "tool-separator", "__",
                      "separator splitting \"<server>__\" prefix from MCP tool "
                      "name"));
  copy.push_back(bind(&f.expected_headers_metadata, "expected-headers-metadata",
                      "x-tarsel-mcp-expected-headers",
                      "gRPC metadata key carrying the expected-headers "
                      "policy"));
  copy.push_back(bind(&f.observability_json, "observability-json", "",
                      "Observability configuration JSON; MCP scrape defaults "
                      "to :9106"));

  // Bounds on what ext_proc peers may make the gateway hold; each value is
  // checked after parsing.
  grpc_server::ServerLimits& l = f.limits;
  std::vector<std::function<Error()>> checks;
  // Registers a flag as text together with a check that converts it and stores the result. A
  // refused value is printed with the flag's name, the reason and the usage text; the returned
  // error then makes ParseFlags exit.
  auto bound = [&](const char* name, std::string def, const char* help,
                   std::function<Error(std::string_view)> set) {
    std::string& v = fs.String(name, std::move(def), help);
    checks.push_back([name, &v, set, &fs]() -> Error {
      if (Error err = set(v)) {
        std::fprintf(stderr, "invalid value %s for flag -%s: %s\n",
                     Quote(v).c_str(), name, err.message().c_str());
        fs.PrintUsage(stderr);
        return err;
      }
      return Error();
    });
  };
  // Sets no range of its own, so whatever ParseDuration accepts is stored. The target is written
  // only on success.
  auto duration = [](std::chrono::milliseconds* dst) {
    return [dst](std::string_view v) -> Error {
      Result<std::chrono::milliseconds> d = flags::ParseDuration(v);
      if (!d.ok()) return d.error();
      *dst = *d;
      return Error();
    };
  };
  // Both ends of the range are allowed. For reset-grace, 0 passes because the minimum is 0, while
  // 2m is 120000 ms and fails against the maximum of 60000 ms.
  auto duration_in = [](std::chrono::milliseconds* dst,
                        std::chrono::milliseconds min,
                        std::chrono::milliseconds max) {
    return [dst, min, max](std::string_view v) -> Error {
      Result<std::chrono::milliseconds> d = flags::ParseDuration(v);
      if (!d.ok()) return d.error();
      if (*d < min || *d > max) {
        return Error::New("duration out of range [" +
                          std::to_string(min.count()) + "ms, " +
                          std::to_string(max.count()) + "ms]");
      }
      *dst = *d;
      return Error();
    };
  };
  // ParseCount enforces the range, and the cast to the target's type is unchecked, so a caller
  // must choose bounds that the field can hold.
  auto count = [](auto* dst, int64_t min, int64_t max) {
    return [dst, min, max](std::string_view v) -> Error {
      Result<int64_t> n = flags::ParseCount(v, min, max);
      if (!n.ok()) return n.error();
      *dst = static_cast<std::remove_pointer_t<decltype(dst)>>(*n);
      return Error();
    };
  };
  // ParseBytes takes no range, so the limits are tested here, both ends included. A
  // policy-max-bytes value that parses to 512 is refused, since its minimum is 1024. As with
  // count, the bounds must fit the target's type.
  auto bytes = [](auto* dst, int64_t min, int64_t max) {
    return [dst, min, max](std::string_view v) -> Error {
      Result<int64_t> n = flags::ParseBytes(v);
      if (!n.ok()) return n.error();
      if (*n < min || *n > max) {
        return Error::New("size out of range [" + std::to_string(min) + ", " +
                          std::to_string(max) + "] bytes");
      }
      *dst = static_cast<std::remove_pointer_t<decltype(dst)>>(*n);
      return Error();
    };
  };
  bound("transport", "grpc",
        "HTTP/2 and gRPC transport of the ext_proc server: grpc (the gRPC "
        "library) or nghttp2 (libnghttp2 with the gateway's own gRPC "
        "framing); the limits below apply to both",
        [&f](std::string_view v) -> Error {
          // Other names are refused here, which lets Run treat everything but nghttp2 as the gRPC
          // library.
          if (v != "grpc" && v != "nghttp2")
            return Error::New("want grpc or nghttp2");
          f.transport = std::string(v);
          return Error();
        });
  bound("max-connections", "1024",
        "ext_proc connections held at once, those still in their HTTP/2 "
        "handshake included (lowered to fit the open-files limit)",
        count(&l.gate.max_connections, 1, 1 << 24));
  bound("handshake-timeout", "5s",
        "time a new ext_proc connection has to send the HTTP/2 preface before "
        "it is closed",
        duration(&l.gate.handshake_timeout));
  bound("max-streams-per-connection", "100",
        "ext_proc streams open at once on one connection",
        count(&l.max_streams_per_connection, 1, INT32_MAX));
  // The upper bound is shifted as a 64-bit value, because 1 << 50 would overflow an int. The range
  // runs from 1 MiB to 1 PiB.
  bound("transport-memory", "256MiB",
        "memory the gRPC transport may hold for all ext_proc connections; "
        "over it idle connections are closed, then the largest streams reset",
        bytes(&l.memory_bytes, int64_t{1} << 20, int64_t{1} << 50));
  // The minimum is 0, unlike that of transport-memory, so that the value that disables the limit
  // passes the range test.
  bound("heap-limit", "384MiB",
        "heap in use above which the ext_proc connection receiving the most "
        "bytes per second is cut; 0 disables",
        bytes(&l.gate.heap_limit_bytes, 0, int64_t{1} << 50));
  bound("max-metadata-size", "4MiB",
        "gRPC metadata one ext_proc stream may carry, the expected-headers "
        "policy included",
        bytes(&l.max_metadata_bytes, 1024, INT32_MAX));
  bound("max-connection-idle", "10m",
        "close an ext_proc connection that has had no stream for this long; "
        "0 disables",
        duration(&l.max_connection_idle));
  bound("max-connection-age", "0",
        "send GOAWAY to ext_proc connections this old; 0 disables",
        duration(&l.max_connection_age));
  bound("max-connection-age-grace", "5m",
        "time the streams of a connection sent GOAWAY for its age have to "
        "end before it is closed",
        duration(&l.max_connection_age_grace));

  // Bounds of the service's own parts; the defaults are those the parts
  // keep when built without them.
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  bound("reset-grace", "0",
        "time an ext_proc stream half-closed before its exchange is over "
        "waits for a reset, to tell a cancel from an early end (for clients "
        "such as grpc-js that cancel with a half-close and a reset); 0 "
        "disables",
        duration_in(&f.service.reset_grace, milliseconds(0), minutes(1)));
  bound("admin-idle-timeout", "60s",
        "close a kept-alive admin connection whose next request has not "
        "begun this long after the last answer",
        duration_in(&f.admin_idle, seconds(1), hours(24)));
  bound("admin-max-header-bytes", "64KiB",
        "request line and headers of one admin request; larger requests are "
        "answered 431",
        bytes(&f.admin_header_bytes, 1024, 16 << 20));
  bound("log-value-limit", "1KiB",
        "text values in log lines longer than this are cut",
        bytes(&f.log_value_bytes, 64, 1 << 20));
  bound("log-buffer", "1MiB",
        "log lines waiting while standard output does not take them; further "
        "lines are dropped and counted",
        bytes(&f.log_buffer_bytes, 4 << 10, 1 << 30));
  bound("policy-max-bytes", "1MiB",
        "expected-headers policy text one stream may carry; longer policies "
        "are refused undecoded",
        bytes(&f.service.policy.max_bytes, 1024, INT32_MAX));
  bound("policy-cache-bytes", "8MiB",
        "memory the decoded expected-headers policies may hold together, "
        "texts included; a policy that alone would hold more is refused",
        bytes(&f.service.policy.cache_bytes, 64 << 10, int64_t{1} << 50));

  // std::exit does not run the destructors of local objects. That loses nothing here, because Run
  // calls ParseFlags before it builds the logger, telemetry or any server.
  switch (fs.Parse(args, stderr)) {
    case flags::FlagSet::Status::kHelp:
      std::exit(0);
    case flags::FlagSet::Status::kError:
      std::exit(2);
    case flags::FlagSet::Status::kOK:
      break;
  }
  // The copies and checks must run after Parse, when the strings hold the given values instead of
  // the defaults, and before the return, which destroys the flag set that owns them.
  for (auto& c : copy) c();
  for (auto& check : checks) {
    // A true result is an error, already printed by the check. The first one ends the process, so
    // later bad values are not reported in the same run.
    if (check()) std::exit(2);
  }
  return f;
}

// The connection limit, lowered when the open-files limit could not hold it
// beside the descriptor reserve.
void FitConnectionLimit(grpc_server::ServerLimits& limits,
                        const log::Logger& logger) {
  rlimit files{};
  // Without a known, finite limit the requested value stands. The unlimited case has to leave
  // here: on Linux it would convert to -1 below and cut the limit to 16 connections.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
    return;
  const int64_t soft = static_cast<int64_t>(files.rlim_cur);
  // The reserve is at most a quarter of the limit, so that small limits keep most descriptors for
  // connections. With 1024 open files, 256 are set aside and 768 connections fit; with 400, 100
  // are set aside and 300 fit. With 20 the result would be 15, and the floor raises it to 16.
  const int64_t fit =
      std::max<int64_t>(16, soft - std::min(kDescriptorReserve, soft / 4));
  if (limits.gate.max_connections <= fit) return;
  logger.Warn("ext_proc connection limit lowered to fit the open-files limit",
              {{"max_connections", fit},
               {"requested", int64_t{limits.gate.max_connections}},
               {"open_files_limit", soft}});
  // The cast cannot overflow, because fit is below the int it replaces.
  limits.gate.max_connections = static_cast<int>(fit);
}

}  // namespace

// Matching is exact and case-sensitive. Other text, such as "WARN" or an empty value, selects info
// instead of stopping the start.
log::Level ParseLogLevel(std::string_view text) {
  if (text == "debug") return log::Level::kDebug;
  if (text == "warn") return log::Level::kWarn;
  if (text == "error") return log::Level::kError;
  return log::Level::kInfo;
}

// A failure while the parts are being built returns at once with its error; once the group runs,
// its result is the return value. The flush guard is destroyed after the servers, the service and
// the admin endpoint, so telemetry recorded while streams drain still reaches the provider before
// it shuts down.
Error Run(const std::vector<std::string>& args) {
  Flags f = ParseFlags(args);
  log::Logger logger =
      log::NewQueuedJSONLogger(stdout, ParseLogLevel(f.log_level),
                               f.log_value_bytes, f.log_buffer_bytes);

  Result<std::optional<config::Observability>> obs =
      config::ParseConfig(f.observability_json);
  if (!obs.ok()) {
    logger.Error("invalid observability configuration",
                 {{"error", obs.error()}});
    return Error::Wrap("observability: ", obs.error());
  }
  Result<std::unique_ptr<observability::Provider>> provider =
      observability::NewMCP(*obs, version::String(), version::GitCommit(),
                            logger);
  if (!provider.ok()) {
    logger.Error("observability startup failed", {{"error", provider.error()}});
    return provider.error();
  }
  // From here every way out flushes telemetry.
  struct TelemetryShutdown {
    observability::Provider* p;
    const log::Logger* logger;
    ~TelemetryShutdown() {
      // The five seconds count from the moment the guard is destroyed. Provider and logger are
      // both declared before it and so are still alive here.
      Error err = p->Shutdown(std::chrono::steady_clock::now() +
                              std::chrono::seconds(5));
      if (err) logger->Warn("telemetry shutdown failed", {{"error", err}});
    }
  } flush{provider->get(), &logger};
  // Declared after the flush guard, so that signals are released first.
  std::unique_ptr<run::SignalCapture> signals;

  // Set by the ext_proc task and read through the ready callback, possibly on another thread,
  // hence atomic. The callback holds a reference, so this must be declared before the admin
  // server.
  std::atomic<bool> serving{false};
  observability::ReadyFunc ready = [&serving]() -> Error {
    if (serving.load()) return Error();
    return Error::New("ext_proc server is not serving");
  };
  observability::ScrapeSource scrape{(*provider)->Addr(), (*provider)->Path(),
                                     nullptr};
  // Without a handler, scrape.metrics stays empty. The callback keeps its own copy of the handler,
  // as the name bound here ends with the if statement.
  if (const auto& handler = (*provider)->Handler()) {
    scrape.metrics = [handler](const std::string& accept,
                               std::string* content_type, std::string* body) {
      telemetry::prometheus::Exposition e = handler(accept);
      *content_type = std::move(e.content_type);
      *body = std::move(e.body);
    };
  }
  // The result may be null; the admin task and the watcher both test for that before using it.
  observability::AdminServerPtr admin = observability::NewAdminServer(
      std::move(scrape), ready, logger, observability::kHeaderReadLimit,
      f.admin_idle, f.admin_header_bytes);

  // The fields are filled by position from five strings, so the compiler would not notice two of
  // them being swapped.
  mcp::Config cfg{f.method_header, f.tool_header, f.hitl_header,
                  f.tool_separator, f.expected_headers_metadata};
  // The service receives a plain pointer to this factory, which must therefore outlive it.
  std::unique_ptr<mcp::StreamObserverFactory> observers =
      mcp::NewTelemetryObservers((*provider)->telemetry());
  mcp::Service service(cfg, logger.With({"component", "mcp-interceptor"}),
                       f.service, observers.get());
  // The proxy's health checks: serving while we accept streams, not from
  // the moment shutdown begins, although open streams still drain. Built
  // before the server, which must not outlive it.
  grpc_server::ServerLimits limits = f.limits;
  // Done on a copy and before the transport is chosen, so both transports get the same fitted
  // limit.
  FitConnectionLimit(limits, logger);
  // Memory a closed connection held goes back to the system like that of an
  // ended stream.
  auto connections_closed = [&service] {
    service.idle_release().ConnectionsClosed();
  };
  std::unique_ptr<grpc_server::HealthService> grpc_health;
  mcp::ExtProcServer grpc_server;
  std::unique_ptr<mcp::H2ExtProcServer> h2_server;
  // Exactly one transport is built. The nghttp2 server brings its own health object, while the
  // gRPC library's server has the separate health service registered with it.
  if (f.transport == "nghttp2") {
    h2_server = std::make_unique<mcp::H2ExtProcServer>(service, limits, logger,
                                                       connections_closed);
  } else {
    // A gRPC health check names the service it asks about, so the list carries the full name of
    // the ext_proc service.
    grpc_health = std::make_unique<
        grpc_server::HealthService>(std::vector<std::string>{
        envoy::service::ext_proc::v3::ExternalProcessor::service_full_name()});
    grpc_server::ServerOptions options;
    options.limits = limits;
    options.logger = logger;
    options.connections_closed = connections_closed;
    auto server =
        mcp::BuildServer(service, {grpc_health.get()}, std::move(options));
    if (!server.ok()) {
      logger.Error("grpc server error", {{"error", server.error()}});
      return server.error();
    }
    grpc_server = std::move(*server);
  }
  // This lambda and the next two hide which transport runs. h2_server is null exactly when
  // grpc_health and grpc_server have been filled, so the test always selects an object that
  // exists.
  auto set_serving = [&](bool on) {
    if (h2_server) {
      on ? h2_server->health().Serving() : h2_server->health().NotServing();
    } else {
      on ? grpc_health->Serving() : grpc_health->NotServing();
    }
  };
  auto serve = [&](int fd, const std::function<void()>& accepting_done) {
    return h2_server ? h2_server->Serve(fd, accepting_done)
                     : grpc_server.server->Serve(fd, accepting_done);
  };
  auto graceful_stop = [&] {
    if (h2_server) {
      h2_server->GracefulStop();
    } else {
      grpc_server.server->GracefulStop();
    }
  };

  // Opened after the server has been built, so a build failure neither removes a stale socket nor
  // leaves a new one. From here on the kernel queues connections until the serving task accepts
  // them.
  Result<ListenerPtr> lis = Listen(f.socket, f.addr);
  if (!lis.ok()) {
    logger.Error(
        "failed to listen",
        {{"socket", f.socket}, {"addr", f.addr}, {"error", lis.error()}});
    return Error::Wrap("listen: ", lis.error());
  }
  Listener& listener = **lis;

  std::unique_ptr<ChildRunner> child;
  if (!f.child.empty()) {
    // Empty child arguments become an absent list here, and the child is then started with its
    // program name alone.
    child = std::make_unique<ChildRunner>(
        ChildRunner{f.child, SplitChildArgs(f.child_args),
                    logger.With({"component", "child"})});
  }

  run::Context shutdown = run::Context::Background();
  signals = std::make_unique<run::SignalCapture>(shutdown);
  Error result;
  {
    // gctx refers to a context obtained from the group, so the tasks and the watcher that use it
    // must end inside this block.
    run::Group group(shutdown);
    const run::Context& gctx = group.context();

    if (admin) {
      group.Go([&]() -> Error {
        if (Error err = admin->Serve()) {
          logger.Error(
              "admin endpoint unavailable; metrics will not be "
              "scrapable",
              {{"error", err}});
          // The ext_proc server carries on without the admin endpoint. This task stays until the
          // group's context ends and then returns no error, which keeps the failure out of the
          // group's result.
          gctx.Wait();
        }
        return Error();
      });
    }
    group.Go([&]() -> Error {
      // Both signals turn on before serve is entered. That is early enough, since the socket is
      // already listening and the first connections wait in its backlog.
      serving.store(true);
      set_serving(true);
      // The listener closes, and its socket file goes, as soon as accepting
      // stops: a replacement may bind the path while open streams drain.
      Error err = serve(listener.fd(), [&] { listener.Close(); });
      // Covers a return from serve that did not run the callback; after the callback it does
      // nothing.
      listener.Close();
      if (err) {
        logger.Error("grpc server error", {{"error", err}});
        return err;
      }
      return Error();
    });
    // Turns the end of the group's context into an orderly stop. Health goes off first, so that
    // the proxy can turn elsewhere while open streams continue. The admin endpoint is then shut
    // down with a five-second deadline, and the graceful stop comes last; it lets serve return,
    // which group.Wait depends on.
    std::thread watcher([&] {
      gctx.Wait();
      logger.Info("shutting down");
      set_serving(false);
      if (admin) {
        (void)admin->Shutdown(std::chrono::steady_clock::now() +
                              std::chrono::seconds(5));
      }
      graceful_stop();
    });
    if (child) {
      group.Go([&]() -> Error {
        // Blocks for as long as the child runs. When gctx ends first, Start stops the child and
        // returns no error, so an ordinary shutdown does not count as a child failure; a child
        // that fails by itself passes its error to the group.
        Error err = child->Start(gctx);
        if (err) logger.Error("child stopped with error", {{"error", err}});
        return err;
      });
    }
    // The address comes from the listener, so for TCP it is the one actually bound and not the
    // text of the flag.
    logger.Info("started", {{"version", version::String()},
                            {"network", listener.network()},
                            {"address", listener.address()},
                            {"child_managed", child != nullptr}});
    result = group.Wait();
    // The tasks may be done while the watcher is still inside the graceful stop, which uses the
    // server and the admin endpoint. Destroying a thread that has not been joined would also
    // terminate the process.
    watcher.join();
  }
  signals->Release();
  return result;
}

}  // namespace tarsel::cmd
