// tarsel-loadgen: drives an ext_proc server the way Envoy's ext_proc filter
// does, one Process stream per HTTP exchange, and reports exchanges per second
// and per-message latency. Requests are serialised once and sent as shared
// byte buffers, so the generator spends its CPU on the transport and not on
// protobuf. Load runs on completion queues, each served by its own thread
// the way each Envoy worker runs its own event loop: gRPC's callback API
// hands every completion to another thread, which on a two-core machine
// took about a core from the server it measured, whatever the offered load.
// Held streams (memory runs) keep the simpler callback API.
#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/synchronization/mutex.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "loadgen_messages.h"
#include "local_target.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

ABSL_FLAG(std::string, target, "",
          "ext_proc server: unix:/path or loopback host:port");
ABSL_FLAG(int, concurrency, 64, "streams (HTTP exchanges) open at once");
ABSL_FLAG(double, duration, 10,
          "seconds measured; with --hold, seconds the idle streams are held");
ABSL_FLAG(double, warmup, 2, "seconds of load before measuring starts");
ABSL_FLAG(int, body_bytes, 1024, "size of the JSON-RPC request body");
ABSL_FLAG(int, response_body_bytes, 512, "size of the JSON-RPC response body");
ABSL_FLAG(int, headers, 16, "headers in the request-headers message");
ABSL_FLAG(int, channels, 4, "gRPC channels (connections) to spread streams on");
ABSL_FLAG(int, hold, 0,
          "instead of load: open this many streams, send request headers, "
          "keep them idle for --duration seconds, then half-close them");
ABSL_FLAG(bool, json, false, "also print the results as one JSON line");
ABSL_FLAG(std::string, mix, "toolscall",
          "exchanges sent: toolscall (one MCP tools/call shape) or realistic "
          "(MCP JSON and event-stream answers, A2A, REST, other routes)");
ABSL_FLAG(std::string, policy, "",
          "expected-headers policy sent in every stream's metadata: empty for "
          "none, 'bench' for a built-in one, otherwise the policy text");
ABSL_FLAG(double, rate, 0,
          "offered load in exchanges/s, started on a fixed schedule with at "
          "most --concurrency open (0: each slot starts its next exchange as "
          "soon as one ends)");
ABSL_FLAG(int, threads, 2,
          "threads serving the load's completion queues, one queue each");
ABSL_FLAG(int, hold_phases, 1,
          "with --hold: messages sent before holding, 1 (request headers) or 2 "
          "(request headers and the request body of --body-bytes)");

