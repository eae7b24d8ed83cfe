/*
 * Runs one HTTP request on a worker thread and lets the caller pull its body at its own pace.
 * Starting a call blocks until the response head is there, the transfer has ended or the stall
 * time has passed; the caller then checks for a head and reads until the end or an error. The
 * worker fills a bounded queue that the reader empties, with one mutex and condition variable
 * guarding queue, head and end state. The worker uses the object through a plain pointer, so
 * closing has to join it before the object goes.
 */
#include "toolinstall/upstream_call.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace corvalet::toolinstall {

namespace {
// At that size a full queue holds 128 KiB; the receiver then blocks, which holds the transfer back
// instead of letting memory grow.
constexpr std::size_t kQueuedPieces = 8;  // curl hands over at most 16 KiB per piece
}

std::unique_ptr<UpstreamCall> UpstreamCall::start(const base::Context& token,
                                                  std::shared_ptr<platform::HttpClient> client,
                                                  platform::HttpRequest request,
                                                  std::chrono::steady_clock::duration stall) {
    std::unique_ptr<UpstreamCall> call(new UpstreamCall());
    call->ctx_ = base::Context::withCancel(token);
    call->stall_ = stall;
    UpstreamCall* self = call.get();
    // The pieces pass through a bounded queue, so the body may be of any size.
    request.maxBodyBytes = std::numeric_limits<std::size_t>::max();
    // Refusing a piece ends the transfer as failed; that happens only once the call is being
    // closed, when its result no longer matters.
    request.bodyReceiver = [self](int status, const platform::HttpHeaders& headers, std::string_view piece) {
        std::unique_lock lock(self->mu_);
        if (!self->headKnown_) {
            self->head_.status = status;
            self->head_.headers = headers;
            self->headKnown_ = true;
        }
        // Waiting gives up mu_, so the reader can take pieces out. closing_ is part of the
        // condition because a full queue that nobody reads any more would block the worker for
        // good.
        self->cv_.wait(lock, [&] { return self->closing_ || self->pieces_.size() < kQueuedPieces; });
        if (self->closing_) return false;
        self->pieces_.emplace_back(piece);
        self->cv_.notify_all();
        return true;
    };
    auto transfer = [self, client = std::move(client), request = std::move(request)] {
        platform::HttpResult result =
            std::unexpected(platform::HttpFailure{platform::HttpFailure::Kind::Transport, "request failed", true});
        try {
            result = client->send(self->ctx_, request);
        } catch (const std::exception& e) {
            // Whatever the transfer throws ends this request only, never the client.
            result = std::unexpected(platform::HttpFailure{platform::HttpFailure::Kind::Transport, e.what(), true});
        }
        std::lock_guard lock(self->mu_);
        if (!result) {
            // A failure already recorded stays, so the error of a transfer cancelled after a stall
            // does not replace "stalled".
            if (!self->failure_) self->failure_ = result.error();
        } else if (!self->headKnown_) {
            // A response without a body never reaches the receiver, so its head is taken from the
            // result.
            self->head_ = *result;
            self->head_.body.clear();
            self->headKnown_ = true;
        }
        self->finished_ = true;
        self->cv_.notify_all();
    };
    try {
        call->worker_ = std::thread(std::move(transfer));
    } catch (const std::system_error& e) {
        // Without a thread the call is returned as already finished: ok() is false, failure()
        // gives the reason and close() finds nothing to join.
        std::lock_guard lock(call->mu_);
        call->failure_ = platform::HttpFailure{platform::HttpFailure::Kind::Transport, e.what(), false};
        call->finished_ = true;
        return call;
    }
    std::unique_lock lock(call->mu_);
    call->waitLocked(lock, [self] { return self->headKnown_ || self->finished_; });
    return call;
}

UpstreamCall::~UpstreamCall() { close(); }

// Tells only that a head arrived in time. An HTTP error status still counts as ok, and a transfer
// that breaks later shows up in read().
bool UpstreamCall::ok() {
    std::lock_guard lock(mu_);
    return headKnown_ && !stalled_;
}

platform::HttpFailure UpstreamCall::failure() {
    std::lock_guard lock(mu_);
    return failure_.value_or(platform::HttpFailure{platform::HttpFailure::Kind::Transport, "unexpected EOF", true});
}

bool UpstreamCall::stalled() {
    std::lock_guard lock(mu_);
    return stalled_;
}

bool UpstreamCall::waitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    // Each wait starts the stall time afresh, so it limits a gap without data and not the whole
    // transfer.
    if (cv_.wait_for(lock, stall_, ready)) return true;
    // Nothing arrived within the stall time: give the request up.
    stalled_ = true;
    if (!failure_) failure_ = platform::HttpFailure{platform::HttpFailure::Kind::Cancelled, "stalled", true};
    // The lock is dropped so that nothing cancel() sets off has to wait for mu_, and taken again
    // because the callers go on under it.
    lock.unlock();
    ctx_.cancel();
    lock.lock();
    return false;
}

// Gives -1 unless the whole header is one non-negative number that fits. head_ is read without
// mu_, which holds only after ok() was true, since the head is not written again from then on.
long long UpstreamCall::length() const {
    std::string text = head_.header("Content-Length");
    long long n = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
    return n;
}

// Appends to out without clearing it. max must be above zero, because a read that copies nothing
// is reported as End or Error.
UpstreamCall::Read UpstreamCall::read(std::string& out, std::size_t max) {
    std::unique_lock lock(mu_);
    if (stalled_) return Read::Error;
    if (!waitLocked(lock, [this] { return !pieces_.empty() || finished_; })) return Read::Error;
    std::size_t start = out.size();
    while (!pieces_.empty() && out.size() - start < max) {
        std::string& front = pieces_.front();
        // With max 10000 and a front piece of 16384 bytes, 10000 are copied and 6384 stay at the
        // front for the next read.
        std::size_t take = std::min(front.size(), max - (out.size() - start));
        out.append(front, 0, take);
        if (take == front.size()) {
            pieces_.pop_front();
        } else {
            front.erase(0, take);
        }
    }
    cv_.notify_all();
    if (out.size() > start) return Read::Data;
    // Reached only when nothing was copied, so pieces queued before a transfer failed are
    // delivered ahead of its Error.
    return failure_ ? Read::Error : Read::End;
}

void UpstreamCall::close() {
    {
        // The flag frees a worker waiting for room in the queue and the cancel one waiting in
        // send(); both must precede the join, which could otherwise hang. A second call finds the
        // thread already joined.
        std::lock_guard lock(mu_);
        closing_ = true;
        cv_.notify_all();
    }
    ctx_.cancel();
    if (worker_.joinable()) worker_.join();
}

}  // namespace corvalet::toolinstall
