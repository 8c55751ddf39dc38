// SPDX-License-Identifier: MIT
// run_in_order: the files of a run processed on every processor the
// process may use, and told one after the other in the search's order.
//
// The calling thread lists the files, hands them to the workers in that
// order, and tells each outcome when its turn comes (status line, messages,
// text): it alone touches the search, the status channel and the standard
// streams, so what the user sees is made in one place, in order. Workers
// only run the file's flow (read, strip, rewrite), which touches nothing
// but its own file; io's calls are safe on several threads at once (see
// io.h).
//
// Files that could see each other are never in flight together:
//   - two entries that lead to one file (hard links, a link and its
//     target) would fight over its lock, and the second must see whether
//     the first rewrote it;
//   - a file that standard output or standard error writes into holds, at
//     its turn, what the files before it told, and changes while they are
//     told.
// Such a file is processed at its turn on the calling thread, when every
// earlier file has been told and no other that leads to it is in flight.
// Any other pair of files shares nothing, so processing them in any order,
// at once, gives each the outcome it has one after the other. Where every
// flow only reads (printing), two names of one file share nothing either;
// then a file is not asked which file it leads to before it is handed out,
// and one that turns out to be a standard stream's (the identity its flow
// read) is read again at its turn.
//
// Output: texts that come one after the other with nothing else to tell
// between them go out together, where no status line separates them.
//
// Memory: at most kSlotsPerWorker files per worker wait to be told, and no
// file is handed out while the texts of files done before their turn hold
// more than the budget, so a run holds about the texts of the largest few
// files, whatever the batch. The file whose turn it is never waits for
// room, so the run always moves on.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"

namespace brindlex::app {
namespace {

// More threads than this gain nothing on a batch of files: the calling
// thread, which tells every outcome, is the limit long before.
constexpr unsigned kMostWorkers = 64;
// Files handed out but not yet told, per worker: enough that a slow file
// at the head keeps no worker idle for long.
constexpr size_t kSlotsPerWorker = 32;
// The bytes of texts done before their turn, per worker, and at least.
constexpr size_t kHeldBytesPerWorker = size_t{4} << 20;
constexpr size_t kLeastHeldBytes = size_t{16} << 20;

// Large buffers kept for reuse (text/text_ops.h), per worker: the content
// of the file it reads and the text it makes, each of up to the bytes
// below, and those of the calling thread. So after its first few large
// files a worker reads and strips into memory already in place, whichever
// thread let go of it last; peak memory grows by at most the spares' bytes.
constexpr size_t kSparesPerWorker = 2;
constexpr size_t kSpareBytesPerWorker = size_t{16} << 20;

// Sets the spare limits for a run on `workers` threads, and puts back the
// ones before it when the run is over.
class SpareLimitsForRun {
 public:
  // A process that keeps none (under AddressSanitizer) keeps none here.
  explicit SpareLimitsForRun(size_t workers) : before_(spare_buffer_limits()) {
    if (before_.buffers == 0) return;
    keep_spare_buffers({.buffers = std::max(before_.buffers, kSparesPerWorker * (workers + 1)),
                        .bytes = std::max(before_.bytes, kSpareBytesPerWorker * workers)});
  }
  ~SpareLimitsForRun() { keep_spare_buffers(before_); }
  SpareLimitsForRun(const SpareLimitsForRun&) = delete;
  SpareLimitsForRun& operator=(const SpareLimitsForRun&) = delete;

