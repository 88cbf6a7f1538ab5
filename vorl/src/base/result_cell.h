#pragma once
// ResultCell: a single-use slot through which one thread hands one result to another.
//
// A pair is made together: the filler goes with the work (usually a worker-pool job), the
// cell stays with whoever waits. The cell goes from empty to filled exactly once, either by
// `fill` or by the filler being destroyed unfilled; the latter wakes the waiter with no
// result, so a job that is dropped unrun or whose thread unwinds never strands its waiter.
//
// Protocol: `filled`, `result` and `waker` are guarded by the state's mutex. A waiter checks
// `filled` under the mutex and sleeps on the condition variable; the filling side sets it
// under the mutex and signals after unlocking, so a wake-up is never missed. Each side holds
// one shared reference to the state, so either may go first; the filling side still holds
// its reference while it signals, which keeps the condition variable alive for that call.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vorl {

// The result type of a cell that only signals completion.
using Done = std::monostate;

namespace detail {

template <typename T>
struct ResultCellState {
  std::mutex mutex;
  std::function<void()> waker;  // of an asynchronous waiter; called once
  std::optional<T> result;
  bool filled = false;
  std::condition_variable cond;

  // Marks the cell filled (with `value`, or none) and wakes everyone, once.
  void complete(std::optional<T> value) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      if (filled) return;
      wake = std::move(waker);
      waker = nullptr;
      if (value) result = std::move(value);
      filled = true;
    }
    if (wake) wake();
    cond.notify_all();
  }
};

}  // namespace detail

template <typename T>
class ResultCell;

// The filling side. Move-only; destroying it unfilled abandons the cell (filled, no result).
template <typename T>
class ResultCellFiller {
 public:
  ResultCellFiller(ResultCellFiller&&) noexcept = default;
  ResultCellFiller& operator=(ResultCellFiller&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ResultCellFiller(const ResultCellFiller&) = delete;
  ResultCellFiller& operator=(const ResultCellFiller&) = delete;
  ~ResultCellFiller() { abandon(); }

  // Stores the result, wakes the waiter and releases this side.
  void fill(T value) && {
    auto state = std::move(state_);
    if (state) state->complete(std::optional<T>(std::move(value)));
  }

 private:
  template <typename U>
  friend std::pair<ResultCellFiller<U>, ResultCell<U>> result_cell_pair();
  explicit ResultCellFiller(std::shared_ptr<detail::ResultCellState<T>> state) : state_(std::move(state)) {}

  void abandon() noexcept {
    auto state = std::move(state_);
    if (state) state->complete(std::nullopt);
  }

  std::shared_ptr<detail::ResultCellState<T>> state_;
};

// The waiting side. Move-only; destroying it without waiting only releases it: the filler
// fills regardless and the state goes with the last side.
template <typename T>
class ResultCell {
 public:
  ResultCell(ResultCell&&) noexcept = default;
  ResultCell& operator=(ResultCell&&) noexcept = default;
  ResultCell(const ResultCell&) = delete;
  ResultCell& operator=(const ResultCell&) = delete;

  // Blocks without a deadline until the cell is filled and takes the result out; none when
  // the filler was destroyed unfilled. Releases this side.
  std::optional<T> wait() && {
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->cond.wait(lock, [&] { return state->filled; });
    std::optional<T> out = std::move(state->result);
    state->result.reset();
    return out;
  }

  // Installs the waker of an asynchronous waiter, called once when the cell is filled or
  // abandoned; called at once when that has already happened.
  void set_waker(std::function<void()> waker) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->filled) {
        state_->waker = std::move(waker);
        return;
      }
    }
    waker();
  }

  // Whether the cell has been filled or abandoned (a wait would not block).
  bool is_filled() const {
    std::lock_guard lock(state_->mutex);
    return state_->filled;
  }

 private:
  template <typename U>
  friend std::pair<ResultCellFiller<U>, ResultCell<U>> result_cell_pair();
  explicit ResultCell(std::shared_ptr<detail::ResultCellState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ResultCellState<T>> state_;
};

// A fresh empty cell and its filler.
template <typename T>
std::pair<ResultCellFiller<T>, ResultCell<T>> result_cell_pair() {
  auto state = std::make_shared<detail::ResultCellState<T>>();
  return {ResultCellFiller<T>(state), ResultCell<T>(state)};
}

}  // namespace vorl
