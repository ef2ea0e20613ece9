/*
 * Serves gRPC calls over HTTP/2 with nghttp2 on a fixed set of epoll threads. A socket is given to
 * one loop and stays there; bytes read from it go into the connection's session, whose callbacks
 * create streams, start handlers and deliver messages. Answers are queued on the stream and mark
 * the connection dirty; the loop then pulls frames out of the session and writes them. Other
 * threads reach a loop only through its locked inbox and task list, so streams and connections
 * need no locks. Methods must be registered before the loops start.
 */
#include "core/h2/server.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <google/protobuf/message_lite.h>
#include <nghttp2/nghttp2.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <queue>
#include <thread>

namespace tarsel::h2 {

using Clock = std::chrono::steady_clock;

namespace {

// Bytes read from a socket at once; one buffer per loop, since input is
// handled before the next read.
constexpr size_t kReadBytes = 64 << 10;
// Reads of one connection per wake-up, so that one busy peer does not starve
// the others on its loop.
constexpr int kReadsPerWake = 4;
// Output gathered before a write.
constexpr size_t kWriteBatch = 64 << 10;
// A buffer kept for the next split message only up to this size.
constexpr size_t kKeepBuffer = 64 << 10;
// How often idle and age limits are checked.
constexpr auto kTick = std::chrono::seconds(1);

// Nothing is copied: nghttp2 keeps the pointers until the frame goes out, so both strings must
// live that long. Literals, the status table and a stream's status_message_ do; a temporary would
// not.
nghttp2_nv Field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
          name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

std::string_view View(nghttp2_rcbuf* buf) {
  nghttp2_vec v = nghttp2_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Indexed by the numeric status code without a range check, so a code must lie between 0 and 16.
constexpr std::string_view kStatusText[] = {"0",  "1",  "2",  "3",  "4",  "5",
                                            "6",  "7",  "8",  "9",  "10", "11",
                                            "12", "13", "14", "15", "16"};

}  // namespace

struct Server::Shared {
  Limits limits;
  // The loops read this without a lock, so it must not change once they run.
  absl::flat_hash_map<std::string, CallHandlerFactory*> methods;
  std::atomic<int64_t> buffered{0};
  // Counted up in Server::Admit and down once for each descriptor, wherever it is closed: refused
  // there, dropped from an inbox, or removed with its connection.
  std::atomic<int> connections{0};
  std::atomic<bool> shutting_down{false};
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;