namespace tarsel::bench {
namespace {

using envoy::service::ext_proc::v3::ProcessingResponse;
using Clock = std::chrono::steady_clock;

constexpr char kProcessMethod[] =
    "/envoy.service.ext_proc.v3.ExternalProcessor/Process";
constexpr char kPolicyMetadata[] = "x-tarsel-mcp-expected-headers";
// Every call carries a deadline this far past the end of the run, so the
// generator ends even when the server stops answering.
constexpr auto kDrainGrace = std::chrono::seconds(10);
constexpr auto kConnectTimeout = std::chrono::seconds(5);

struct Options {
  std::string target;
  int concurrency = 0;
  double duration_s = 0;
  double warmup_s = 0;
  ExchangeShape shape;
  int channels = 0;
  int hold = 0;
  int hold_phases = 1;
  bool json = false;
  bool realistic = false;
  std::string policy;
  double rate = 0;
  int threads = 0;
};

Result<Options> ReadOptions() {
  Options options;
  auto target = LocalTarget(absl::GetFlag(FLAGS_target));
  if (!target.ok()) return Error::Wrap("--target: ", target.error());
  options.target = *target;
  options.concurrency = absl::GetFlag(FLAGS_concurrency);
  options.duration_s = absl::GetFlag(FLAGS_duration);
  options.warmup_s = absl::GetFlag(FLAGS_warmup);
  options.shape.request_headers = absl::GetFlag(FLAGS_headers);
  options.shape.request_body_bytes = absl::GetFlag(FLAGS_body_bytes);
  options.shape.response_body_bytes = absl::GetFlag(FLAGS_response_body_bytes);
  options.channels = absl::GetFlag(FLAGS_channels);
  options.hold = absl::GetFlag(FLAGS_hold);
  options.json = absl::GetFlag(FLAGS_json);
  options.hold_phases = absl::GetFlag(FLAGS_hold_phases);
  options.rate = absl::GetFlag(FLAGS_rate);
  options.threads = absl::GetFlag(FLAGS_threads);
  std::string mix = absl::GetFlag(FLAGS_mix);
  if (mix != "toolscall" && mix != "realistic") {
    return Error::New("--mix must be toolscall or realistic");
  }
  options.realistic = mix == "realistic";
  options.policy = absl::GetFlag(FLAGS_policy);
  if (options.policy == "bench") options.policy = BenchPolicy();
  // Bounds keep every run finite and on the scale of this machine.
  if (options.concurrency < 1 || options.concurrency > 100000) {
    return Error::New("--concurrency must be in 1..100000");
  }
  if (!(options.duration_s > 0 && options.duration_s <= 3600)) {
    return Error::New("--duration must be in (0, 3600] seconds");
  }
  if (!(options.warmup_s >= 0 && options.warmup_s <= 600)) {
    return Error::New("--warmup must be in [0, 600] seconds");
  }
  if (absl::GetFlag(FLAGS_body_bytes) < 0 ||
      absl::GetFlag(FLAGS_response_body_bytes) < 0) {
    return Error::New("body sizes must not be negative");
  }
  if (options.shape.request_headers < 1 ||
      options.shape.request_headers > 10000) {
    return Error::New("--headers must be in 1..10000");
  }
  if (options.channels < 1 || options.channels > 256) {
    return Error::New("--channels must be in 1..256");
  }
  if (options.hold < 0 || options.hold > 100000) {
    return Error::New("--hold must be in 0..100000");
  }
  if (options.hold_phases < 1 || options.hold_phases > 2) {
    return Error::New("--hold-phases must be 1 or 2");
  }
  if (options.threads < 1 || options.threads > 64) {
    return Error::New("--threads must be in 1..64");
  }
  if (!(options.rate >= 0 && options.rate <= 1e6)) {
    return Error::New("--rate must be in [0, 1e6] exchanges/s");
  }
  return options;
}

grpc::ByteBuffer Serialized(const google::protobuf::Message& message) {
  grpc::Slice slice(message.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

uint32_t Nanos(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(ns, 0, UINT32_MAX));
}

// Nearest-rank percentile of sorted nanosecond samples, in microseconds.
double PercentileMicros(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(rank, sorted.size() - 1)] / 1000.0;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The connection side shared by all streams: channels, stubs and the
// serialised messages of an exchange.
class Transport {
 public:
  explicit Transport(const Options& options) {
    for (int i = 0; i < options.channels; ++i) {
      grpc::ChannelArguments args;
      // Each channel gets its own connection instead of sharing one.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      channels_.push_back(grpc::CreateCustomChannel(
          options.target, grpc::InsecureChannelCredentials(), args));
      stubs_.push_back(std::make_unique<grpc::GenericStub>(channels_.back()));
    }
    std::vector<ExchangeKind> kinds;
    if (options.realistic) {
      kinds = RealisticMix(options.shape.request_headers);
    } else {
      auto messages = ExchangeMessages(options.shape);
      kinds.push_back({"toolscall", 20, {messages.begin(), messages.end()}});
    }
    for (ExchangeKind& kind : kinds) {
      Kind k;
      k.name = kind.name;
      for (const auto& message : kind.messages) {
        k.requests.push_back(Serialized(message));
        k.expected.push_back(ExpectedAnswer(message));
      }
      for (int i = 0; i < kind.twentieths; ++i) {
        schedule_.push_back(static_cast<int>(kinds_.size()));
      }
      kinds_.push_back(std::move(k));
    }
    // Spread each kind over the schedule rather than sending it in runs.
    std::vector<int> spread(schedule_.size());
    for (size_t i = 0; i < schedule_.size(); ++i) {
      spread[(i * 7) % schedule_.size()] = schedule_[i];
    }
    schedule_ = std::move(spread);
    // Held streams run the first kind of the mix that far.
    hold_messages_ = options.hold_phases;
    policy_ = options.policy;
  }

