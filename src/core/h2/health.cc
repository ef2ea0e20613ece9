/*
 * Answers health checks from one shared status: a Check replies once the client has half-closed,
 * while a Watch stays open and is written to when the status differs from what it last sent.
 * Handlers run on their call's loop thread, but the status may be set from any thread. A change is
 * therefore stored in atomics and posted to each registered watcher's loop, where the update reads
 * the status afresh. The server gets bare pointers to the factories, so this object must outlive
 * the calls it serves.
 */
#include "core/h2/health.h"

#include <algorithm>

#include "grpc/health/v1/health.pb.h"

namespace tarsel::h2 {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// A Watch call as status updates see it. Its loop thread uses `call` and
// `sent`; `call` is cleared when the call ends, after it was unregistered
// (until then other threads may post to it, under the service's mutex).
struct Health::Watcher {
  Call* call = nullptr;
  bool known = false;
  int sent = -1;  // the last status written
  Health* health = nullptr;

  // Writes the status if it changed; ends the call once the service has
  // stopped and NOT_SERVING went out.
  void Update() {
    if (call == nullptr || call->finished()) return;
    int want = known ? health->status() : HealthCheckResponse::SERVICE_UNKNOWN;
    // Several posted updates may find the same status, and one may come after OnMessage has
    // already written it; the comparison keeps repeats off the wire. Starting from -1, the first
    // update writes.
    if (want != sent) {
      sent = want;
      HealthCheckResponse resp;
      resp.set_status(static_cast<HealthCheckResponse::ServingStatus>(want));
      call->Send(resp);
    }
    if (health->stopped()) {
      call->Finish({StatusCode::kUnavailable, "server is shutting down"});
    }
  }
};

namespace {

class CheckHandler final : public CallHandler {
 public:
  CheckHandler(Health& health, Call& call) : health_(health), call_(call) {}
  void OnMessage(std::string_view message) override {
    // A second message turns this back to false, so only exactly one parsable message counts. The
    // answer waits for the half-close, because until then another message could come.
    ok_ = ++count_ == 1 &&
          req_.ParseFromArray(message.data(), static_cast<int>(message.size()));
  }
  void OnHalfClose() override {
    if (!ok_) {
      return call_.Finish({StatusCode::kInternal,
                           count_ == 1 ? "bad request message"
                                       : "expected one request message"});
    }
    if (!health_.Known(req_.service())) {
      return call_.Finish({StatusCode::kNotFound, "unknown service"});
    }
    HealthCheckResponse resp;
    resp.set_status(
        static_cast<HealthCheckResponse::ServingStatus>(health_.status()));
    call_.Send(resp);
    call_.Finish({});
  }
  void OnReset() override {}
  // Empty because the stream ends the call with the status itself after this event.
  void OnReceiveFailed(const Status&) override {}

 private:
  Health& health_;
  Call& call_;
  HealthCheckRequest req_;
  int count_ = 0;
  bool ok_ = false;
};

class WatchHandler final : public CallHandler {
 public:
  WatchHandler(Health& health, Call& call)
      : health_(health), w_(std::make_shared<Health::Watcher>()) {
    w_->call = &call;
    w_->health = &health;
  }
  ~WatchHandler() override {
    // Unregistered first: status changes post to the call while registered.
    if (started_) health_.Drop(w_);
    // Updates already posted hold their own reference to the watcher and may run after this; they
    // find null and do nothing. They run on this same loop thread, so the pointer needs no lock.
    w_->call = nullptr;
  }
  void OnMessage(std::string_view message) override {
    if (started_) return;
    HealthCheckRequest req;
    if (!req.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
      return w_->call->Finish({StatusCode::kInternal, "bad request message"});
    }
    started_ = true;
    w_->known = health_.Known(req.service());
    // Registered before the first update: a status set earlier is read by that update, and one set
    // later posts another. In the other order a change in between would be missed.
    health_.Add(w_);
    w_->Update();
  }
  void OnHalfClose() override {
    if (!started_) {
      w_->call->Finish({StatusCode::kInternal, "expected one request message"});
    }
  }
  void OnReset() override {}
  void OnReceiveFailed(const Status&) override {}

 private:
  Health& health_;
  std::shared_ptr<Health::Watcher> w_;
  bool started_ = false;
};

}  // namespace

class Health::CheckFactory final : public CallHandlerFactory {
 public:
  explicit CheckFactory(Health& h) : h_(h) {}
  CallHandlerPtr Create(Call& call) override {
    return std::make_unique<CheckHandler>(h_, call);
  }

 private:
  Health& h_;
};

class Health::WatchFactory final : public CallHandlerFactory {
 public:
  explicit WatchFactory(Health& h) : h_(h) {}
  CallHandlerPtr Create(Call& call) override {
    return std::make_unique<WatchHandler>(h_, call);
  }

 private:
  Health& h_;
};

Health::Health(Server& server, std::vector<std::string> services)
    : services_(std::move(services)),
      status_(HealthCheckResponse::NOT_SERVING),
      check_(std::make_unique<CheckFactory>(*this)),
      watch_(std::make_unique<WatchFactory>(*this)) {
  server.Register("/grpc.health.v1.Health/Check", check_.get());
  server.Register("/grpc.health.v1.Health/Watch", watch_.get());
}

Health::~Health() = default;

bool Health::Known(const std::string& service) const {
  return service.empty() || std::find(services_.begin(), services_.end(),
                                      service) != services_.end();
}

void Health::Add(const std::shared_ptr<Watcher>& w) {
  std::lock_guard<std::mutex> lock(mu_);
  watchers_.push_back(w);
}

void Health::Drop(const std::shared_ptr<Watcher>& w) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(watchers_.begin(), watchers_.end(), w);
  if (it != watchers_.end()) {
    *it = std::move(watchers_.back());
    watchers_.pop_back();
  }
}

void Health::Serving() { Set(HealthCheckResponse::SERVING, false); }

void Health::NotServing() { Set(HealthCheckResponse::NOT_SERVING, true); }

void Health::Set(int status, bool stop) {
  // Held while posting, so that Drop has to wait and a registered call cannot go away while its
  // pointer is in use.
  std::lock_guard<std::mutex> lock(mu_);
  // Once stopped, the status is final: a later Serving() ends here.
  if (stopped_.load(std::memory_order_relaxed)) return;
  status_.store(status, std::memory_order_release);
  stopped_.store(stop, std::memory_order_release);
  // Each update runs on its call's loop; the call may have ended by then.
  for (const auto& w : watchers_) w->call->Post([w] { w->Update(); });
}

}  // namespace tarsel::h2