  // Takes `n` bytes from the budget; false (and nothing taken) when that
  // would go over it.
  bool Charge(int64_t n) {
    // Adding first and checking the sum means that two loops cannot both pass on the same
    // remaining room. With 100 bytes left, charges of 80 and 60 made at once cannot both stand:
    // the one that brings the sum over the limit takes its amount back.
    if (buffered.fetch_add(n, std::memory_order_relaxed) + n >
        limits.buffered_bytes) {
      buffered.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Refund(int64_t n) { buffered.fetch_sub(n, std::memory_order_relaxed); }
};

namespace {

class Connection;

// One call: the nghttp2 stream's user data.
class Stream final : public Call {
 public:
  Stream(Connection& conn, int32_t id, size_t max_message)
      : conn_(conn), id_(id), deframer_(max_message) {}
  ~Stream() override;

  std::string_view Path() const override { return path_; }
  std::optional<std::string_view> Metadata(
      std::string_view name) const override {
    for (const auto& [n, v] : fields_) {
      if (View(n) == name) return View(v);
    }
    return std::nullopt;
  }
  std::optional<Clock::time_point> Deadline() const override {
    return deadline_;
  }
  void Send(std::string_view message) override;
  void Send(const google::protobuf::MessageLite& message) override;
  void Finish(const Status& status) override;
  bool finished() const override { return finished_; }
  void Post(std::function<void()> task) override;
  void SetTimer(Clock::time_point when) override;

  // Input, from the session's callbacks.
  int OnHeader(nghttp2_rcbuf* name, nghttp2_rcbuf* value);
  void OnHeadersDone();
  void OnData(std::string_view data);
  void OnEndStream();
  void OnClosed();
  void OnDeadline();
  void OnTimer(Clock::time_point now);
  void OnTrailersSent() { trailers_sent_ = true; }

  // nghttp2's data source: copies queued output into a DATA frame.
  ssize_t Read(uint8_t* buf, size_t length, uint32_t* flags);

  int32_t id() const { return id_; }
  Stream* next = nullptr;  // the connection's list of streams
  Stream* prev = nullptr;

 private:
  void SubmitHeaders();
  void SubmitTrailersOnly(const Status& status, std::string_view http_status);
  void Reject(const Status& status) { SubmitTrailersOnly(status, "200"); }
  void FailInput(const Status& status);
  void Wake();
  bool Charge(int64_t n);

  Connection& conn_;
  const int32_t id_;
  // Request header fields, held by reference to the decoder's buffers.
  absl::InlinedVector<std::pair<nghttp2_rcbuf*, nghttp2_rcbuf*>, 12> fields_;
  std::string_view path_;
  std::string_view method_, content_type_, te_, timeout_, encoding_;
  size_t header_bytes_ = 0;
  int64_t charged_ = 0;           // against the shared budget, headers included
  int64_t charged_messages_ = 0;  // of which for a message being gathered
  bool in_trailers_ = false;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> timer_;  // SetTimer's
  Deframer deframer_;
  CallHandlerPtr handler_;
  bool input_done_ = false;  // half-closed, failed or finished: drop input
  // Output.
  std::string out_;
  // Bytes of out_ already copied into DATA frames; the rest is what this stream adds to the
  // connection's queued_.
  size_t out_off_ = 0;
  bool headers_sent_ = false;
  // nghttp2 was told that there is no data and does not ask again until Wake resumes the stream.
  bool deferred_ = false;
  bool finished_ = false;
  bool trailers_sent_ = false;
  std::string status_message_;  // percent-encoded, for the trailers
  StatusCode status_code_ = StatusCode::kOk;
};

}  // namespace

// One thread with its epoll set, connections and timers. Admit and Post may come from any thread:
// they append under mu_ and write to the eventfd, and the thread picks the lists up in TakeInbox.
// MarkDirty, AddTimer, Remove and GoAway touch state without a lock and must be called on the loop
// thread.
class Server::Loop {
 public:
  Loop(Shared& shared) : shared_(shared) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the wake-up descriptor in epoll's results; connections put their own
    // address there.
    ev.data.ptr = nullptr;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    read_buf_.reset(new uint8_t[kReadBytes]);
  }
  ~Loop() {
    // Descriptors admitted while the loop was stopping.
    for (int fd : inbox_) {
      close(fd);
      shared_.connections.fetch_sub(1, std::memory_order_relaxed);
    }
    close(epoll_);
    close(wake_);
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  void Admit(int fd) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      inbox_.push_back(fd);
    }
    Wake();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    Wake();
  }
  void BeginShutdown(Clock::time_point deadline) {
    // Posted because conns_ and the stop fields belong to the loop thread. Descriptors picked up
    // in the same round are opened before the tasks run, so they get their GOAWAY here as well;
    // TakeInbox closes later ones.
    Post([this, deadline] {
      stopping_ = true;
      stop_deadline_ = deadline;
      for (auto& [id, c] : conns_) GoAway(*c, deadline);
    });
  }

  Shared& shared() { return shared_; }
  int epoll() const { return epoll_; }
  void MarkDirty(Connection* c);
  // `user`: the handler's timer (SetTimer), else the call's deadline.
  void AddTimer(Clock::time_point when, Connection* c, int32_t stream,
                bool user = false);
  void Remove(Connection* c);
  void GoAway(Connection& c, Clock::time_point close_by);

 private:
  // Names its call by numbers, not by pointer, because entries stay in the heap when a call or
  // connection ends. Connection numbers only count up and HTTP/2 does not reuse stream numbers
  // within a connection, so a stale entry finds nothing.
  struct Timer {
    Clock::time_point when;
    uint64_t conn;
    int32_t stream;
    bool user;
    // With std::greater the queue puts the earliest time on top; its default order would give the
    // latest.
    bool operator>(const Timer& o) const { return when > o.when; }
  };

  void Wake() {
    uint64_t one = 1;
    ssize_t r = write(wake_, &one, sizeof(one));
    (void)r;
  }
  void Run();
  void TakeInbox();
  void RunTimers(Clock::time_point now);
  void Housekeep(Clock::time_point now);
  void FlushDirty();

  Shared& shared_;
  int epoll_;
  int wake_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> inbox_;                    // guarded by mu_
  std::vector<std::function<void()>> tasks_;  // guarded by mu_
  // The rest is the loop thread's own.
  std::unique_ptr<uint8_t[]> read_buf_;
  absl::flat_hash_map<uint64_t, Connection*> conns_;
  uint64_t next_id_ = 1;
  std::vector<Connection*> dirty_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  Clock::time_point next_tick_{};
  bool stopping_ = false;
  Clock::time_point stop_deadline_{};
};

namespace {

// Owns the socket, the nghttp2 session and the list of open streams. Both epoll and the session
// hold its address, so it must not move. OnReadable and Flush do not delete it: they return false,
// and the loop then calls Remove.
class Connection {
 public:
  Connection(Server::Loop& loop, int fd, uint64_t id)
      : loop_(loop), fd_(fd), id_(id) {
    created_ = Clock::now();
    idle_since_ = created_;
    const Limits& l = loop.shared().limits;
    nghttp2_session_server_new2(&session_, loop.shared().callbacks, this,
                                loop.shared().option);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, l.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
         static_cast<uint32_t>(l.stream_window_bytes)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(
             std::min<size_t>(l.max_header_list_bytes, UINT32_MAX))},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings,
                            std::size(settings));
    // Stream 0 means the connection as a whole. Its window needs this separate call, since
    // SETTINGS change only the windows of streams.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          l.connection_window_bytes);
  }
  ~Connection() {
    // Calls still open end with the connection.
    while (streams_ != nullptr) {
      Stream* s = streams_;
      s->OnClosed();  // unlinks and deletes
    }
    nghttp2_session_del(session_);
    close(fd_);
  }