  // The messages of one kind of exchange and the answer each must get.
  struct Kind {
    std::string name;
    std::vector<grpc::ByteBuffer> requests;
    std::vector<ProcessingResponse::ResponseCase> expected;
  };

  Error Connect() {
    for (auto& channel : channels_) {
      if (!channel->WaitForConnected(std::chrono::system_clock::now() +
                                     kConnectTimeout)) {
        return Error::New("cannot connect within 5 s");
      }
    }
    return Error();
  }

  grpc::GenericStub& stub(int stream) {
    return *stubs_[stream % stubs_.size()];
  }
  // The kind of the `n`th exchange, following the mix's schedule.
  const Kind& kind(uint64_t n) const {
    return kinds_[schedule_[n % schedule_.size()]];
  }
  const Kind& held() const { return kinds_[0]; }
  int hold_messages() const { return hold_messages_; }
  void AddPolicy(grpc::ClientContext& context) const {
    if (!policy_.empty()) context.AddMetadata(kPolicyMetadata, policy_);
  }

 private:
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs_;
  std::vector<Kind> kinds_;
  std::vector<int> schedule_;
  int hold_messages_ = 1;
  std::string policy_;
};

// What one response told us about the server.
enum class Answer { kExpected, kImmediate, kBad };

Answer Classify(grpc::ByteBuffer& buffer,
                ProcessingResponse::ResponseCase expected) {
  ProcessingResponse response;
  if (!grpc::SerializationTraits<ProcessingResponse>::Deserialize(&buffer,
                                                                  &response)
           .ok()) {
    return Answer::kBad;
  }
  if (response.has_immediate_response()) return Answer::kImmediate;
  return response.response_case() == expected ? Answer::kExpected
                                              : Answer::kBad;
}

// Counts of one slot: a slot runs one exchange at a time and starts the next
// from the previous one's OnDone, so its counts need no lock.
struct alignas(64) SlotStats {
  std::vector<uint32_t> message_ns;   // write start to response, per message
  std::vector<uint32_t> exchange_ns;  // call start to final status
  uint64_t exchanges = 0;  // ended with OK inside the measured window
  uint64_t errors = 0;     // ended with a failed operation or a non-OK status
  uint64_t bad_responses = 0;  // unparsable, or the answer of another phase
  uint64_t immediate = 0;      // cut short by an immediate_response
  uint64_t unstarted = 0;      // due on the --rate schedule with no slot free
};

struct LoadReport {
  uint64_t exchanges = 0, errors = 0, bad_responses = 0, immediate = 0,
           unstarted = 0;
  std::vector<uint32_t> message_ns, exchange_ns;
  double cpu_s = 0;
  std::string first_error;
};

// What a completion queue hands back: the handler of the operation.
struct Tag {
  void* owner;
  void (*done)(void* owner, bool ok);
};

class LoadRun {
 public:
  LoadRun(const Options& options, Transport& transport)
      : options_(options),
        transport_(transport),
        slots_(options.concurrency),
        // A lane without a slot could start nothing on its share of the
        // schedule.
        lanes_(std::min(options.threads, options.concurrency)) {}

  LoadReport Run();

  // The exchange of `slot` ended; starts the next one unless the run is over.
  // Runs on the slot's lane.
  void Ended(int slot, const grpc::Status& status);

  Transport& transport() { return transport_; }
  // The queue whose thread serves the exchanges of `slot`.
  grpc::CompletionQueue& queue(int slot) { return lane(slot).queue; }
  // The kind of the next exchange to start.
  const Transport::Kind& NextKind() {
    return transport_.kind(started_.fetch_add(1, std::memory_order_relaxed));
  }
  SlotStats& stats(int slot) { return slots_[slot]; }
  bool Measuring(Clock::time_point t) const {
    return t >= measure_start_ && t < measure_end_;
  }
  // gRPC takes deadlines on the system clock only.
  std::chrono::system_clock::time_point call_deadline() const {
    return call_deadline_;
  }

 private:
  // A completion queue served by its own thread, with the slots it serves
  // and, with --rate, their share of the schedule. Once the run has started
  // only that thread touches it, so pacing takes no thread switch: the
  // alarm fires in the same loop that runs the exchanges.
  struct Lane {
    LoadRun* run = nullptr;
    grpc::CompletionQueue queue;
    grpc::Alarm alarm;
    Tag alarm_tag{};
    Clock::time_point next;      // when this lane's next exchange is due
    Clock::duration interval{};  // between this lane's due times
    std::vector<int> free;       // idle slots
    uint64_t unstarted = 0;      // due while no slot was free
  };

