#pragma once

#include "zuno_rpc/toolchain.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zuno_rpc {

namespace detail {
// What block_on gives back for a task that returns T: T itself when it already says a
// failure in words (std::expected<U, std::string>), otherwise T or those words.
template <class T>
struct Blocked {
  using type = std::expected<T, std::string>;
  static constexpr bool folded = false;
};
template <class U>
struct Blocked<std::expected<U, std::string>> {
  using type = std::expected<U, std::string>;
  static constexpr bool folded = true;
};

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// The program's asynchronous runtime: a pool of worker threads for the connections, and
// the calling thread blocked on one task.
//
// The pool has room for one worker per available processor. It starts one when it is
// created and a further one only when a task is handed over while every started worker is
// busy: a short command that makes one call at a time runs one worker, however large the
// machine.
//
// How a call finds its workers: while block_on runs, the runtime is current() on the
// calling thread, and post_rpc (transport.hpp) hands each exchange to it with assign().
// Outside block_on there is no current runtime and an exchange runs on its caller's own
// executor.
//
// Processors: every worker runs within the affinity mask of the thread that created the
// runtime, and block_on leaves its caller's mask alone, unless the runtime was created with
// Pairing::entry_with_first_worker. Then, while block_on runs, the calling thread and the
// first worker are both narrowed to one processor that the caller's mask of that moment and
// the creator's mask both allow (the one the caller runs on when it can): a call handed over
// and back then wakes a thread on its own processor instead of waking an idle one. When the
// two masks share no processor nothing is narrowed (and the worker has the creator's whole
// mask). The caller's mask is given back when block_on returns, however it returns, unless
// the task, another thread or `taskset -p` set the caller's mask meanwhile: block_on undoes
// only its own narrowing, and a mask set by anyone else stands. Two exceptions: a mask set to
// exactly the paired processor cannot be told from the narrowing and is widened back too, and
// a `taskset -p` that lands between block_on's reading the mask and narrowing it is
// overwritten by the narrowing (and the mask read before comes back at the end). A thread that the
// calling thread starts inside block_on (and a child process it forks) inherits the one-processor
// mask of that moment and keeps it after block_on returns; give such a thread its mask
// yourself (the one the caller had before block_on) when it should run more widely. A
// block_on that starts while another one holds the pair (nested, or from a second thread)
// runs unpaired. The first worker, a thread of the runtime's own, stays on the processor of
// the pair, always within its creator's mask: a paired runtime starts it on the processor the
// creator runs on (so that a block_on from there moves no thread), and after block_on it
// stays until the next block_on chooses again or the runtime ends; the end then wakes it
// there rather than on an idle processor (2 to 5% of a short command's run, measured on 15
// processors).
class Runtime {
 public:
  using Outcome = std::expected<void, std::string>;

  enum class Pairing {
    none,
    // For a program that makes its calls one after another from the thread that blocks
    // (see above). Not the default: a task that works on its own thread, or makes calls
    // side by side, would share that one processor with the worker.
    entry_with_first_worker,
  };

  // How long a worker that runs out of work polls for more before it sleeps (see create):
  // not at all unless asked.
  static constexpr std::chrono::microseconds default_idle_poll{0};

  // A task handed to the workers: the executor to run it on. Its worker counts as busy
  // until the Assignment is destroyed.
  class Assignment {
   public:
    Assignment(Assignment&&) noexcept;
    ~Assignment();
    const boost::asio::any_io_executor& executor() const { return executor_; }

   private:
    friend class Runtime;
    Assignment(boost::asio::any_io_executor executor, std::shared_ptr<void> busy);
    boost::asio::any_io_executor executor_;
    std::shared_ptr<void> busy_;
  };

  // Fails with the system's words (for example "Cannot allocate memory (os error 12)") when
  // the first worker cannot be started.
  //
  // idle_poll: a worker that runs out of work polls its sockets and its queue for up to this
  // long before it sleeps, and between two polls gives its processor to any other thread
  // that is ready to run there. A thread asleep on an idle processor wakes late (on a
  // virtual machine the processor itself has to be woken first), and each call wakes its
  // worker twice: for the peer's reply and for the next call handed over. Polling spares
  // both wakes when they come within the time, for at most idle_poll of processor time each
  // time a worker runs out of work; 100 µs gained most where processors were idle. Off (zero,
  // the default) unless asked: where every processor the worker may use runs a busy program
  // of the same priority, the processor it gives away comes back only when that program's
  // time slice ends, and calls took up to 4.6 times as long as with polling off (see
  // docs/performance.md). Zero (or less) turns it off; microseconds::max() polls until work
  // comes or the runtime ends. Only while the pool has started a single worker does it
  // poll: a worker that polls stops when a second one starts, and a pool of two or more
  // sleeps as it does with polling off. A runtime whose creator's mask has one processor
  // (a machine of one, or a process confined to one of several) never polls: the poller
  // would share that processor with the calling thread and with whatever else runs there.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(
      std::size_t capacity = worker_count(), Pairing pairing = Pairing::none,
      std::chrono::microseconds idle_poll = default_idle_poll);
  ~Runtime();  // joins every worker
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the task on the calling thread until it completes and hands back what it returned.
  // A failure that escaped a worker, when the task was lost with it, is said in words: a
  // task of std::expected<U, std::string> gets them as its own error, any other task of T
  // gives std::expected<T, std::string>.
  //   auto status = runtime->block_on(status_of("zuno_voice"));  // expected<Status, string>
  template <class T>
  typename detail::Blocked<T>::type block_on(boost::asio::awaitable<T> task) {
    using Result = typename detail::Blocked<T>::type;
    if constexpr (std::is_void_v<T>) {
      return run_blocking(std::move(task));
    } else {
      std::optional<T> result;
      if (Outcome ran = run_blocking(detail::keep_result(std::move(task), &result)); !ran)
        return std::unexpected(std::move(ran.error()));
      if constexpr (detail::Blocked<T>::folded)
        return std::move(*result);
      else
        return Result{std::in_place, std::move(*result)};
    }
  }

  // The runtime whose block_on is running on this thread, if any.
  static Runtime* current();

  Assignment assign();

  std::size_t capacity() const;
  std::size_t started_workers() const;
  // How many tasks assign() has handed to the workers so far.
  std::size_t handed_over() const;
  // One per processor in this process's affinity mask.
  static std::size_t worker_count();

  struct Pool;

 private:
  explicit Runtime(std::unique_ptr<Pool> pool);
  // The task run on the calling thread to its end; the failure when it was lost.
  Outcome run_blocking(boost::asio::awaitable<void> task);
  std::unique_ptr<Pool> pool_;
};

}  // namespace zuno_rpc