  Server::Loop& loop() { return loop_; }
  nghttp2_session* session() { return session_; }
  uint64_t id() const { return id_; }
  int fd() const { return fd_; }

  void Link(Stream* s) {
    s->next = streams_;
    if (streams_) streams_->prev = s;
    streams_ = s;
    ++open_streams_;
  }
  void Unlink(Stream* s) {
    if (s->prev) s->prev->next = s->next;
    if (s->next) s->next->prev = s->prev;
    if (streams_ == s) streams_ = s->next;
    // The idle time counts from the end of the last open call; Housekeep ignores the value while a
    // call is open.
    if (--open_streams_ == 0) idle_since_ = Clock::now();
  }

  // Output queued by streams and not yet in a frame.
  void Queued(ptrdiff_t n) { queued_ += n; }
  void Dirty() { loop_.MarkDirty(this); }

  // Reads what the socket has; false when the connection is done.
  bool OnReadable(uint8_t* buf) {
    // Input left after the last read is not lost: epoll is used level-triggered and reports the
    // socket again. The Flush in the loop may pause the connection, which ends the reading early.
    for (int i = 0; i < kReadsPerWake && !paused_; ++i) {
      ssize_t n = read(fd_, buf, kReadBytes);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0)
        return false;
      if (!Flush()) return false;
      // A short read suggests that the socket is empty, so the extra system call is saved.
      if (static_cast<size_t>(n) < kReadBytes) break;
    }
    return true;
  }

  // Hands the session's output to the socket as far as it takes it; false
  // when the connection is done.
  bool Flush() {
    // Cleared first, so that output queued by a callback during this flush puts the connection on
    // the loop's list again.
    dirty_ = false;
    for (;;) {
      if (out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
      }
      while (out_.size() - out_off_ < kWriteBatch) {
        const uint8_t* data;
        // The returned bytes are valid only until the next call, so they are copied; this also
        // lets many small frames share one write.
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data),
                    static_cast<size_t>(n));
      }
      if (out_off_ == out_.size()) break;
      ssize_t w = write(fd_, out_.data() + out_off_, out_.size() - out_off_);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        break;
      }
      out_off_ += static_cast<size_t>(w);
      if (out_off_ < out_.size()) break;  // the socket is full
    }
    size_t unsent = out_.size() - out_off_;
    if (unsent > 4 * kWriteBatch && out_off_ > unsent) {
      out_.erase(0, out_off_);
      out_off_ = 0;
    }
    size_t backlog =
        unsent + static_cast<size_t>(std::max<ptrdiff_t>(0, queued_));
    size_t bound = loop_.shared().limits.max_output_backlog_bytes;
    bool pause = backlog > bound || (paused_ && backlog > bound / 2);
    UpdateEvents(pause, unsent > 0);
    // The session wants neither direction once it has failed, or once a GOAWAY is out and the last
    // stream has closed. The connection is done only when its final bytes are written too.
    if (!nghttp2_session_want_read(session_) &&
        !nghttp2_session_want_write(session_) && unsent == 0)
      return false;
    return true;
  }

  bool dirty_ = false;
  Clock::time_point created_;
  Clock::time_point idle_since_;
  Clock::time_point close_by_ = Clock::time_point::max();
  bool goaway_ = false;
  int open_streams_ = 0;

 private:
  void UpdateEvents(bool pause, bool want_out) {
    uint32_t events = (pause ? 0u : uint32_t{EPOLLIN | EPOLLRDHUP}) |
                      (want_out ? uint32_t{EPOLLOUT} : 0u);
    // Saves a system call when nothing changed. Pausing removes EPOLLIN from the mask, so an equal
    // mask also means that paused_ is still right.
    if (events == events_) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = this;
    epoll_ctl(loop_.epoll(), registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_,
              &ev);
    registered_ = true;
    events_ = events;
    paused_ = pause;
  }

  Server::Loop& loop_;
  const int fd_;
  const uint64_t id_;
  nghttp2_session* session_ = nullptr;
  Stream* streams_ = nullptr;
  std::string out_;
  size_t out_off_ = 0;
  ptrdiff_t queued_ = 0;
  uint32_t events_ = 0;
  bool registered_ = false;
  bool paused_ = false;
};

// ---------------------------------------------------------------- Stream