  Lane& lane(int slot) { return lanes_[slot % lanes_.size()]; }
  void Launch(int slot);
  // Starts the exchanges of `lane` that are due, then waits for the next.
  void Pace(Lane& lane);
  // Runs the completions of `queue` until it is shut down and drained.
  static void Serve(grpc::CompletionQueue* queue);

  const Options& options_;
  Transport& transport_;
  std::vector<SlotStats> slots_;
  std::vector<Lane> lanes_;
  Clock::time_point measure_start_, measure_end_;
  std::chrono::system_clock::time_point call_deadline_;
  std::mutex mu_;
  std::condition_variable all_ended_;
  int running_ = 0;          // exchanges and pacing lanes; guarded by mu_
  std::string first_error_;  // guarded by mu_
  std::atomic<uint64_t> started_{0};
};

// One HTTP exchange on the completion-queue API: each phase is written with
// its response read posted at the same time; the next phase goes out once
// both have completed, then the stream is half-closed and its status read.
// All completions of an exchange arrive on its slot's queue, served by one
// thread, so the exchange needs no lock; the count of outstanding operations
// tells the last one to act.
class Exchange {
 public:
  Exchange(LoadRun& run, int slot)
      : run_(run), slot_(slot), kind_(run.NextKind()) {}

  void Start() {
    started_at_ = Clock::now();
    context_.set_deadline(run_.call_deadline());
    // The request headers travel with the first message, as the callback
    // API and Envoy send them; StartCall then completes nothing.
    context_.set_initial_metadata_corked(true);
    run_.transport().AddPolicy(context_);
    call_ = run_.transport().stub(slot_).PrepareCall(&context_, kProcessMethod,
                                                     &run_.queue(slot_));
    call_->StartCall(nullptr);
    SendPhase();
  }

 private:
  template <void (Exchange::*kDone)(bool)>
  static void Done(void* exchange, bool ok) {
    (static_cast<Exchange*>(exchange)->*kDone)(ok);
  }

  void SendPhase() {
    outstanding_ = 2;
    sent_at_ = Clock::now();
    call_->Write(kind_.requests[phase_], &write_tag_);
    call_->Read(&response_, &read_tag_);
  }

  void OnWriteDone(bool ok) {
    write_failed_ = !ok;
    PhaseOpDone();
  }

  void OnReadDone(bool ok) {
    read_failed_ = !ok;
    if (ok) {
      Clock::time_point now = Clock::now();
      SlotStats& stats = run_.stats(slot_);
      if (run_.Measuring(now)) {
        stats.message_ns.push_back(Nanos(now - sent_at_));
      }
      switch (Classify(response_, kind_.expected[phase_])) {
        case Answer::kExpected:
          break;
        case Answer::kImmediate:
          immediate_ = true;
          ++stats.immediate;
          break;
        case Answer::kBad:
          ++stats.bad_responses;
          break;
      }
    }
    PhaseOpDone();
  }

  // Runs after the write and the read of a phase; the last one to finish
  // moves the exchange on.
  void PhaseOpDone() {
    if (--outstanding_ != 0) return;
    // A failed operation means the call is over; Finish reads its status.
    if (write_failed_ || read_failed_) {
      failed_ = true;
      outstanding_ = 1;
      call_->Finish(&status_, &finish_tag_);
      return;
    }
    // Like Envoy, send nothing more once the server answered immediately.
    if (immediate_ || ++phase_ == static_cast<int>(kind_.requests.size())) {
      outstanding_ = 2;
      call_->WritesDone(&closed_tag_);
      call_->Finish(&status_, &finish_tag_);
      return;
    }
    SendPhase();
  }

  void OnClosed(bool) { EndOpDone(); }
  void OnFinished(bool) { EndOpDone(); }