 private:
  const SpareBuffers before_;
};

// One file from the moment it is handed out until it is told.
struct Slot {
  explicit Slot(FileTask t) : task(std::move(t)) {}
  FileTask task;
  io::FileIdentity identity;  // as the search's entry leads now
  bool at_its_turn = false;   // processed by the calling thread at its turn
  // Written by the worker before it sets `done`, read by the calling
  // thread only after it has seen `done` set.
  FileOutcome outcome;
  std::exception_ptr thrown;
  std::atomic<bool> done{false};
};

size_t held_bytes(const FileOutcome& outcome) {
  return outcome.text ? brindlex::held_bytes(*outcome.text) : 0;
}

// Waits for an atomic value to change, over a mutex and a condition
// variable: the standard library's own atomic wait has lost wake-ups on
// platforms where it has no native wait (a run under load then hung for
// good). Costs no lock and no system call while nobody waits: a waiter
// counts itself in under the mutex before it looks at the value again, and
// a change is stored before the notifier looks at the count, both
// sequentially consistent, so either the waiter sees the change or the
// notifier sees the waiter and takes the mutex, which the waiter holds
// until it sleeps.
class ChangeWait {
 public:
  template <typename T>
  void wait_while(const std::atomic<T>& value, T old) {
    wait_until([&] { return value.load() != old; });
  }
  // The same for any condition over atomics that the notifier changes.
  template <typename Ready>
  void wait_until(const Ready& ready) {
    if (ready()) return;
    std::unique_lock<std::mutex> hold(mutex_);
    waiters_.fetch_add(1);
    while (!ready()) changed_.wait(hold);
    waiters_.fetch_sub(1);
  }
  // Call after storing the change: wakes every waiter, or one.
  void notify() { notify(true); }
  void notify_one() { notify(false); }
  bool has_waiters() const noexcept { return waiters_.load() != 0; }