Stream::~Stream() {
  for (auto& [n, v] : fields_) {
    nghttp2_rcbuf_decref(n);
    nghttp2_rcbuf_decref(v);
  }
  // Output that never reached a frame must leave the connection's count, or it would be counted
  // for as long as the connection lives.
  conn_.Queued(-static_cast<ptrdiff_t>(out_.size() - out_off_));
  if (charged_) conn_.loop().shared().Refund(charged_);
}

bool Stream::Charge(int64_t n) {
  if (!conn_.loop().shared().Charge(n)) return false;
  charged_ += n;
  return true;
}

int Stream::OnHeader(nghttp2_rcbuf* name, nghttp2_rcbuf* value) {
  size_t nlen = nghttp2_rcbuf_get_buf(name).len;
  size_t vlen = nghttp2_rcbuf_get_buf(value).len;
  // HTTP/2 counts 32 bytes of overhead per field: ":path" with a 6-byte value costs 5 + 6 + 32 =
  // 43. The sum runs on through the trailers, so both header blocks share one limit.
  header_bytes_ += nlen + vlen + 32;
  // This error makes nghttp2 reset the one stream, while the connection goes on.
  if (header_bytes_ > conn_.loop().shared().limits.max_header_list_bytes)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (in_trailers_) return 0;  // request trailers carry nothing we read
  if (!Charge(static_cast<int64_t>(nlen + vlen)))
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // The views stored below, and those returned by Metadata, point into these buffers. The
  // references keep them alive until the stream is destroyed.
  nghttp2_rcbuf_incref(name);
  nghttp2_rcbuf_incref(value);
  fields_.emplace_back(name, value);
  std::string_view n = View(name), v = View(value);
  if (n.size() > 1 && n[0] == ':') {
    if (n == ":path") path_ = v;
    if (n == ":method") method_ = v;
  } else if (n == "content-type") {
    content_type_ = v;
  } else if (n == "te") {
    te_ = v;
  } else if (n == "grpc-timeout") {
    timeout_ = v;
  } else if (n == "grpc-encoding") {
    encoding_ = v;
  }
  return 0;
}

void Stream::OnHeadersDone() {
  if (in_trailers_) return;
  // Set after the first header block, so that a later one is taken as trailers: its fields are
  // counted but not stored, and no second handler is made.
  in_trailers_ = true;
  Server::Shared& shared = conn_.loop().shared();
  // This check alone answers with an HTTP error status; the later ones send 200 and report the
  // failure in grpc-status.
  if (!IsGrpcContentType(content_type_)) {
    input_done_ = true;
    SubmitTrailersOnly(
        {StatusCode::kUnknown, "invalid gRPC request content-type"}, "415");
    return;
  }
  if (method_ != "POST") {
    input_done_ = true;
    return Reject({StatusCode::kUnknown, "Bad method header"});
  }
  if (te_ != "trailers") {
    input_done_ = true;
    return Reject({StatusCode::kUnknown,
                   te_.empty() ? "Missing :te header" : "Bad :te header"});
  }
  auto it = shared.methods.find(absl::string_view(path_.data(), path_.size()));
  if (it == shared.methods.end()) {
    input_done_ = true;
    return Reject({StatusCode::kUnimplemented, ""});
  }
  if (!timeout_.empty()) {
    // A malformed timeout is ignored, as gRPC drops a value it cannot parse.
    if (auto t = ParseTimeout(timeout_)) {
      auto now = Clock::now();
      // Compared by subtraction, because adding could overflow: a timeout that ParseTimeout
      // saturated becomes time_point::max() and not a time in the past.
      deadline_ = *t > Clock::time_point::max() - now
                      ? Clock::time_point::max()
                      : now + std::chrono::duration_cast<Clock::duration>(*t);
      conn_.loop().AddTimer(*deadline_, &conn_, id_);
    }
  }
  // The factory may use the call at once, so path, metadata and deadline are in place before this
  // line.
  handler_ = it->second->Create(*this);
  if (!handler_) {
    input_done_ = true;
    return Reject({StatusCode::kUnavailable, "call refused"});
  }
}