  void EndOpDone() {
    if (--outstanding_ != 0) return;
    Clock::time_point now = Clock::now();
    SlotStats& stats = run_.stats(slot_);
    grpc::Status result = status_;
    if (status_.ok() && failed_) {
      result = grpc::Status(grpc::StatusCode::UNKNOWN,
                            "stream ended before all phases were answered");
    }
    if (result.ok() && run_.Measuring(now)) {
      ++stats.exchanges;
      stats.exchange_ns.push_back(Nanos(now - started_at_));
    }
    LoadRun& run = run_;
    const int slot = slot_;
    delete this;
    run.Ended(slot, result);
  }

  LoadRun& run_;
  const int slot_;
  const Transport::Kind& kind_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  grpc::ByteBuffer response_;
  grpc::Status status_;
  Tag write_tag_{this, Done<&Exchange::OnWriteDone>};
  Tag read_tag_{this, Done<&Exchange::OnReadDone>};
  Tag closed_tag_{this, Done<&Exchange::OnClosed>};
  Tag finish_tag_{this, Done<&Exchange::OnFinished>};
  int phase_ = 0;
  // Operations of the current step still to complete. An exchange starts
  // on its queue's thread, or on the main thread before the queues' threads
  // do, so only that thread ever touches it.
  int outstanding_ = 0;
  bool write_failed_ = false;
  bool read_failed_ = false;
  bool immediate_ = false;
  bool failed_ = false;
  Clock::time_point started_at_, sent_at_;
};

void LoadRun::Launch(int slot) { (new Exchange(*this, slot))->Start(); }

void LoadRun::Serve(grpc::CompletionQueue* queue) {
  void* tag;
  bool ok;
  while (queue->Next(&tag, &ok)) {
    auto* t = static_cast<Tag*>(tag);
    t->done(t->owner, ok);
  }
}

void LoadRun::Pace(Lane& lane) {
  // Alarms fire late by up to a timer tick; what fell due meanwhile starts
  // now, and a start is never pushed past the end of the run.
  const Clock::time_point now = Clock::now();
  for (; lane.next <= now && lane.next < measure_end_;
       lane.next += lane.interval) {
    if (lane.free.empty()) {
      if (Measuring(lane.next)) ++lane.unstarted;
      continue;
    }
    const int slot = lane.free.back();
    lane.free.pop_back();
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    Launch(slot);
  }
  if (lane.next < measure_end_) {
    lane.alarm.Set(&lane.queue,
                   std::chrono::system_clock::now() + (lane.next - now),
                   &lane.alarm_tag);
    return;
  }
  std::lock_guard lock(mu_);
  if (--running_ == 0) all_ended_.notify_all();
}

void LoadRun::Ended(int slot, const grpc::Status& status) {
  if (!status.ok()) {
    ++slots_[slot].errors;
    std::lock_guard lock(mu_);
    if (first_error_.empty()) {
      first_error_ = "code " + std::to_string(status.error_code()) + ": " +
                     status.error_message();
    }
  }
  if (options_.rate <= 0 && Clock::now() < measure_end_) {
    Launch(slot);
    return;
  }
  if (options_.rate > 0) lane(slot).free.push_back(slot);
  std::lock_guard lock(mu_);
  if (--running_ == 0) all_ended_.notify_all();
}

LoadReport LoadRun::Run() {
  auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(s));
  };
  measure_start_ = Clock::now() + seconds(options_.warmup_s);
  measure_end_ = measure_start_ + seconds(options_.duration_s);
  call_deadline_ = std::chrono::system_clock::now() +
                   (measure_end_ - Clock::now()) + kDrainGrace;
  if (options_.rate <= 0) {
    running_ = options_.concurrency;
    for (int slot = 0; slot < options_.concurrency; ++slot) Launch(slot);
  } else {
    // Open loop: exchanges start on a fixed schedule, whatever the server's
    // pace, as long as a slot is free. Each of n lanes takes every n-th due
    // time.
    const int n = static_cast<int>(lanes_.size());
    const Clock::duration interval = seconds(1.0 / options_.rate);
    for (int slot = options_.concurrency - 1; slot >= 0; --slot) {
      lane(slot).free.push_back(slot);
    }
    running_ = n;
    const Clock::time_point first = Clock::now();
    for (int i = 0; i < n; ++i) {
      Lane& lane = lanes_[i];
      lane.run = this;
      lane.alarm_tag = {&lane, [](void* l, bool) {
                          auto* lane = static_cast<Lane*>(l);
                          lane->run->Pace(*lane);
                        }};
      lane.next = first + i * interval;
      lane.interval = n * interval;
      lane.alarm.Set(&lane.queue, std::chrono::system_clock::now(),
                     &lane.alarm_tag);
    }
  }
  std::vector<std::thread> threads;
  for (Lane& lane : lanes_) threads.emplace_back(Serve, &lane.queue);
  std::this_thread::sleep_until(measure_start_);
  const double cpu_start = CpuSeconds();
  std::this_thread::sleep_until(measure_end_);
  const double cpu_end = CpuSeconds();

  std::unique_lock lock(mu_);
  // Deadlines end every call by call_deadline(); the extra margin only guards
  // against a transport that never reports.
  if (!all_ended_.wait_until(lock, measure_end_ + 2 * kDrainGrace,
                             [this] { return running_ == 0; })) {
    std::cerr << "tarsel-loadgen: streams still open after their deadline\n";
    std::_Exit(3);
  }
  lock.unlock();
  for (Lane& lane : lanes_) lane.queue.Shutdown();
  for (std::thread& thread : threads) thread.join();

  LoadReport report;
  for (const Lane& lane : lanes_) report.unstarted += lane.unstarted;
  report.cpu_s = cpu_end - cpu_start;
  report.first_error = first_error_;
  for (SlotStats& s : slots_) {
    report.exchanges += s.exchanges;
    report.errors += s.errors;
    report.bad_responses += s.bad_responses;
    report.immediate += s.immediate;
    report.message_ns.insert(report.message_ns.end(), s.message_ns.begin(),
                             s.message_ns.end());
    report.exchange_ns.insert(report.exchange_ns.end(), s.exchange_ns.begin(),
                              s.exchange_ns.end());
  }
  std::sort(report.message_ns.begin(), report.message_ns.end());
  std::sort(report.exchange_ns.begin(), report.exchange_ns.end());
  return report;
}

