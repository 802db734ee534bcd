#pragma once
// A serial worker: runs posted work one item at a time, in the order posted, on its own
// thread (or, when it is idle, on the caller's: run_here_if_idle). Given `when_idle`, it runs
// that once on its thread after it has had nothing to do for a while. The destructor runs what
// is still queued, then ends the thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/threads.hpp"

namespace mirv {

class serial_worker {
public:
    serial_worker() : thread_(start_thread([this] { run(); })) {}
    serial_worker(const serial_worker&) = delete;
    serial_worker& operator=(const serial_worker&) = delete;

    ~serial_worker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        // The last owner may be a task of this very worker: then the thread ends on its own.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    // Runs `fn` on the worker's thread once the worker has had nothing to do for `after` since its
    // last task (or a call run in its place), and then again only after more work, or after
    // `after` once more when it answered false (not done yet).
    void when_idle(std::chrono::milliseconds after, std::function<bool()> fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            idle_after_ = after;
            idle_fn_ = std::move(fn);
        }
        cv_.notify_one();
    }

    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }

    // Runs `fn` on the calling thread when the worker is idle (nothing queued, nothing
    // running), holding back whatever is posted meanwhile until it has returned; answers false,
    // without running it, when the worker is busy. `fn` may hand back work to finish on the
    // worker thread: that work goes first in the queue, ahead of anything posted meanwhile.
    bool run_here_if_idle(const std::function<std::function<void()>()>& fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_ || running_ || here_ || !queue_.empty()) return false;
            here_ = true;
        }
        std::function<void()> rest;
        try {
            rest = fn();
        } catch (...) {}
        {
            std::lock_guard<std::mutex> lock(mutex_);
            here_ = false;
            idle_due_ = true;
            ++activity_;
            if (rest) queue_.push_front(std::move(rest));
        }
        cv_.notify_one();
        return true;
    }

    // A future that becomes ready once the work posted so far has run.
    std::future<void> reached() {
        auto mark = std::make_shared<std::promise<void>>();
        auto done = mark->get_future();
        post([mark] { mark->set_value(); });
        return done;
    }

private:
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                const auto ready = [&] { return (stop_ || !queue_.empty()) && !here_; };
                while (!ready()) {
                    if (!idle_fn_ || !idle_due_) {
                        cv_.wait(lock);
                        continue;
                    }
                    // Idle for the while asked (counted again from any call run in its place): the
                    // idle work runs once, as a task would.
                    const std::uint64_t seen = activity_;
                    if (cv_.wait_for(lock, idle_after_, [&] { return ready() || activity_ != seen; }) || here_)
                        continue;
                    idle_due_ = false;
                    fn = [this, idle = idle_fn_] {
                        if (idle()) return;
                        std::lock_guard<std::mutex> again(mutex_);
                        idle_due_ = true;
                    };
                    break;
                }
                if (!fn) {
                    if (queue_.empty()) return;
                    fn = std::move(queue_.front());
                    queue_.pop_front();
                    idle_due_ = true;
                }
                running_ = true;
            }
            try {
                fn();
            } catch (...) {
                // A task answers its own call; nothing may end the worker.
            }
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    bool running_ = false;  // the worker thread is running a task
    bool here_ = false;     // a caller is running work in its place (run_here_if_idle)
    std::chrono::milliseconds idle_after_{0};
    std::function<bool()> idle_fn_;
    bool idle_due_ = false;       // work ran since the idle work last ran
    std::uint64_t activity_ = 0;  // calls run in the worker's place so far
    std::thread thread_;          // last: starts once the members above exist
};

}  // namespace mirv