void Stream::OnData(std::string_view data) {
  // A chunk may hold several messages or only a piece of one. The loop also stops when a handler
  // finishes the call, and the rest of the chunk is dropped.
  while (!input_done_ && !data.empty()) {
    std::string_view message;
    Deframer::Result r = deframer_.Next(data, message);
    int64_t held = static_cast<int64_t>(deframer_.buffered());
    // Only growth is charged, and the charge stays at the largest size reached because the buffer
    // is kept. A message gathered in pieces of 16 KB is charged 16 KB, then 16 KB more; a smaller
    // split message after it adds nothing.
    int64_t grow = held - charged_messages_;
    if (grow > 0 && !Charge(grow)) {
      // What was charged so far is refunded when the stream goes.
      FailInput({StatusCode::kResourceExhausted,
                 "server memory for buffered messages exhausted"});
      return;
    }
    if (grow > 0) charged_messages_ = held;
    switch (r) {
      case Deframer::Result::kNeedMore:
        return;
      case Deframer::Result::kMessage:
        handler_->OnMessage(message);
        if (finished_) input_done_ = true;
        // Comes after OnMessage because the message may be a view into this very buffer. The
        // budget gets back just the part charged for messages; the headers stay charged.
        if (deframer_.buffered() > kKeepBuffer && deframer_.idle()) {
          deframer_.Release();
          charged_ -= charged_messages_;
          conn_.loop().shared().Refund(charged_messages_);
          charged_messages_ = 0;
        }
        break;
      case Deframer::Result::kTooLarge:
        return FailInput(
            {StatusCode::kResourceExhausted,
             TooLargeMessage(deframer_.declared(),
                             conn_.loop().shared().limits.max_message_bytes)});
      case Deframer::Result::kCompressed:
        if (!encoding_.empty() && encoding_ != "identity") {
          return FailInput({StatusCode::kUnimplemented,
                            "Compression algorithm '" + std::string(encoding_) +
                                "' is not supported"});
        }
        return FailInput({StatusCode::kInternal,
                          "Compressed message without a grpc-encoding"});
      case Deframer::Result::kBadFlag:
        return FailInput({StatusCode::kInternal, "Bad message flags"});
    }
  }
}

void Stream::OnEndStream() {
  if (input_done_ || !handler_) return;
  input_done_ = true;
  if (!deframer_.idle()) {
    return FailInput(
        {StatusCode::kInternal, "Incomplete message at the end of the stream"});
  }
  handler_->OnHalfClose();
}

// Input is shut off first, so nothing more reaches the handler as a message. Finish only queues
// output and does not delete the stream, which is why finished_ can still be read after the event.
void Stream::FailInput(const Status& status) {
  input_done_ = true;
  if (!handler_ || finished_) return;
  handler_->OnReceiveFailed(status);
  if (!finished_) Finish(status);
}

void Stream::OnDeadline() {
  if (finished_ || !handler_) return;
  handler_->OnDeadline();
  if (!finished_) Finish({StatusCode::kDeadlineExceeded, "Deadline Exceeded"});
}

void Stream::SetTimer(Clock::time_point when) {
  if (finished_) return;
  // Each call adds a heap entry, and timer_ tells which one counts. Moved from 10 s to 20 s, the
  // entry at 10 s finds timer_ still ahead and does nothing. Moved from 10 s to 5 s, the entry at
  // 5 s fires and the one at 10 s finds timer_ empty.
  timer_ = when;
  conn_.loop().AddTimer(when, &conn_, id_, true);
}

void Stream::OnTimer(Clock::time_point now) {
  // Entries of a replaced time are left in the heap and skipped here.
  if (!timer_ || *timer_ > now || finished_ || !handler_) return;
  // Cleared before the event, so that the handler can set its next timer from inside OnTimer;
  // clearing afterwards would wipe that out.
  timer_.reset();
  handler_->OnTimer();
}

// The end of a stream, reached from the close callback or the connection's destructor. The flags
// are set before OnReset, so a Send or Finish made there is ignored. The handler is destroyed
// while the stream still exists, since its destructor may use the call. Nothing may touch the
// stream after this returns.
void Stream::OnClosed() {
  conn_.Unlink(this);
  // Nothing may be sent on a closed stream.
  finished_ = true;
  input_done_ = true;
  if (handler_ && !trailers_sent_) handler_->OnReset();
  handler_.reset();
  delete this;
}

void Stream::Post(std::function<void()> task) {
  conn_.loop().Post(std::move(task));
}

void Stream::SubmitHeaders() {
  headers_sent_ = true;
  const nghttp2_nv nva[] = {Field(":status", "200"),
                            Field("content-type", "application/grpc")};
  nghttp2_data_provider provider;
  // nghttp2 keeps the stream's address and calls Read when it can send DATA. Without a provider
  // the HEADERS frame would already end the stream.
  provider.source.ptr = this;
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf,
                              size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) -> ssize_t {
    return static_cast<Stream*>(source->ptr)->Read(buf, length, flags);
  };
  nghttp2_submit_response(conn_.session(), id_, nva, std::size(nva), &provider);
}

// One HEADERS frame serves as response and trailers: with no data provider, nghttp2 sets
// END_STREAM on it. input_done_ is left alone here, so callers set it first to have later DATA
// dropped.
void Stream::SubmitTrailersOnly(const Status& status,
                                std::string_view http_status) {
  finished_ = true;
  status_code_ = status.code;
  status_message_ = PercentEncode(status.message);
  nghttp2_nv nva[4] = {
      Field(":status", http_status), Field("content-type", "application/grpc"),
      Field("grpc-status", kStatusText[static_cast<int>(status.code)]),
      Field("grpc-message", status_message_)};
  nghttp2_submit_response(conn_.session(), id_, nva,
                          status_message_.empty() ? 3 : 4, nullptr);
  headers_sent_ = true;
  Wake();
}