void PrintLoad(const Options& o, const LoadReport& r) {
  double rate = static_cast<double>(r.exchanges) / o.duration_s;
  const auto& m = r.message_ns;
  const auto& e = r.exchange_ns;
  std::printf(
      "target %s: %d channels, concurrency %d, warmup %.1f s, measured %.1f s\n"
      "request: %d headers, %zu-byte body; response: %zu-byte body\n"
      "exchanges: %llu ok = %.1f/s; errors %llu, bad responses %llu, "
      "immediate responses %llu, unstarted %llu\n"
      "message latency (us): p50 %.1f  p99 %.1f  p99.9 %.1f  (%zu messages)\n"
      "exchange latency (us): p50 %.1f  p99 %.1f  p99.9 %.1f\n"
      "loadgen cpu: %.2f s = %.0f%% of one core\n",
      o.target.c_str(), o.channels, o.concurrency, o.warmup_s, o.duration_s,
      o.shape.request_headers, o.shape.request_body_bytes,
      o.shape.response_body_bytes, static_cast<unsigned long long>(r.exchanges),
      rate, static_cast<unsigned long long>(r.errors),
      static_cast<unsigned long long>(r.bad_responses),
      static_cast<unsigned long long>(r.immediate),
      static_cast<unsigned long long>(r.unstarted), PercentileMicros(m, 0.5),
      PercentileMicros(m, 0.99), PercentileMicros(m, 0.999), m.size(),
      PercentileMicros(e, 0.5), PercentileMicros(e, 0.99),
      PercentileMicros(e, 0.999), r.cpu_s, 100 * r.cpu_s / o.duration_s);
  if (!r.first_error.empty()) {
    std::printf("first error: %s\n", r.first_error.c_str());
  }
  if (!o.json) return;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("mode");
  w.String("load");
  w.Key("target");
  w.String(o.target.c_str());
  w.Key("concurrency");
  w.Int(o.concurrency);
  w.Key("channels");
  w.Int(o.channels);
  w.Key("duration_s");
  w.Double(o.duration_s);
  w.Key("body_bytes");
  w.Uint64(o.shape.request_body_bytes);
  w.Key("headers");
  w.Int(o.shape.request_headers);
  w.Key("exchanges");
  w.Uint64(r.exchanges);
  w.Key("exchanges_per_s");
  w.Double(rate);
  w.Key("errors");
  w.Uint64(r.errors);
  w.Key("bad_responses");
  w.Uint64(r.bad_responses);
  w.Key("immediate");
  w.Uint64(r.immediate);
  w.Key("unstarted");
  w.Uint64(r.unstarted);
  w.Key("rate");
  w.Double(o.rate);
  w.Key("mix");
  w.String(o.realistic ? "realistic" : "toolscall");
  w.Key("messages");
  w.Uint64(m.size());
  w.Key("msg_p50_us");
  w.Double(PercentileMicros(m, 0.5));
  w.Key("msg_p99_us");
  w.Double(PercentileMicros(m, 0.99));
  w.Key("msg_p999_us");
  w.Double(PercentileMicros(m, 0.999));
  w.Key("exchange_p50_us");
  w.Double(PercentileMicros(e, 0.5));
  w.Key("exchange_p99_us");
  w.Double(PercentileMicros(e, 0.99));
  w.Key("loadgen_cpu_s");
  w.Double(r.cpu_s);
  w.EndObject();
  std::printf("%s\n", buffer.GetString());
}