 private:
  void notify(bool all) {
    if (waiters_.load() == 0) return;
    { const std::lock_guard<std::mutex> hold(mutex_); }
    if (all) {
      changed_.notify_all();
    } else {
      changed_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<int> waiters_{0};
};

// Worker threads that run `process` on the slots handed to them, first
// come first served, so the file whose turn it is is always under way or
// done. Stops and joins its threads when destroyed; slots not yet taken
// are then left alone.
//
// A file of a few KiB takes some tens of microseconds, so the hand-over
// costs no lock and, while every thread has work, no system call: the
// calling thread alone appends slots to a ring and publishes how many it
// has handed out; workers claim the next one with a compare-and-swap; a
// worker that finds none waits on the generation, which the calling thread
// bumps once per batch handed out; the calling thread waits on a slot's
// own flag only when that slot is not yet done. Waking a thread costs
// tens of microseconds of the waker's time (more in a virtual machine),
// and the calling thread, which tells every file, is what limits a run of
// small files: so it wakes one waiting worker per batch, and each worker
// that takes a slot and leaves more behind wakes the next.
class WorkerPool {
 public:
  // At most `capacity` slots are handed out and not yet taken at a time.
  WorkerPool(unsigned workers, size_t capacity,
             const std::function<FileOutcome(const FileTask&)>& process)
      : process_(process), ring_(capacity) {
    try {
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for; with none, the caller processes alone.
    }
  }
  ~WorkerPool() {
    stopping_.store(true);
    generation_.fetch_add(1);
    woken_.notify();
    for (std::thread& thread : threads_) thread.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t threads() const noexcept { return threads_.size(); }

  // Adds `slot` to the ring; workers see it after the next publish().
  void hand_out(Slot& slot) {
    assert(unpublished_ - taken_.load() < ring_.size());
    ring_[unpublished_ % ring_.size()] = &slot;
    ++unpublished_;
  }

  // Lets the workers take every slot handed out so far.
  void publish() {
    if (handed_.load() == unpublished_) return;
    handed_.store(unpublished_);
    generation_.fetch_add(1);
    woken_.notify_one();
  }

  // Whether `slot`'s flow has ended, so that wait_for will not wait.
  static bool is_done(const Slot& slot) noexcept { return slot.done.load(); }

  // Waits until `slot`, handed out, is done. Only the worker that finishes
  // the very slot waited for wakes the caller, so a caller that waits for
  // a slot some files ahead sleeps once for all of them, rather than once
  // for each (a wake-up costs both threads a system call).
  void wait_until_done(const Slot& slot) {
    if (is_done(slot)) return;
    awaited_.store(&slot);
    done_.wait_while(slot.done, false);
    awaited_.store(nullptr);
  }

  // Waits until `slot` is done and takes its outcome out of the bytes
  // held. What its flow threw is left in the slot.
  void wait_for(Slot& slot) {
    wait_until_done(slot);
    held_.fetch_sub(held_bytes(slot.outcome));
  }

  // The bytes held by texts of files done and not yet waited for.
  size_t held() const noexcept { return held_.load(); }

 private:
  // The next slot handed out and not yet taken, or null once stopping.
  Slot* take() {
    for (;;) {
      const uint32_t generation = generation_.load();
      if (stopping_.load()) return nullptr;
      uint64_t taken = taken_.load();
      while (taken < handed_.load()) {
        if (taken_.compare_exchange_weak(taken, taken + 1)) {
          if (taken + 1 < handed_.load()) woken_.notify_one();
          return ring_[taken % ring_.size()];
        }
      }
      woken_.wait_while(generation_, generation);
    }
  }

  void work() {
    while (Slot* const slot = take()) {
      try {
        slot->outcome = process_(slot->task);
      } catch (...) {
        slot->thrown = std::current_exception();
      }
      held_.fetch_add(held_bytes(slot->outcome));
      slot->done.store(true);
      // Both sequentially consistent: either the caller sees `done`, or
      // this sees the caller waiting for it.
      if (awaited_.load() == slot) done_.notify();
    }
  }

  const std::function<FileOutcome(const FileTask&)>& process_;
  std::vector<Slot*> ring_;          // written by the calling thread before it publishes
  uint64_t unpublished_ = 0;         // slots handed out, published or not (calling thread)
  std::atomic<uint64_t> handed_{0};  // slots published
  std::atomic<uint64_t> taken_{0};   // slots taken by workers
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> held_{0};
  std::atomic<const Slot*> awaited_{nullptr};  // the slot the caller waits for
  ChangeWait woken_;                           // workers wait here for a new generation
  ChangeWait done_;                            // the calling thread waits here for its slot
  std::vector<std::thread> threads_;
};

// The search read ahead on a thread of its own, so that the calling
// thread, which tells every file and so limits a run of small ones, does
// not also pay for the search's look at each entry (a system call a file).
// The first kSearchedHere tasks the caller takes are searched by the
// caller itself, so that a run of a few files starts no thread for it and
// makes its search's calls on the calling thread; then the thread calls
// `next` in order until it yields nothing or throws, into a ring of
// `capacity` tasks; it makes its tasks visible in batches (or as it ends,
// when the ring is full, or before it searches on while the caller waits),
// waits once the ring is full until half of it is free, and the caller
// waits only for a ring found empty. What `next`
// threw is thrown by take() at its place in the order. Without a thread
// (none could be had), take() goes on calling `next` itself.
class ReadAhead {
 public:
  enum class Got { kTask, kEnd, kNotYet };

  ReadAhead(const std::function<std::optional<FileTask>()>& next, size_t capacity)
      : next_(next), ring_(capacity) {
    assert(capacity >= 2);
  }
  ~ReadAhead() {
    stopping_.store(true);
    room_.notify();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next task into `task`, or the end; when `wait` is false and the
  // search has not got that far yet, kNotYet.
  Got take(std::optional<FileTask>& task, bool wait) {
    if (ended_) return Got::kEnd;
    if (!thread_.joinable()) {
      if (searched_here_ == kSearchedHere) start();
      if (!thread_.joinable()) {
        ++searched_here_;
        task = next_();
        ended_ = !task;
        return task ? Got::kTask : Got::kEnd;
      }
    }
    if (published_.load() == taken_) {
      if (!wait) return Got::kNotYet;
      filled_.wait_until([&] { return published_.load() != taken_; });
    }
    Entry& entry = ring_[taken_ % ring_.size()];
    task = std::move(entry.task);
    entry.task.reset();
    const std::exception_ptr thrown = std::exchange(entry.thrown, nullptr);
    consumed_.store(++taken_);
    if (published_.load() - taken_ <= ring_.size() / 2) room_.notify();
    ended_ = !task;
    if (thrown) std::rethrow_exception(thrown);
    return task ? Got::kTask : Got::kEnd;
  }

 private:
  static constexpr uint64_t kBatch = 16;
  static constexpr size_t kSearchedHere = 32;

  void start() {
    try {
      thread_ = std::thread([this] { read(); });
    } catch (const std::system_error&) {
      // The calling thread goes on searching.
    }
  }

  struct Entry {
    std::optional<FileTask> task;  // none: the end
    std::exception_ptr thrown;     // what `next` threw instead
  };

  void read() {
    uint64_t pushed = 0;
    for (;;) {
      if (pushed - consumed_.load() == ring_.size()) {
        publish(pushed);
        room_.wait_until(
            [&] { return stopping_.load() || pushed - consumed_.load() <= ring_.size() / 2; });
      }
      if (stopping_.load()) return;
      // A caller waiting gets what there is before a search that may
      // stall is asked for more.
      if (filled_.has_waiters()) publish(pushed);
      Entry& entry = ring_[pushed % ring_.size()];
      bool end = false;
      try {
        entry.task = next_();
        end = !entry.task;
      } catch (...) {
        entry.thrown = std::current_exception();
        end = true;
      }
      ++pushed;
      if (end || pushed % kBatch == 0) publish(pushed);
      if (end) return;
    }
  }

  void publish(uint64_t pushed) {
    if (published_.load() == pushed) return;
    published_.store(pushed);
    filled_.notify();
  }

  const std::function<std::optional<FileTask>()>& next_;
  std::vector<Entry> ring_;
  uint64_t taken_ = 0;        // the caller's, from the thread
  size_t searched_here_ = 0;  // tasks the caller searched itself
  bool ended_ = false;        // the caller has taken the end
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> consumed_{0};
  std::atomic<bool> stopping_{false};
  ChangeWait filled_;  // the caller waits here for tasks
  ChangeWait room_;    // the reading thread waits here for room
  std::thread thread_;
};

// Outcomes whose turns have come and that have nothing to tell but their
// texts, kept back to be told together (FileSteps::finish_texts): one
// request for the texts of many small files, where the calling thread,
// which tells every file, would otherwise make one for each. Anything else
// to tell, or a wait, first tells what is kept, so the order of everything
// the user sees stays that of one file at a time.
class TextsKept {
 public:
  explicit TextsKept(const FileSteps& steps) : steps_(steps) {}

  // Whether `outcome` may be kept rather than told at once.
  bool may_keep(const FileOutcome& outcome) const noexcept {
    return steps_.finish_texts && outcome.ok && outcome.text && outcome.messages.empty();
  }

  // Keeps `slot` (whose outcome may_keep); tells everything kept once
  // there is enough of it. Returns false if a file told failed.
  bool keep(std::unique_ptr<Slot> slot) {
    bytes_ += held_bytes(slot->outcome);
    kept_.push_back(std::move(slot));
    return kept_.size() < kMostKept && bytes_ < kMostKeptBytes ? true : tell();
  }

  // Tells everything kept; false if a file told failed.
  bool tell() {
    if (kept_.empty()) return true;
    std::vector<FileTurn> turns;
    turns.reserve(kept_.size());
    for (const std::unique_ptr<Slot>& slot : kept_) turns.push_back({&slot->task, &slot->outcome});
    const bool ok = steps_.finish_texts(turns);
    kept_.clear();
    bytes_ = 0;
    return ok;
  }

 private:
  // Enough files that their requests cost nothing beside the files; bytes
  // few enough that memory stays about that of the files in flight.
  static constexpr size_t kMostKept = 512;
  static constexpr size_t kMostKeptBytes = size_t{1} << 20;

  const FileSteps& steps_;
  std::vector<std::unique_ptr<Slot>> kept_;
  size_t bytes_ = 0;
};

bool run_one(const FileTask& task, const FileSteps& steps) {
  steps.start(task);
  return steps.finish(task, steps.process(task));
}

// One file after the other on the calling thread, from `first` on.
bool run_alone(std::optional<FileTask> first, const std::function<std::optional<FileTask>()>& next,
               const FileSteps& steps) {
  bool ok = true;
  for (std::optional<FileTask> task = std::move(first); task; task = next()) {
    ok = run_one(*task, steps) && ok;
  }
  return ok;
}

}  // namespace

bool run_in_order(const std::function<std::optional<FileTask>()>& next, unsigned processors,
                  const FileSteps& steps) {
  std::optional<FileTask> upcoming = next();
  if (!upcoming) return true;
  if (processors < 2) return run_alone(std::move(upcoming), next, steps);
  std::optional<FileTask> second = next();
  if (!second) return run_one(*upcoming, steps);

  // The files handed out and not yet told, in the search's order, and how
  // many of them lead to each file of the system. Declared before the pool,
  // so that its threads are joined before the slots they use go away.
  std::deque<std::unique_ptr<Slot>> window;
  std::map<io::FileIdentity, size_t> in_window;
  const unsigned workers = std::min(processors, kMostWorkers);
  WorkerPool pool(workers, kSlotsPerWorker * workers, steps.process);
  if (pool.threads() == 0) {
    bool ok = run_one(*upcoming, steps);
    return run_alone(std::move(second), next, steps) && ok;
  }
  const size_t most_slots = kSlotsPerWorker * pool.threads();
  const SpareLimitsForRun spare_limits(pool.threads());
  const size_t most_held = std::max(kLeastHeldBytes, kHeldBytesPerWorker * pool.threads());
  const io::StreamFiles streams = io::standard_stream_files();
  const auto is_stream = [&](const io::FileIdentity& file) {
    return file == streams.out || file == streams.err;
  };
  ReadAhead ahead(next, 2 * most_slots);
  TextsKept kept(steps);
  bool ok = true;
  bool searched = false;  // the search has yielded its last task
  for (;;) {
    // Refilled only once it is half empty, so that files are handed out in
    // batches, one wake-up of the workers each. A search that has not got
    // that far is waited for only when nothing else is left to tell.
    const bool refill = window.size() <= most_slots / 2;
    while (refill && window.size() < most_slots && (window.empty() || pool.held() < most_held)) {
      if (!upcoming && !searched) {
        // Nothing left to tell but what is kept: told before a wait.
        if (window.empty()) ok = kept.tell() && ok;
        ReadAhead::Got got = ReadAhead::Got::kEnd;
        try {
          got = ahead.take(upcoming, window.empty());
        } catch (...) {
          (void)kept.tell();  // told before what the search threw
          throw;
        }
        if (got == ReadAhead::Got::kNotYet) break;
        searched = got == ReadAhead::Got::kEnd;
      }
      if (!upcoming) break;
      auto slot = std::make_unique<Slot>(std::move(*upcoming));
      if (steps.reads_only) {
        // Files that only read share nothing, whatever they lead to; a
        // standard stream's file found only by its flow waits below.
        slot->identity = slot->task.found.identity;
        slot->at_its_turn = is_stream(slot->identity);
      } else {
        slot->identity = io::identity_now(slot->task.found);
        if (slot->identity.known()) {
          slot->at_its_turn = is_stream(slot->identity) || in_window.contains(slot->identity);
          ++in_window[slot->identity];
        }
      }
      if (!slot->at_its_turn) pool.hand_out(*slot);
      window.push_back(std::move(slot));
      upcoming = std::exchange(second, std::nullopt);
    }
    pool.publish();
    if (window.empty()) break;
    Slot& head = *window.front();
    // Shows nothing where outcomes are kept (FileSteps::finish_texts).
    steps.start(head.task);
    if (!head.at_its_turn) {
      if (!WorkerPool::is_done(head)) {
        ok = kept.tell() && ok;
        // The workers take slots in order, so by the time the last of the
        // next few is done the head almost always is too.
        size_t ahead = 0;
        while (ahead + 1 < std::min(window.size(), size_t{pool.threads()}) &&
               !window[ahead + 1]->at_its_turn) {
          ++ahead;
        }
        pool.wait_until_done(*window[ahead]);
      }
      pool.wait_for(head);
      // Read before its turn, and so before what the files before it tell
      // reached it: read again now.
      head.at_its_turn = steps.reads_only && !head.thrown && is_stream(head.outcome.read);
    }
    if (head.at_its_turn || head.thrown || !kept.may_keep(head.outcome)) ok = kept.tell() && ok;
    if (head.thrown) std::rethrow_exception(head.thrown);
    if (head.at_its_turn) head.outcome = steps.process(head.task);
    if (!steps.reads_only && head.identity.known()) {
      const auto entry = in_window.find(head.identity);
      if (--entry->second == 0) in_window.erase(entry);
    }
    std::unique_ptr<Slot> told = std::move(window.front());
    window.pop_front();
    if (kept.may_keep(told->outcome)) {
      ok = kept.keep(std::move(told)) && ok;
    } else {
      ok = steps.finish(told->task, told->outcome) && ok;
    }
  }
  ok = kept.tell() && ok;
  return ok;
}

}  // namespace brindlex::app