void Stream::Wake() {
  // A deferred stream stays silent until it is resumed, even with output waiting. The writing is
  // left to the loop's FlushDirty, because this may run inside a session callback, where the
  // session must not be asked to send. It also lets several messages go out together.
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(conn_.session(), id_);
  }
  conn_.Dirty();
}

void Stream::Send(std::string_view message) {
  if (finished_) return;
  if (!headers_sent_) SubmitHeaders();
  unsigned char prefix[kPrefixBytes];
  EncodePrefix(static_cast<uint32_t>(message.size()), prefix);
  out_.append(reinterpret_cast<const char*>(prefix), kPrefixBytes);
  out_.append(message);
  conn_.Queued(static_cast<ptrdiff_t>(kPrefixBytes + message.size()));
  Wake();
}

void Stream::Send(const google::protobuf::MessageLite& message) {
  if (finished_) return;
  if (!headers_sent_) SubmitHeaders();
  // This call also stores the sizes that the serialisation below relies on, so the message must
  // not change in between. A 3-byte message adds 8 bytes to out_: the prefix 0 0 0 0 3 and the
  // body.
  size_t size = message.ByteSizeLong();
  size_t at = out_.size();
  out_.resize(at + kPrefixBytes + size);
  auto* p = reinterpret_cast<unsigned char*>(out_.data() + at);
  EncodePrefix(static_cast<uint32_t>(size), p);
  message.SerializeWithCachedSizesToArray(p + kPrefixBytes);
  conn_.Queued(static_cast<ptrdiff_t>(kPrefixBytes + size));
  Wake();
}

void Stream::Finish(const Status& status) {
  if (finished_) return;
  input_done_ = true;
  if (!headers_sent_) return SubmitTrailersOnly(status, "200");
  // With the headers already submitted, the trailers have to wait for the queued messages. Read
  // submits them once out_ has drained, so the status is kept in the stream until then.
  finished_ = true;
  status_code_ = status.code;
  status_message_ = PercentEncode(status.message);
  Wake();
}

ssize_t Stream::Read(uint8_t* buf, size_t length, uint32_t* flags) {
  size_t n = std::min(length, out_.size() - out_off_);
  std::memcpy(buf, out_.data() + out_off_, n);
  out_off_ += n;
  conn_.Queued(-static_cast<ptrdiff_t>(n));
  if (out_off_ == out_.size()) {
    out_.clear();
    out_off_ = 0;
    // The data ends here but the stream does not, as END_STREAM belongs on the trailers. If Finish
    // comes after the output has drained, n is 0 and an empty read leads to the trailers.
    if (finished_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_nv nva[2] = {
          Field("grpc-status", kStatusText[static_cast<int>(status_code_)]),
          Field("grpc-message", status_message_)};
      nghttp2_submit_trailer(conn_.session(), id_, nva,
                             status_message_.empty() ? 1 : 2);
    } else if (n == 0) {
      // Reached only when nothing was copied. A read that empties out_ returns its bytes first,
      // and the deferral happens on the next one.
      deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// ------------------------------------------------------- session callbacks

Stream* StreamOf(nghttp2_session* session, int32_t id) {
  return static_cast<Stream*>(
      nghttp2_session_get_stream_user_data(session, id));
}

int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                   void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto* conn = static_cast<Connection*>(user);
  // The stream deletes itself in OnClosed. It joins the connection's list only after the session
  // has accepted it, so the failure path below can delete it directly.
  auto* s = new Stream(*conn, frame->hd.stream_id,
                       conn->loop().shared().limits.max_message_bytes);
  if (nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s) !=
      0) {
    delete s;  // a stream the session did not open
    return 0;
  }
  conn->Link(s);
  return 0;
}

int OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
             nghttp2_rcbuf* name, nghttp2_rcbuf* value, uint8_t, void*) {
  Stream* s = StreamOf(session, frame->hd.stream_id);
  if (s == nullptr) return 0;
  return s->OnHeader(name, value);
}

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
    return 0;
  Stream* s = StreamOf(session, frame->hd.stream_id);
  if (s == nullptr) return 0;
  // The order matters when the HEADERS frame also ends the stream: the handler must exist before
  // it can be told of the half-close.
  if (frame->hd.type == NGHTTP2_HEADERS) s->OnHeadersDone();
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->OnEndStream();
  return 0;
}

int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id,
                const uint8_t* data, size_t len, void*) {
  Stream* s = StreamOf(session, id);
  if (s != nullptr) {
    s->OnData({reinterpret_cast<const char*>(data), len});
  }
  return 0;
}

