#include "core/grpc/health.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include <algorithm>
#include <optional>

namespace tarsel::grpc_server {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Check call: answered at once from the current status.
class HealthService::CheckCall final : public QueueTag {
 public:
  static void Accept(HealthService* svc, Queue& queue) {
    auto* c = new CheckCall(svc, queue);
    svc->RequestCheck(&c->ctx_, &c->req_, &c->responder_, queue.cq(),
                      queue.cq(), c->Tag());
  }

  void Proceed(bool ok) override {
    if (answered_ || !ok) {  // answered, or the server is shutting down
      delete this;
      return;
    }
    Accept(svc_, hold_.queue());
    answered_ = true;
    if (!svc_->Known(req_.service())) {
      responder_.FinishWithError(
          grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"), Tag());
      return;
    }
    resp_.set_status(svc_->Current());
    responder_.Finish(resp_, grpc::Status::OK, Tag());
  }

 private:
  CheckCall(HealthService* svc, Queue& queue)
      : hold_(queue), svc_(svc), responder_(&ctx_) {}

  // First, so that it goes last.
  Queue::Hold hold_;
  HealthService* svc_;
  grpc::ServerContext ctx_;
  HealthCheckRequest req_;
  HealthCheckResponse resp_;
  grpc::ServerAsyncResponseWriter<HealthCheckResponse> responder_;
  bool answered_ = false;
};

// One Watch call. Three kinds of completion reach it on its queue: its
// write or finish (its own tag), the call's end (done_), and a wake-up after
// a status change (alarm_). Its state is guarded by the service's mutex,
// since status changes come from other threads; it is deleted once its
// finish and the call's end have both completed and no wake-up is pending.
class HealthService::WatchCall final : public QueueTag {
 public:
  static void Accept(HealthService* svc, Queue& queue) {
    auto* w = new WatchCall(svc, queue);
    w->ctx_.AsyncNotifyWhenDone(w->done_.Tag());
    svc->RequestWatch(&w->ctx_, &w->req_, &w->writer_, queue.cq(), queue.cq(),
                      w->Tag());
  }

  // The accept, a write or the finish completed.
  void Proceed(bool ok) override {
    if (!accepted_) {
      // Not started: the server is shutting down, and a call that never
      // started delivers no end notification.
      if (!ok) {
        delete this;
        return;
      }
      accepted_ = true;
      Accept(svc_, hold_.queue());
      MutexLock lock(&svc_->mu_);
      known_ = svc_->Known(req_.service());
      svc_->watchers_.insert(this);
      AdvanceLocked();
      return;
    }
    bool remove;
    {
      MutexLock lock(&svc_->mu_);
      if (writing_) {
        writing_ = false;
        if (!ok) cancelled_ = true;
        AdvanceLocked();
      } else {
        finish_done_ = true;
      }
      remove = RemovableLocked();
    }
    if (remove) delete this;
  }

  // A status change: wakes the call on its own queue.
  void WakeLocked() {
    if (alarm_pending_ || finished_) return;
    alarm_pending_ = true;
    alarm_.Set(hold_.queue().cq(), gpr_now(GPR_CLOCK_MONOTONIC), wake_.Tag());
  }

 private:
  struct Event final : QueueTag {
    Event(WatchCall* c, void (WatchCall::*f)(bool)) : call(c), fn(f) {}
    void Proceed(bool ok) override { (call->*fn)(ok); }
    WatchCall* call;
    void (WatchCall::*fn)(bool);
  };

  WatchCall(HealthService* svc, Queue& queue)
      : hold_(queue),
        svc_(svc),
        writer_(&ctx_),
        done_(this, &WatchCall::Done),
        wake_(this, &WatchCall::Woken) {}

  void Done(bool) {
    bool remove;
    {
      MutexLock lock(&svc_->mu_);
      done_seen_ = true;
      if (ctx_.IsCancelled()) cancelled_ = true;
      AdvanceLocked();
      remove = RemovableLocked();
    }
    if (remove) delete this;
  }

  void Woken(bool) {
    bool remove;
    {
      MutexLock lock(&svc_->mu_);
      alarm_pending_ = false;
      AdvanceLocked();
      remove = RemovableLocked();
    }
    if (remove) delete this;
  }

  // Starts the next write or the finish, if one is due. Queue operations
  // never run completions inline, so this may hold the lock.
  void AdvanceLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(svc_->mu_) {
    if (writing_ || finished_) return;
    if (cancelled_) {
      finished_ = true;
      writer_.Finish(grpc::Status::CANCELLED, Tag());
      return;
    }
    ServingStatus want =
        known_ ? svc_->status_ : HealthCheckResponse::SERVICE_UNKNOWN;
    if (sent_ != want) {
      sent_ = want;
      resp_.set_status(want);
      writing_ = true;
      writer_.Write(resp_, Tag());
      return;
    }
    if (svc_->stopped_) {
      finished_ = true;
      writer_.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                  "server is shutting down"),
                     Tag());
    }
  }

  // True once nothing can complete for this call any more; unregisters it.
  bool RemovableLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(svc_->mu_) {
    if (!finish_done_ || !done_seen_ || alarm_pending_) return false;
    svc_->watchers_.erase(this);
    return true;
  }

  // First, so that it goes last.
  Queue::Hold hold_;
  HealthService* svc_;
  grpc::ServerContext ctx_;
  HealthCheckRequest req_;
  HealthCheckResponse resp_;
  grpc::ServerAsyncWriter<HealthCheckResponse> writer_;
  Event done_;
  Event wake_;
  grpc::Alarm alarm_;
  std::optional<ServingStatus> sent_;  // the last status written
  bool accepted_ = false;
  bool known_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool finish_done_ = false;
  bool done_seen_ = false;
  bool cancelled_ = false;
  bool alarm_pending_ = false;
};

HealthService::HealthService(std::vector<std::string> services)
    : services_(std::move(services)),
      status_(HealthCheckResponse::NOT_SERVING) {}

HealthService::~HealthService() = default;

void HealthService::Start(Queue& queue) {
  CheckCall::Accept(this, queue);
  WatchCall::Accept(this, queue);
}

bool HealthService::Known(const std::string& service) const {
  return service.empty() || std::find(services_.begin(), services_.end(),
                                      service) != services_.end();
}

HealthService::ServingStatus HealthService::Current() {
  MutexLock lock(&mu_);
  return status_;
}

void HealthService::Serving() {
  SetStatus(HealthCheckResponse::SERVING, false);
}

void HealthService::NotServing() {
  SetStatus(HealthCheckResponse::NOT_SERVING, true);
}

void HealthService::SetStatus(ServingStatus status, bool stop) {
  MutexLock lock(&mu_);
  if (stopped_) return;
  status_ = status;
  stopped_ = stop;
  for (WatchCall* w : watchers_) w->WakeLocked();
}

}  // namespace tarsel::grpc_server