// Idle streams for memory measurements: open, send the request headers, read
// the answer, then stay open until released.
class HoldRun;

class HeldStream final
    : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  HeldStream(HoldRun& run, int index) : run_(run), index_(index) {}
  void Start(std::chrono::system_clock::time_point deadline);
  // Half-closes the stream; called from the main thread, hence the hold that
  // keeps the call alive until then.
  void Release() {
    StartWritesDone();
    RemoveHold();
  }

 private:
  void OnWriteDone(bool ok) override {
    write_ok_ = ok;
    OpDone();
  }
  void OnReadDone(bool ok) override {
    read_ok_ = ok;
    OpDone();
  }
  void OpDone();
  void OnDone(const grpc::Status& status) override;

  HoldRun& run_;
  const int index_;
  grpc::ClientContext context_;
  grpc::ByteBuffer response_;
  std::atomic<int> outstanding_{2};
  int sent_ = 1;  // messages written so far
  bool write_ok_ = false;
  bool read_ok_ = false;
};

struct HoldReport {
  int opened = 0, failed = 0, closed_ok = 0, closed_error = 0;
  double open_ms = 0;
  std::string first_error;
};

class HoldRun {
 public:
  HoldRun(const Options& options, Transport& transport)
      : options_(options), transport_(transport) {}

  HoldReport Run();
  Transport& transport() { return transport_; }

  void Opened(bool ok) {
    std::lock_guard lock(mu_);
    ++(ok ? report_.opened : report_.failed);
    changed_.notify_all();
  }
  void Closed(const grpc::Status& status) {
    std::lock_guard lock(mu_);
    ++(status.ok() ? report_.closed_ok : report_.closed_error);
    if (!status.ok() && report_.first_error.empty()) {
      report_.first_error = "code " + std::to_string(status.error_code()) +
                            ": " + status.error_message();
    }
    changed_.notify_all();
  }

 private:
  const Options& options_;
  Transport& transport_;
  std::mutex mu_;
  std::condition_variable changed_;
  HoldReport report_;  // guarded by mu_
};

void HeldStream::Start(std::chrono::system_clock::time_point deadline) {
  context_.set_deadline(deadline);
  run_.transport().stub(index_).PrepareBidiStreamingCall(
      &context_, kProcessMethod, grpc::StubOptions(), this);
  run_.transport().AddPolicy(context_);
  AddHold();
  StartWrite(&run_.transport().held().requests[0]);
  StartRead(&response_);
  StartCall();
}

void HeldStream::OpDone() {
  if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const Transport::Kind& kind = run_.transport().held();
  bool ok = write_ok_ && read_ok_ &&
            Classify(response_, kind.expected[sent_ - 1]) == Answer::kExpected;
  if (ok && sent_ < run_.transport().hold_messages()) {
    // The next message of the exchange, still short of its end.
    outstanding_.store(2, std::memory_order_relaxed);
    StartWrite(&kind.requests[sent_++]);
    StartRead(&response_);
    return;
  }
  run_.Opened(ok);
}

void HeldStream::OnDone(const grpc::Status& status) { run_.Closed(status); }