int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  // HEADERS with END_STREAM is the last frame of a call, either trailers or a trailers-only
  // response. Noting it here keeps OnClosed from reporting a reset for a call that was fully
  // answered.
  if (frame->hd.type != NGHTTP2_HEADERS ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  Stream* s = StreamOf(session, frame->hd.stream_id);
  if (s == nullptr) return 0;
  s->OnTrailersSent();
  // Tell a client still sending that the call is over, as gRPC does.
  if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) ==
      0) {
    // The reset also closes the stream on this side. Without it the handler would live on until
    // the client stopped sending.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_NO_ERROR);
  }
  return 0;
}

int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void*) {
  Stream* s = StreamOf(session, id);
  if (s != nullptr) {
    // Detached first, so that no lookup by stream number, such as a timer's, can find the deleted
    // object.
    nghttp2_session_set_stream_user_data(session, id, nullptr);
    s->OnClosed();
  }
  return 0;
}

}  // namespace

// ----------------------------------------------------------------- Loop

void Server::Loop::MarkDirty(Connection* c) {
  if (c->dirty_) return;
  c->dirty_ = true;
  dirty_.push_back(c);
}

void Server::Loop::AddTimer(Clock::time_point when, Connection* c,
                            int32_t stream, bool user) {
  timers_.push({when, c->id(), stream, user});
}

void Server::Loop::Remove(Connection* c) {
  conns_.erase(c->id());
  c->dirty_ = false;
  // Blanked and not erased, because FlushDirty may be walking this list by index.
  std::replace(dirty_.begin(), dirty_.end(), c,
               static_cast<Connection*>(nullptr));
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd(), nullptr);
  delete c;
  shared_.connections.fetch_sub(1, std::memory_order_relaxed);
}

