#pragma once
// A serial worker: runs posted work one item at a time, in the order posted, on its own
// thread (or, when it is idle, on the caller's: run_here_if_idle). The destructor runs what is
// still queued, then ends the thread.

#include <condition_variable>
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
                cv_.wait(lock, [&] { return (stop_ || !queue_.empty()) && !here_; });
                if (queue_.empty()) return;
                fn = std::move(queue_.front());
                queue_.pop_front();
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
    std::thread thread_;    // last: starts once the members above exist
};

}  // namespace mirv