HoldReport HoldRun::Run() {
  constexpr auto kOpenTimeout = std::chrono::seconds(30);
  auto hold = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.duration_s));
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + kOpenTimeout + hold + kDrainGrace;
  auto call_deadline =
      std::chrono::system_clock::now() + (deadline - Clock::now());
  std::vector<std::unique_ptr<HeldStream>> streams;
  for (int i = 0; i < options_.hold; ++i) {
    streams.push_back(std::make_unique<HeldStream>(*this, i));
    streams.back()->Start(call_deadline);
  }
  {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, start + kOpenTimeout, [this] {
      return report_.opened + report_.failed == options_.hold;
    });
    report_.open_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Scripts wait for this line before they measure the server.
    std::printf(
        "holding %d idle streams (%d failed to open, %d messages each) after "
        "%.0f ms\n",
        report_.opened, report_.failed, transport_.hold_messages(),
        report_.open_ms);
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(hold);
  for (auto& stream : streams) stream->Release();
  std::unique_lock lock(mu_);
  if (!changed_.wait_until(lock, deadline + kDrainGrace, [this] {
        return report_.closed_ok + report_.closed_error == options_.hold;
      })) {
    std::cerr << "tarsel-loadgen: held streams still open after deadline\n";
    std::_Exit(3);
  }
  return report_;
}

void PrintHold(const Options& o, const HoldReport& r) {
  std::printf(
      "target %s: %d channels, held %d streams for %.1f s\n"
      "opened %d, failed to open %d, closed ok %d, closed with error %d\n",
      o.target.c_str(), o.channels, o.hold, o.duration_s, r.opened, r.failed,
      r.closed_ok, r.closed_error);
  if (!r.first_error.empty()) {
    std::printf("first error: %s\n", r.first_error.c_str());
  }
  if (!o.json) return;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("mode");
  w.String("hold");
  w.Key("target");
  w.String(o.target.c_str());
  w.Key("hold");
  w.Int(o.hold);
  w.Key("opened");
  w.Int(r.opened);
  w.Key("failed");
  w.Int(r.failed);
  w.Key("closed_ok");
  w.Int(r.closed_ok);
  w.Key("closed_error");
  w.Int(r.closed_error);
  w.Key("open_ms");
  w.Double(r.open_ms);
  w.EndObject();
  std::printf("%s\n", buffer.GetString());
}

int Main(const Options& options) {
  Transport transport(options);
  if (Error err = transport.Connect()) {
    std::cerr << "tarsel-loadgen: " << options.target << ": " << err.message()
              << "\n";
    return 1;
  }
  if (options.hold > 0) {
    HoldReport report = HoldRun(options, transport).Run();
    PrintHold(options, report);
    return report.failed == 0 && report.closed_error == 0 ? 0 : 1;
  }
  LoadReport report = LoadRun(options, transport).Run();
  PrintLoad(options, report);
  return report.errors == 0 && report.bad_responses == 0 ? 0 : 1;
}

// absl flag names cannot hold '-'; accept --body-bytes as well as
// --body_bytes by rewriting the name part of each "--" argument.
void AcceptDashedFlagNames(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    if (!arg.starts_with("--")) continue;
    for (char* c = argv[i] + 2; *c != '\0' && *c != '='; ++c) {
      if (*c == '-') *c = '_';
    }
  }
}

}  // namespace
}  // namespace tarsel::bench

int main(int argc, char** argv) {
  tarsel::bench::AcceptDashedFlagNames(argc, argv);
  absl::SetProgramUsageMessage(
      "tarsel-loadgen --target unix:/path/to.sock [--concurrency 64] "
      "[--duration 10] [--warmup 2] [--body-bytes 1024] [--headers 16] "
      "[--hold N [--hold-phases 2]] [--mix realistic] [--policy bench] "
      "[--rate R] [--threads 2] [--json]");
  absl::ParseCommandLine(argc, argv);
  // Debian's abseil checks every mutex acquisition for lock cycles; the
  // generator has no use for that and must stay cheap.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto options = tarsel::bench::ReadOptions();
  if (!options.ok()) {
    std::cerr << "tarsel-loadgen: " << options.error().message() << "\n";
    return 2;
  }
  return tarsel::bench::Main(*options);
}