void Server::Loop::GoAway(Connection& c, Clock::time_point close_by) {
  // The earlier time wins, so Housekeep can call this again on each tick without putting the close
  // off.
  c.close_by_ = std::min(c.close_by_, close_by);
  if (!c.goaway_) {
    c.goaway_ = true;
    // The stream number tells the client which calls were not taken up and can be retried on
    // another connection.
    nghttp2_submit_goaway(c.session(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(c.session()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  MarkDirty(&c);
}

void Server::Loop::TakeInbox() {
  std::vector<int> fds;
  std::vector<std::function<void()>> tasks;
  {
    // The lists are swapped out so that tasks run without the lock; otherwise a task that posts
    // another would block on mu_. What it posts runs in a later round.
    std::lock_guard<std::mutex> lock(mu_);
    fds.swap(inbox_);
    tasks.swap(tasks_);
  }
  for (int fd : fds) {
    if (stopping_) {
      close(fd);
      shared_.connections.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    auto* c = new Connection(*this, fd, next_id_++);
    conns_.emplace(c->id(), c);
    // This first flush also registers the socket with epoll through UpdateEvents. Without it no
    // input would ever be reported.
    if (!c->Flush()) Remove(c);  // our SETTINGS go out at once
  }
  for (auto& t : tasks) t();
}

void Server::Loop::RunTimers(Clock::time_point now) {
  while (!timers_.empty() && timers_.top().when <= now) {
    // Copied and popped before the event, since a handler may push new timers while it runs.
    Timer t = timers_.top();
    timers_.pop();
    auto it = conns_.find(t.conn);
    if (it == conns_.end()) continue;
    Stream* s = StreamOf(it->second->session(), t.stream);
    if (s == nullptr) continue;
    if (t.user) {
      s->OnTimer(now);
    } else {
      s->OnDeadline();
    }
  }
}

void Server::Loop::Housekeep(Clock::time_point now) {
  const Limits& l = shared_.limits;
  // Collected first, because Remove erases from the map that the loop is walking.
  std::vector<Connection*> done;
  for (auto& [id, c] : conns_) {
    if (now >= c->close_by_) {
      done.push_back(c);
      continue;
    }
    if (l.idle_timeout.count() > 0 && c->open_streams_ == 0 &&
        now - c->idle_since_ >= l.idle_timeout) {
      GoAway(*c, now + kTick);
    } else if (l.max_age.count() > 0 && !c->goaway_ &&
               now - c->created_ >= l.max_age) {
      GoAway(*c, now + l.age_grace);
    }
  }
  for (Connection* c : done) Remove(c);
}

void Server::Loop::FlushDirty() {
  // Flushing may add no connection to the list, but tasks and timers may.
  for (size_t i = 0; i < dirty_.size(); ++i) {
    Connection* c = dirty_[i];
    if (c != nullptr && c->dirty_ && !c->Flush()) Remove(c);
  }
  dirty_.clear();
}

void Server::Loop::Run() {
  epoll_event events[64];
  for (;;) {
    FlushDirty();
    auto now = Clock::now();
    // While stopping, the loop ends with its last connection or at the deadline. Connections left
    // at the deadline are removed below, which resets their open calls.
    if (stopping_ && (conns_.empty() || now >= stop_deadline_)) break;
    auto next = next_tick_;
    if (!timers_.empty()) next = std::min(next, timers_.top().when);
    if (stopping_) next = std::min(next, stop_deadline_);
    int timeout = 0;
    if (next > now) {
      // Rounded up: with 0.4 ms to go, rounding down would give 0 and spin until the timer is due.
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    }
    int n = epoll_wait(epoll_, events, std::size(events), timeout);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (c == nullptr) {
        uint64_t v;
        // The eventfd is reset before the lists are taken. A post that comes after the swap then
        // raises it again, whereas the other order could lose that wake-up.
        ssize_t r = read(wake_, &v, sizeof(v));
        (void)r;
        TakeInbox();
        continue;
      }
      // A paused connection is not read, so a hang-up must end it here.
      bool ok = !(events[i].events & (EPOLLHUP | EPOLLERR));
      if (ok && (events[i].events & (EPOLLIN | EPOLLRDHUP)))
        ok = c->OnReadable(read_buf_.get());
      if (ok && (events[i].events & EPOLLOUT)) ok = c->Flush();
      // A connection has at most one entry in a batch, and tasks only mark connections dirty.
      // Removing any other connection here could leave a later entry pointing at freed memory.
      if (!ok) Remove(c);
    }
    now = Clock::now();
    RunTimers(now);
    if (now >= next_tick_) {
      Housekeep(now);
      next_tick_ = now + kTick;
    }
  }
  std::vector<Connection*> left;
  for (auto& [id, c] : conns_) left.push_back(c);
  for (Connection* c : left) Remove(c);
}

// --------------------------------------------------------------- Server

Server::Server(Limits limits, int loops) : shared_(std::make_unique<Shared>()) {
  shared_->limits = limits;
  if (loops <= 0) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Counts the CPUs this process may run on, which can be fewer than the machine has.
    loops = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                ? std::max(1, CPU_COUNT(&allowed))
                : 1;
  }
  for (int i = 0; i < loops; ++i)
    loops_.push_back(std::make_unique<Loop>(*shared_));

  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback2(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  shared_->callbacks = cb;

  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_outbound_ack(opt, limits.max_outbound_acks);
  nghttp2_option_set_max_settings(opt, limits.max_settings);
  nghttp2_option_set_stream_reset_rate_limit(opt, limits.reset_burst,
                                             limits.reset_rate_per_second);
  // A header block may span as many frames of the default size as the
  // header list limit needs, and no more.
  nghttp2_option_set_max_continuations(
      opt, limits.max_header_list_bytes / 16384 + 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Values with blanks at either end are taken as gRPC takes them (a policy
  // text may be one); nothing here forwards them.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
  // The window is ours to grant, but received DATA is consumed at once: what
  // a stream holds is bounded by the message size and the shared budget.
  shared_->option = opt;
}

Server::~Server() {
  // The deadline has already come, so the loops stop without waiting for open calls. They must be
  // joined before the nghttp2 objects are freed.
  if (started_ && !shared_->shutting_down.load()) Shutdown(Clock::now());
  nghttp2_session_callbacks_del(shared_->callbacks);
  nghttp2_option_del(shared_->option);
}

// The factory is not owned and must outlive the loops' use of it. Registering a path twice
// replaces the earlier factory.
void Server::Register(std::string path, CallHandlerFactory* factory) {
  shared_->methods[std::move(path)] = factory;
}

void Server::Start() {
  started_ = true;
  for (auto& l : loops_) l->Start();
}

// Takes ownership of the descriptor, which must be non-blocking: the loop counts on EAGAIN, and a
// blocking socket would hold up its other connections. Loops are picked in turn.
void Server::Admit(int fd) {
  shared_->connections.fetch_add(1, std::memory_order_relaxed);
  if (shared_->shutting_down.load(std::memory_order_relaxed)) {
    close(fd);
    shared_->connections.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  unsigned i = next_.fetch_add(1, std::memory_order_relaxed) %
               static_cast<unsigned>(loops_.size());
  loops_[i]->Admit(fd);
}

void Server::Shutdown(Clock::time_point deadline) {
  // Only the first call waits for the loops; a later one returns at once, perhaps before they have
  // ended. It must not come from a loop thread, which would have to join itself.
  if (shared_->shutting_down.exchange(true)) return;
  for (auto& l : loops_) l->BeginShutdown(deadline);
  for (auto& l : loops_) l->Join();
}

void Server::PostToAll(const std::function<void()>& task) {
  for (auto& l : loops_) l->Post(task);
}

int Server::loop_count() const { return static_cast<int>(loops_.size()); }
int64_t Server::buffered_bytes() const {
  return shared_->buffered.load(std::memory_order_relaxed);
}
int Server::connection_count() const {
  return shared_->connections.load(std::memory_order_relaxed);
}

}  // namespace tarsel::h2
