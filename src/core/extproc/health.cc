/*
 * Answers gRPC health checks from one status shared by the known services, once through Check or
 * as a stream of changes through Watch. Each event on a stream takes the same path: NextLocked
 * picks and records the next operation while mu_ is held, and Take starts it after the lock is
 * released. The service must outlive its watchers, whose callbacks lock its mutex.
 */
#include "core/extproc/health.h"

#include <algorithm>

namespace tarsel::extproc {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Watch call. Its fields are guarded by the service's mutex; at most
// one StartWrite or Finish is under way at a time, taken by whoever set
// `writing` or `finished`, so the reactor cannot be deleted under them.
class HealthService::Watcher final
    : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  Watcher(HealthService* service, bool known)
      : service_(service), known_(known) {}

  void OnWriteDone(bool ok) override {
    std::optional<Step> step;
    {
      absl::MutexLock lock(&service_->mu_);
      writing_ = false;
      if (!ok) cancelled_ = true;
      // NextLocked passed over changes that came during the write, so it is asked again. Only the
      // latest status goes out; earlier ones are dropped.
      step = service_->NextLocked(this);
    }
    Take(step);
  }

  void OnCancel() override {
    std::optional<Step> step;
    {
      absl::MutexLock lock(&service_->mu_);
      cancelled_ = true;
      step = service_->NextLocked(this);
    }
    Take(step);
  }

  void OnDone() override {
    {
      absl::MutexLock lock(&service_->mu_);
      // Erased before the delete so that SetStatus cannot meet a dangling pointer.
      service_->watchers_.erase(this);
    }
    delete this;
  }

 private:
  friend class HealthService;

  HealthService* const service_;
  const bool known_;
  HealthCheckResponse response_;
  std::optional<ServingStatus> sent_;  // the last status written
  bool writing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
};

HealthService::HealthService(std::vector<std::string> services)
    : services_(std::move(services)),
      status_(HealthCheckResponse::NOT_SERVING) {}

HealthService::~HealthService() = default;

bool HealthService::Known(const std::string& service) const {
  return service.empty() || std::find(services_.begin(), services_.end(),
                                      service) != services_.end();
}

void HealthService::Serving() {
  SetStatus(HealthCheckResponse::SERVING, false);
}

void HealthService::NotServing() {
  SetStatus(HealthCheckResponse::NOT_SERVING, true);
}

void HealthService::SetStatus(ServingStatus status, bool stop) {
  std::vector<std::optional<Step>> steps;
  {
    absl::MutexLock lock(&mu_);
    // NotServing is final: a later Serving has no effect.
    if (stopped_) return;
    status_ = status;
    stopped_ = stop;
    for (Watcher* w : watchers_) steps.push_back(NextLocked(w));
  }
  for (const auto& s : steps) Take(s);
}

// The order of the tests matters. A cancelled stream ends without another write. An unsent status
// goes out before stopped_ is looked at, so at shutdown a watcher that had SERVING first gets
// NOT_SERVING, and the call after that write ends the stream with UNAVAILABLE.
std::optional<HealthService::Step> HealthService::NextLocked(Watcher* w) {
  if (w->writing_ || w->finished_) return std::nullopt;
  if (w->cancelled_) {
    w->finished_ = true;
    return Step{w, false, grpc::Status::CANCELLED};
  }
  ServingStatus want =
      w->known_ ? status_ : HealthCheckResponse::SERVICE_UNKNOWN;
  // sent_ starts empty, so the first call writes whatever the status is, unless the stream is
  // already cancelled.
  if (w->sent_ != want) {
    w->sent_ = want;
    w->response_.set_status(want);
    w->writing_ = true;
    return Step{w, true, grpc::Status::OK};
  }
  if (stopped_) {
    w->finished_ = true;
    return Step{
        w, false,
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down")};
  }
  return std::nullopt;
}

// Call without mu_: the reactor callbacks lock it, and absl::Mutex is not reentrant.
void HealthService::Take(const std::optional<Step>& step) {
  if (!step) return;
  if (step->write) {
    step->watcher->StartWrite(&step->watcher->response_);
  } else {
    step->watcher->Finish(step->status);
  }
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* ctx,
                                               const HealthCheckRequest* req,
                                               HealthCheckResponse* resp) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  if (!Known(req->service())) {
    reactor->Finish(
        grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
    return reactor;
  }
  {
    absl::MutexLock lock(&mu_);
    resp->set_status(status_);
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext*, const HealthCheckRequest* req) {
  auto* w = new Watcher(this, Known(req->service()));
  std::optional<Step> step;
  {
    // Registering and choosing the first write under one lock leaves no gap in which a status
    // change could be missed.
    absl::MutexLock lock(&mu_);
    watchers_.insert(w);
    step = NextLocked(w);
  }
  Take(step);
  return w;
}

}  // namespace tarsel::extproc
